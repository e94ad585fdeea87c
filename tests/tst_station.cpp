// The production station: units that a test plays by starting and stopping a
// simulator on one port (stopped: no unit; started with a fresh EEPROM: a new
// unit), with a scripted front end, and the command line's station.

#include "devicemap.h"
#include "eventreports.h"
#include "fixturelock.h"
#include "harness/clirunner.h"
#include "harness/nomachinepasswords.h"
#include "harness/pgserver.h"
#include "kamosimulator.h"
#include "productname.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "station.h"
#include "stationview.h"
#include "target.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

using namespace Production;
using Family = KamoSimulator::Family;
using Fault = KamoSimulator::Fault;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

QByteArray xgRecord(int n)
{
    QByteArray record = makeSampleRecord(InterfaceXg, "VRL-XG1");
    for (int i = 0; i < 4; ++i)
        record[13 + i] = char((n >> (8 * i)) & 0xFF);
    return record;
}

// A store in a temporary folder holding xg records 1 to count.
struct Pool {
    explicit Pool(int count)
    {
        url = QStringLiteral("sqlite:") + dir.filePath("records.sqlite");
        QVERIFY(store.open(url, OpenMode::Create).ok());
        QVector<ImportItem> items;
        for (int n = 1; n <= count; ++n)
            items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), xgRecord(n)};
        QVERIFY(store.importRecords(items, ImportOptions()).ok());
    }
    QString stateOf(const QString &sha256)
    {
        const RecordLookup found = store.findRecord(sha256);
        return found.found ? recordStateName(found.record.state) : QString();
    }
    QString stateOf(const QByteArray &record) { return stateOf(recordSha256(record)); }
    int available() { return store.status().available.value("xg"); }
    QTemporaryDir dir;
    QString url;
    RecordStore store;
};

// The fixture: one port where units appear and disappear.
struct Fixture {
    Fixture()
    {
        sim.start();
        port = sim.port();
        sim.stop();
    }
    void insert(bool blank = true, Family family = Family::Xg)
    {
        sim.resetDevice(family, blank);
        QVERIFY(sim.start(QHostAddress::LocalHost, port));
    }
    void remove() { sim.stop(); }
    // EEPROM write requests (0xFFFFFC00 to 0xFFFFFC7F) in the log.
    int eepromWrites() const
    {
        int count = 0;
        for (const auto &t : sim.transactions())
            count += t.isWrite && t.address >= DeviceMap::EepromBase &&
                     t.address < DeviceMap::EepromBase + DeviceMap::EepromSize;
        return count;
    }
    KamoSimulator sim;
    quint16 port = 0;
};

// A front end that records what it is told and plays units: at each wait
// for a unit the next unit of the plan is inserted, at each removal the unit
// is taken away; with no unit left in the plan it asks to stop.
class ScriptedFront : public StationFrontEnd
{
public:
    explicit ScriptedFront(Fixture &fixture) : fixture(fixture) {}

    void phaseChanged(StationPhase phase) override
    {
        phases << phase;
        if (onPhase)
            onPhase(phase);
        if (phase == StationPhase::Waiting) {
            if (unitsLeft > 0) {
                --unitsLeft;
                fixture.insert(blank, families.isEmpty() ? Family::Xg : families.takeFirst());
                ++inserted;
                unitIn = true;
                if (afterInsert)
                    afterInsert(inserted);
            } else if (stopWhenIdle) {
                stop = true;
            }
        } else if (phase == StationPhase::Removing) {
            // A failed unit stays while its serial is to be scanned again.
            if (!results.isEmpty() && !results.last().pass && !rescans.isEmpty())
                return;
            if (beforeRemoval)
                beforeRemoval();
            fixture.remove();
            unitIn = false;
        }
    }
    void poolChanged(const QMap<QString, int> &available, bool low) override
    {
        pools << available;
        lows << low;
    }
    bool waitForSerial(int, QString *serial) override
    {
        ++asks;
        if (onAsk)
            onAsk(asks);
        if (removeWhileAsking > 0) {
            // The operator takes the unit away before scanning it.
            --removeWhileAsking;
            fixture.sim.stop();
            unitIn = false;
            return false;
        }
        *serial = serials.isEmpty() ? QString() : serials.takeFirst();
        return true;
    }
    bool offersRescan() const override { return rescanOffered; }
    bool waitForRescan(int, QString *serial) override
    {
        if (rescans.isEmpty()) {
            // Nothing more to scan: the unit is taken out.
            fixture.remove();
            unitIn = false;
            return false;
        }
        *serial = rescans.takeFirst();
        return true;
    }
    void serialWithdrawn() override { ++withdrawn; }
    void serialRefused(const QString &why) override { refusals << why; }
    void unitFinished(const UnitResult &result) override
    {
        results << result;
        transactionsAtResult = fixture.sim.transactionCount();
    }
    void warning(const QString &text) override { warnings << text; }
    bool stopRequested() override { return stop || (stopWhen && stopWhen()); }
    bool acknowledgeFailure() override
    {
        // Asked once the failed unit is gone.
        acknowledgedWithUnitGone << !unitIn;
        if (stopAtAcknowledgement)
            stop = true;
        return !stop;
    }

    Fixture &fixture;
    int unitsLeft = 0;
    QList<Family> families; // of the units in turn; XG when empty
    bool blank = true;
    bool stopAtAcknowledgement = false;
    bool unitIn = false;
    QList<bool> acknowledgedWithUnitGone;
    bool stopWhenIdle = true;
    std::atomic<bool> stop{false};
    std::function<bool()> stopWhen;
    std::function<void()> beforeRemoval;
    std::function<void(int unit)> afterInsert;
    std::function<void(StationPhase)> onPhase;
    std::function<void(int ask)> onAsk;
    int inserted = 0;
    QStringList serials;
    bool rescanOffered = false;
    QStringList rescans; // a failed unit's serial scanned again, in place
    int asks = 0;
    int removeWhileAsking = 0; // units taken away while their serial is asked
    int withdrawn = 0;
    QStringList refusals;
    QList<StationPhase> phases;
    QList<QMap<QString, int>> pools;
    QList<bool> lows;
    QList<UnitResult> results;
    QStringList warnings;
    int transactionsAtResult = -1;
};

// Short waits at the fixture; the station named by default.
StationSettings settingsFor(const QString &url, const Fixture &fixture)
{
    StationSettings s;
    s.storeUrl = url;
    s.address = QStringLiteral("127.0.0.1");
    s.port = fixture.port;
    s.replyWaitMs = 300;
    s.pollMs = 20;
    return s;
}

StationSettings settingsFor(const Pool &pool, const Fixture &fixture)
{
    StationSettings s = settingsFor(pool.url, fixture);
    s.stationName = QStringLiteral("test-station");
    return s;
}

// Installs record n into the fixture's unit through a station run of its own.
void preinstall(Pool &pool, Fixture &fixture, bool blank, const Fault &writeFault = Fault())
{
    fixture.insert(blank);
    if (writeFault.kind != FaultKind::None)
        fixture.sim.injectAt(DeviceMap::EepromBase, writeFault, Op::Write, 1);
    ScriptedFront front(fixture);
    front.stopWhenIdle = false;
    StationSettings s = settingsFor(pool, fixture);
    s.once = true;
    Station(s, front).run();
}

// The name of the run's unit number without a serial, whole.
QRegularExpression runUnitName(int number)
{
    return QRegularExpression(QStringLiteral("^unit-\\d{8}-[0-9a-f]{6}-%1$").arg(number));
}

QStringList stationArgs(const Pool &pool, quint16 port)
{
    return {"station", "--yes",  "-a",     "127.0.0.1", "-p", QString::number(port),
            "--store", pool.url, "--json", "--poll-ms", "20", "--timeout",
            "500"};
}

} // namespace

Q_DECLARE_METATYPE(StationPhase)

class tst_Station : public QObject
{
    Q_OBJECT

private slots:
    void threeUnitsThenNoneLeft();
    void alreadyInstalled_data();
    void alreadyInstalled();
    void serialAlreadyUsed();
    void serialScannedAgainInOneStay();
    void removedMidWrite();
    void stopWhileWaiting();
    void serialRules_data();
    void serialRules();
    void stopWhileAskingSerial();
    void badSerialPattern();
    void stopDuringWrite();
    void lowPoolWarning();
    void strayFamilyFailsAlone_data();
    void strayFamilyFailsAlone();
    void unknownProduct();
    void stopWhileAcknowledging();
    void storeReaders_data();
    void storeReaders();
    void storePassword_data();
    void storePassword();
    void removedWhileAskingSerial();
    void stationNames_data();
    void stationNames();
    void deadStationFollowed();
    void survivesServerRestart_data();
    void survivesServerRestart();
    void stoppedWhileTheStoreIsAway();

    void cliUsage_data();
    void cliUsage();
    void cliThreeUnits();
    void cliOnceHumanLine();
    void cliSerialsAndJournal();
    void cliJournalRefused();
    void cliSignalWhileWaiting();
    void cliSignalDuringWrite();
};

void tst_Station::threeUnitsThenNoneLeft()
{
    Pool pool(3);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 4;
    QCOMPARE(Station(settingsFor(pool, fixture), front).run(), 3);

    QCOMPARE(front.results.size(), 3);
    QSet<QString> records;
    for (int i = 0; i < 3; ++i) {
        const UnitResult &r = front.results.at(i);
        QVERIFY2(r.pass, qPrintable(r.reason));
        QCOMPARE(r.number, i + 1);
        QVERIFY2(runUnitName(i + 1).match(r.unit).hasMatch(), qPrintable(r.unit));
        QVERIFY(!r.alreadyInstalled);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.family, QStringLiteral("xg"));
        QCOMPARE(r.product, QStringLiteral("VRL-XG1"));
        QCOMPARE(r.recordState, QStringLiteral("installed"));
        QCOMPARE(r.recordsLeft, 2 - i);
        QVERIFY(r.verified);
        records << r.sha256;
    }
    QCOMPARE(records.size(), 3);
    for (int n = 1; n <= 3; ++n)
        QCOMPARE(pool.stateOf(xgRecord(n)), QStringLiteral("installed"));
    // The last unit holds its record, and nothing was sent after its result:
    // the fourth unit was never touched.
    QCOMPARE(recordSha256(installedRecord(true, fixture.sim.eeprom())),
             front.results.last().sha256);
    QCOMPARE(fixture.sim.transactionCount(), front.transactionsAtResult);
    QCOMPARE(front.unitsLeft, 1);
    QVERIFY(front.warnings.contains("no record left"));
    QCOMPARE(front.phases.last(), StationPhase::Stopped);
}

void tst_Station::alreadyInstalled_data()
{
    QTest::addColumn<bool>("lostAcknowledgement"); // the first write ended uncertain
    QTest::newRow("installed before") << false;
    QTest::newRow("uncertain before") << true;
}

void tst_Station::alreadyInstalled()
{
    QFETCH(bool, lostAcknowledgement);
    Pool pool(2);
    Fixture fixture;
    // An initialized unit: the record is whole once the image is written.
    preinstall(pool, fixture, false, lostAcknowledgement ? Fault{FaultKind::WrongId, 0} : Fault());
    const QByteArray eeprom = fixture.sim.eeprom();
    const QByteArray held = installedRecord(true, eeprom);
    QCOMPARE(pool.stateOf(held),
             lostAcknowledgement ? QStringLiteral("uncertain") : QStringLiteral("installed"));
    fixture.sim.clearLog();

    // The same unit comes back.
    ScriptedFront front(fixture);
    front.stopWhenIdle = false;
    StationSettings s = settingsFor(pool, fixture);
    s.once = true;
    QCOMPARE(Station(s, front).run(), 0);
    QCOMPARE(front.results.size(), 1);
    const UnitResult &r = front.results.first();
    QVERIFY(r.pass);
    QVERIFY(r.alreadyInstalled);
    QCOMPARE(r.reason, QStringLiteral("already installed"));
    QCOMPARE(r.sha256, recordSha256(held));
    QCOMPARE(fixture.eepromWrites(), 0);
    QCOMPARE(fixture.sim.eeprom(), eeprom);
    QCOMPARE(pool.stateOf(held), QStringLiteral("installed"));
    QCOMPARE(pool.available(), 1);
}

void tst_Station::serialAlreadyUsed()
{
    Pool pool(3);
    EventDetails sn1;
    sn1.unit = QStringLiteral("SN-1");
    const ClaimResult claim = pool.store.claimNext("xg", QString(), sn1);
    QVERIFY(pool.store.finishClaim(claim.claimId, ClaimEnd::Installed, sn1).ok());

    Fixture fixture;
    fixture.insert();
    ScriptedFront front(fixture);
    front.stopWhenIdle = false;
    front.serials = QStringList{QStringLiteral("SN-1")};
    StationSettings s = settingsFor(pool, fixture);
    s.askSerial = true;
    s.once = true;
    QCOMPARE(Station(s, front).run(), 3);
    const UnitResult &r = front.results.first();
    QVERIFY(!r.pass);
    QCOMPARE(r.unit, QStringLiteral("SN-1"));
    QVERIFY2(r.reason.contains("unit SN-1 already has record " + claim.record.sha256),
             qPrintable(r.reason));
    QVERIFY(r.recordState.isEmpty());
    QCOMPARE(fixture.eepromWrites(), 0);
    QCOMPARE(fixture.sim.eeprom(), KamoSimulator::initialEeprom(Family::Xg, true));
    QCOMPARE(pool.available(), 2);
    QVERIFY(front.phases.contains(StationPhase::AskingSerial));
}

// A unit scanned with its neighbour's label is refused; scanned again, still
// in the fixture, it is written: both attempts name one stay, the next unit
// another, and the yield counts two units, one of them reworked.
void tst_Station::serialScannedAgainInOneStay()
{
    Pool pool(3);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 2;
    front.serials = QStringList{"SN-1", "SN-1"};
    front.rescanOffered = true;
    front.rescans = QStringList{"SN-2"};
    StationSettings s = settingsFor(pool, fixture);
    s.askSerial = true;
    Station(s, front).run();
    QCOMPARE(front.results.size(), 3);
    QVERIFY(front.results.at(0).pass);
    QVERIFY(!front.results.at(1).pass); // SN-1 holds its record already
    QVERIFY(front.results.at(2).pass);
    QCOMPARE(front.results.at(2).unit, QStringLiteral("SN-2"));
    // One unit's number for both attempts of the second stay.
    QCOMPARE(front.results.at(1).number, 2);
    QCOMPARE(front.results.at(2).number, 2);
    QCOMPARE(front.inserted, 2);
    QCOMPARE(front.acknowledgedWithUnitGone, QList<bool>());

    EventFilter attempts;
    attempts.kinds = QStringList{"attempt"};
    const EventList events = pool.store.events(attempts);
    QVERIFY2(events.ok(), qPrintable(events.error));
    QStringList seen;
    for (const EventRow &e : events.rows)
        seen << e.unit + " " + e.result;
    QCOMPARE(seen, QStringList({"SN-1 done", "SN-1 store-refused", "SN-2 done"}));
    const QString first = events.rows.at(0).stay;
    const QString second = events.rows.at(1).stay;
    QVERIFY2(runUnitName(1).match(first).hasMatch(), qPrintable(first));
    QVERIFY2(runUnitName(2).match(second).hasMatch(), qPrintable(second));
    QCOMPARE(events.rows.at(2).stay, second);

    QVector<YieldRow> yield;
    QVERIFY(eachYieldRow(pool.store, EventFilter(), [&](const YieldRow &r) { yield << r; }).ok());
    QCOMPARE(yield.size(), 1);
    QCOMPARE(yield.first().units, 2);
    QCOMPARE(yield.first().firstPass, 1);
    QCOMPARE(yield.first().afterRework, 1);
}

void tst_Station::removedMidWrite()
{
    Pool pool(3);
    Fixture fixture;
    // The first unit is pulled as its EEPROM write goes out: that request and
    // everything after it go unanswered.
    std::atomic<bool> pulled{false};
    fixture.sim.setObserver([&](const KamoSimulator::Transaction &t) {
        if (t.isWrite && t.address == DeviceMap::EepromBase)
            pulled = true;
    });
    ScriptedFront front(fixture);
    front.unitsLeft = 2;
    front.afterInsert = [&](int unit) {
        if (unit == 1)
            fixture.sim.injectAt(DeviceMap::EepromBase, Fault{FaultKind::NoReply, 0}, Op::Write, 1);
    };
    // Taken away once the write is out (the NoReply fault swallows its reply).
    std::thread pull([&] {
        while (!pulled)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        fixture.sim.stop();
    });
    front.beforeRemoval = [&] {
        if (pull.joinable())
            pull.join();
    };
    const int code = Station(settingsFor(pool, fixture), front).run();
    if (pull.joinable())
        pull.join();
    QCOMPARE(code, 0);
    QCOMPARE(front.results.size(), 2);
    const UnitResult &lost = front.results.at(0);
    QVERIFY(!lost.pass);
    QCOMPARE(lost.recordState, QStringLiteral("uncertain"));
    // No acknowledgement of the write, none of the disable: write enable may be on.
    QCOMPARE(lost.exitCode, 6);
    QVERIFY(lost.writeEnableLeftOn);
    QVERIFY2(lost.reason.contains("power-cycle the unit"), qPrintable(lost.reason));
    QCOMPARE(pool.stateOf(lost.sha256), QStringLiteral("uncertain"));
    // The station went on: the next unit got the next record.
    const UnitResult &next = front.results.at(1);
    QVERIFY2(next.pass, qPrintable(next.reason));
    QVERIFY(next.sha256 != lost.sha256);
    QCOMPARE(pool.stateOf(next.sha256), QStringLiteral("installed"));
    QCOMPARE(pool.available(), 1);
    // The uncertain result is in the store's report with its unit.
    const QVector<ReportRow> rows = pool.store.report().rows;
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.first().result, QStringLiteral("uncertain"));
    QVERIFY2(rows.first().unit.startsWith("unit-") && rows.first().unit.endsWith("-1"),
             qPrintable(rows.first().unit));
}

void tst_Station::stopWhileWaiting()
{
    Pool pool(1);
    Fixture fixture; // no unit ever answers
    ScriptedFront front(fixture);
    front.stopWhenIdle = false;
    QElapsedTimer timer;
    timer.start();
    front.stopWhen = [&] { return timer.elapsed() > 200; };
    QCOMPARE(Station(settingsFor(pool, fixture), front).run(), 0);
    QVERIFY(front.results.isEmpty());
    QCOMPARE(front.phases.last(), StationPhase::Stopped);
    QCOMPARE(pool.available(), 1);
}

void tst_Station::serialRules_data()
{
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QStringList>("refusals");

    const QString required = QStringLiteral("a serial is required: scan the unit's serial");
    QTest::newRow("taken as scanned")
        << QStringList{"SN-1"} << QString() << "SN-1" << QStringList();
    QTest::newRow("blanks around it trimmed") << QStringList{"  SN-0003 \t"} << "^SN-[0-9]{4}$"
                                              << "SN-0003" << QStringList();
    QTest::newRow("empty scans asked again")
        << QStringList{"", "   ", "SN-1"} << QString() << "SN-1" << QStringList{required, required};
    QTest::newRow("not matching asked again")
        << QStringList{"SN-12", "SN-0012"} << "^SN-[0-9]{4}$"
        << "SN-0012" << QStringList{"SN-12 does not match ^SN-[0-9]{4}$"};
    QTest::newRow("the whole serial must match")
        << QStringList{"XSN-0001", "SN-00012", "SN-0001"} << "SN-[0-9]{4}"
        << "SN-0001"
        << QStringList{"XSN-0001 does not match SN-[0-9]{4}",
                       "SN-00012 does not match SN-[0-9]{4}"};
    QTest::newRow("alternatives anchored as a whole")
        << QStringList{"B-1x", "A-1"} << "A-1|B-1"
        << "A-1" << QStringList{"B-1x does not match A-1|B-1"};
    QTest::newRow("empty with a pattern") << QStringList{"", "SN-0001"} << "^SN-[0-9]{4}$"
                                          << "SN-0001" << QStringList{required};
    // A line longer than any label is a scan gone wrong: refused whole,
    // never cut into a serial and the next unit's.
    const QString longest(MaxSerialLength, QLatin1Char('7'));
    QTest::newRow("longest serial taken")
        << QStringList{longest} << QString() << longest << QStringList();
    QTest::newRow("one character too long")
        << QStringList{longest + "8", "SN-1"} << QString() << "SN-1"
        << QStringList{QStringLiteral("a serial has at most 128 characters; this one has 129: "
                                      "scan it again")};
}

// A refused serial is asked again for the same unit: it is neither written
// nor waited for to be removed meanwhile.
void tst_Station::serialRules()
{
    QFETCH(QStringList, serials);
    QFETCH(QString, pattern);
    QFETCH(QString, unit);
    QFETCH(QStringList, refusals);

    Pool pool(2);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    front.serials = serials;
    StationSettings s = settingsFor(pool, fixture);
    s.askSerial = true;
    s.serialPattern = pattern;
    s.once = true;
    QCOMPARE(Station(s, front).run(), 0);
    QCOMPARE(front.refusals, refusals);
    QCOMPARE(front.asks, serials.size());
    QCOMPARE(front.inserted, 1);
    QCOMPARE(front.results.size(), 1);
    QCOMPARE(front.results.first().unit, unit);
    QVERIFY(front.results.first().pass);
    QCOMPARE(front.phases.count(StationPhase::AskingSerial), 1);
    QCOMPARE(front.phases.count(StationPhase::Waiting), 1);
    const RecordLookup installed = pool.store.recordForUnit(unit);
    QVERIFY(installed.found);
    QCOMPARE(installed.record.state, RecordState::Installed);
}

// A stop while the serial is asked ends the session: no result, no write,
// no claim.
void tst_Station::stopWhileAskingSerial()
{
    Pool pool(1);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    front.stopWhenIdle = false;
    front.stopWhen = [&] { return front.asks >= 3; };
    StationSettings s = settingsFor(pool, fixture);
    s.askSerial = true;
    QCOMPARE(Station(s, front).run(), 0);
    QVERIFY(front.results.isEmpty());
    QCOMPARE(front.refusals.size(), 2);
    QCOMPARE(front.phases.last(), StationPhase::Stopped);
    QVERIFY(!front.phases.contains(StationPhase::Writing));
    QVERIFY(!front.phases.contains(StationPhase::Fail));
    QCOMPARE(fixture.eepromWrites(), 0);
    QCOMPARE(pool.available(), 1);
}

void tst_Station::badSerialPattern()
{
    Pool pool(1);
    Fixture fixture;
    fixture.insert();
    ScriptedFront front(fixture);
    StationSettings s = settingsFor(pool, fixture);
    s.askSerial = true;
    s.serialPattern = QStringLiteral("SN-(");
    QCOMPARE(Station(s, front).run(), 2);
    QCOMPARE(front.warnings.size(), 1);
    QVERIFY2(
        front.warnings.first().startsWith("the serial pattern SN-( is no regular expression: "),
        qPrintable(front.warnings.first()));
    QCOMPARE(fixture.sim.transactionCount(), 0);
}

void tst_Station::stopDuringWrite()
{
    Pool pool(2);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 2;
    // The stop comes once the EEPROM write is under way.
    front.stopWhen = [&] { return fixture.eepromWrites() > 0; };
    QCOMPARE(Station(settingsFor(pool, fixture), front).run(), 130);
    QCOMPARE(front.results.size(), 1);
    const UnitResult &r = front.results.first();
    QCOMPARE(r.exitCode, 130);
    QVERIFY(!r.pass);
    QVERIFY(r.reason.contains("write enable is off"));
    QVERIFY(!fixture.sim.writeEnabled());
    QVERIFY(!r.writeEnableLeftOn);
    const auto log = fixture.sim.transactions();
    QCOMPARE(log.last().address, DeviceMap::EepromWriteEnable);
    QCOMPARE(quint8(log.last().request.at(8)), quint8(DeviceMap::WriteEnableOff));
    QCOMPARE(r.recordState, QStringLiteral("uncertain"));
    QCOMPARE(pool.stateOf(r.sha256), QStringLiteral("uncertain"));
    QCOMPARE(pool.available(), 1);
    QCOMPARE(front.unitsLeft, 1); // the second unit was never waited for
}

void tst_Station::lowPoolWarning()
{
    Pool pool(3);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    StationSettings s = settingsFor(pool, fixture);
    s.warnBelow = 3;
    QCOMPARE(Station(s, front).run(), 0);
    // At the start 3 XG records are left (not below 3) and no Gigabit one;
    // after the unit 2 XG are: its family is warned of again, Gigabit not.
    QCOMPARE(front.lows, (QList<bool>{true, true}));
    QCOMPARE(front.pools.first().value("gigabit"), 0);
    QCOMPARE(front.pools.last().value("xg"), 2);
    QCOMPARE(front.warnings,
             (QStringList{"only 0 Gigabit records left", "only 2 XG records left"}));
}

void tst_Station::strayFamilyFailsAlone_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("reason");
    QTest::newRow("any product") << QString() << "no Gigabit record left";
    QTest::newRow("one product") << "VRL-XG1"
                                 << "Gigabit unit, but VRL-XG1 is XG";
}

// A Gigabit unit at a station whose store holds XG records only: it fails
// alone, the station waits for its acknowledgement after its removal and
// goes on with the next XG unit.
void tst_Station::strayFamilyFailsAlone()
{
    QFETCH(QString, product);
    QFETCH(QString, reason);
    Pool pool(2);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 2;
    front.families = {Family::Gigabit, Family::Xg};
    StationSettings s = settingsFor(pool, fixture);
    s.product = product;
    QCOMPARE(Station(s, front).run(), 0);
    QCOMPARE(front.results.size(), 2);
    const UnitResult &stray = front.results.at(0);
    QVERIFY(!stray.pass);
    QCOMPARE(stray.family, QStringLiteral("gigabit"));
    QCOMPARE(stray.shortReason, reason);
    QVERIFY(stray.sha256.isEmpty());
    QVERIFY2(front.results.at(1).pass, qPrintable(front.results.at(1).reason));
    QCOMPARE(front.results.at(1).shortReason, QStringLiteral("installed"));
    QCOMPARE(front.acknowledgedWithUnitGone, QList<bool>{true});
    QCOMPARE(pool.available(), 1);
}

// A product the store does not hold is refused before any unit is read,
// with the products it does hold.
void tst_Station::unknownProduct()
{
    Pool pool(1);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    StationSettings s = settingsFor(pool, fixture);
    s.product = QStringLiteral("VRL-XG2");
    QCOMPARE(Station(s, front).run(), 2);
    QCOMPARE(front.warnings, QStringList{"no product VRL-XG2 in the store; it holds VRL-XG1"});
    QCOMPARE(front.inserted, 0);
    QCOMPARE(pool.available(), 1);
}

// Stop while the FAIL waits for its acknowledgement: the run ends as a stop
// while waiting, and no further unit is touched.
void tst_Station::stopWhileAcknowledging()
{
    Pool pool(2);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 2;
    front.families = {Family::Gigabit, Family::Xg};
    front.stopAtAcknowledgement = true;
    // The run ends with the code of its last unit, the one that failed.
    const int code = Station(settingsFor(pool, fixture), front).run();
    QCOMPARE(front.results.size(), 1);
    QVERIFY(!front.results.first().pass);
    QCOMPARE(code, front.results.first().exitCode);
    QVERIFY(code != 0);
    QCOMPARE(front.inserted, 1);
    QCOMPARE(front.phases.last(), StationPhase::Stopped);
}

void tst_Station::storeReaders_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// The readers of the station window and the Line tab over two stations on
// one store: every kind of attempt, newest first; counts since the shift
// began; the stations' states and the records left per product.
void tst_Station::storeReaders()
{
    QFETCH(QString, backend);
    QTemporaryDir dir;
    std::unique_ptr<PgServer> pg;
    QString url = QStringLiteral("sqlite:") + dir.filePath("line.sqlite");
    if (backend == QLatin1String("postgresql")) {
        pg.reset(new PgServer);
        QString error;
        url = pg->createDatabase(QStringLiteral("line"), &error);
        QVERIFY2(!url.isEmpty(), qPrintable(error));
    }
    const auto storeOf = [&](const QString &station, RecordStore &store) {
        StoreActor actor;
        actor.station = station;
        store.setActor(actor);
        return store.open(url, OpenMode::Create);
    };
    RecordStore a;
    RecordStore b;
    QVERIFY(storeOf("A", a).ok());
    QVERIFY(storeOf("B", b).ok());
    QVector<ImportItem> items;
    for (int n = 1; n <= 3; ++n)
        items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), xgRecord(n)};
    QVERIFY(a.importRecords(items, ImportOptions()).ok());

    const auto attempt = [](RecordStore &store, const QString &unit, const QString &word,
                            const QString &reason = QString(), const QString &sha = QString()) {
        AttemptEvent e;
        e.unit = unit;
        e.result = word;
        e.reason = reason;
        e.sha256 = sha;
        e.error = word == QLatin1String("done") ? QString() : QStringLiteral("it went wrong");
        QVERIFY(store.recordAttempt(e).ok());
    };
    EventDetails refused;
    refused.unit = QStringLiteral("SN-1");
    refused.reason = QStringLiteral("SN-1 does not match SN-[0-9]{4}");

    QVERIFY(a.noteEvent(StationStartKind, QString(), EventDetails()).ok());
    attempt(a, "before", "done"); // before the shift
    QTest::qWait(20);
    const QDateTime shift = QDateTime::currentDateTimeUtc();
    QTest::qWait(20);
    const QString sha = recordSha256(xgRecord(1));
    attempt(a, "u1", "done", QString(), sha);
    attempt(a, "u2", "unreachable");
    attempt(a, "u3", "done", "already installed");
    QVERIFY(a.noteEvent(SerialRefusedKind, QString(), refused).ok());
    attempt(a, "u4", "dry-run");
    QVERIFY(b.noteEvent(StationStartKind, QString(), EventDetails()).ok());
    attempt(b, "u5", "verify-failed");
    QVERIFY(b.noteEvent(StationStopKind, QString(), EventDetails()).ok());

    const StationAttempts list = stationAttempts(a, "A", 4);
    QVERIFY2(list.ok(), qPrintable(list.error));
    QCOMPARE(list.rows.size(), 4);
    QList<AttemptVerdict> verdicts;
    QStringList units;
    for (const StationAttempt &row : list.rows) {
        verdicts << row.verdict;
        units << row.unit;
    }
    QCOMPARE(units, (QStringList{"u4", "SN-1", "u3", "u2"}));
    QCOMPARE(verdicts,
             (QList<AttemptVerdict>{AttemptVerdict::NotCounted, AttemptVerdict::SerialRefused,
                                    AttemptVerdict::AlreadyInstalled, AttemptVerdict::Fail}));
    QCOMPARE(list.rows.at(1).reason, refused.reason);
    QCOMPARE(list.rows.at(3).reason, QStringLiteral("it went wrong"));
    const StationAttempts whole = stationAttempts(a, "A", 100);
    QCOMPARE(whole.rows.size(), 6);
    QCOMPARE(whole.rows.at(4).product, QStringLiteral("VRL-XG1"));
    QCOMPARE(whole.rows.at(4).verdict, AttemptVerdict::Pass);

    const ShiftCountsResult counted = shiftCounts(a, "A", shift);
    QVERIFY2(counted.ok(), qPrintable(counted.error));
    QCOMPARE(counted.counts.passed, 1);
    QCOMPARE(counted.counts.failed, 1);
    QCOMPARE(counted.counts.alreadyInstalled, 1);
    QCOMPARE(counted.counts.serialRefused, 1);
    QCOMPARE(counted.counts.yieldPercent(), 50.0);
    QCOMPARE(shiftCounts(a, "A", QDateTime()).counts.passed, 2);

    // A live claim of station B: it is writing.
    const ClaimResult claim = b.claimNext("xg", QString(), EventDetails());
    QVERIFY2(claim.ok(), qPrintable(claim.error));
    const LineView line = lineView(a, shift);
    QVERIFY2(line.ok(), qPrintable(line.error));
    QCOMPARE(line.stations.size(), 2);
    const LineStation &sa = line.stations.at(0);
    const LineStation &sb = line.stations.at(1);
    QCOMPARE(sa.station, QStringLiteral("A"));
    QVERIFY(sa.running);
    QVERIFY(!sa.writing);
    QCOMPARE(sa.lastUnit, QStringLiteral("u4"));
    QCOMPARE(sa.shift.passed, 1);
    QCOMPARE(sa.shift.failed, 1);
    QCOMPARE(sb.station, QStringLiteral("B"));
    QVERIFY(!sb.running);
    QVERIFY(sb.writing);
    QCOMPARE(sb.lastUnit, QStringLiteral("u5"));
    QCOMPARE(sb.lastVerdict, AttemptVerdict::Fail);
    QCOMPARE(sb.shift.failed, 1);
    QCOMPARE(sb.shift.yieldPercent(), 0.0);
    QCOMPARE(line.products.size(), 1);
    QCOMPARE(line.products.at(0).product, QStringLiteral("VRL-XG1"));
    QCOMPARE(line.products.at(0).available, 2);
    QCOMPARE(line.products.at(0).total, 3);
}

void tst_Station::storePassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("the role's password") << "s3cret" << 0;
    QTest::newRow("no password") << "" << 3;
    QTest::newRow("a wrong password") << "n0t-it" << 3;
}

// A PostgreSQL role that must give its password: the loop hands the one in
// its settings to the database client; without it, or with a wrong one, the
// store cannot be used and no unit is touched. No warning shows it.
void tst_Station::storePassword()
{
    QFETCH(QString, password);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    PgServer pg;
    QString error;
    const QString trusted = pg.createDatabase(QStringLiteral("guarded"), &error);
    QVERIFY2(!trusted.isEmpty(), qPrintable(error));
    QVERIFY2(pg.addPasswordRole("liner", "s3cret", &error), qPrintable(error));
    {
        RecordStore store;
        QVERIFY(store.open(trusted, OpenMode::Create).ok());
        QVector<ImportItem> items;
        for (int n = 1; n <= 2; ++n)
            items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), xgRecord(n)};
        QVERIFY(store.importRecords(items, ImportOptions()).ok());
    }
    const NoMachinePasswords noPasswords(dir.path());
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    StationSettings s = settingsFor(
        QStringLiteral("postgresql://liner@127.0.0.1:%1/guarded").arg(pg.port()), fixture);
    s.storePassword = password;
    s.stationName = QStringLiteral("test-station");
    QCOMPARE(Station(s, front).run(), exitCode);
    if (exitCode == 0) {
        QCOMPARE(front.results.size(), 1);
        QVERIFY2(front.results.at(0).pass, qPrintable(front.results.at(0).reason));
    } else {
        QCOMPARE(front.inserted, 0);
        QVERIFY2(front.warnings.join(' ').contains("password"),
                 qPrintable(front.warnings.join(' ')));
    }
    for (const QString &warning : front.warnings)
        QVERIFY2(password.isEmpty() || !warning.contains(password), qPrintable(warning));
}

void tst_Station::cliUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("no --yes") << QStringList{"station", "-a", "127.0.0.1"} << "station needs --yes";
    QTest::newRow("poll interval")
        << QStringList{"station", "--yes", "-a", "127.0.0.1", "--poll-ms", "0"}
        << "0 is no poll interval";
    QTest::newRow("empty store") << QStringList{"station", "--yes", "-a", "127.0.0.1", "--store="}
                                 << "--store needs a URL";
    QTest::newRow("station option elsewhere")
        << QStringList{"read", "-a", "127.0.0.1", "--once"} << "--once does not apply to read";
    QTest::newRow("a file") << QStringList{"station", "--yes", "x.mpc"} << "station takes no file";
    QTest::newRow("serial pattern without the prompt")
        << QStringList{"station", "--yes", "--serial-pattern", "^SN-[0-9]+$"}
        << "--serial-pattern checks the serials --unit-prompt asks for: it needs --unit-prompt";
    QTest::newRow("serial pattern no regular expression")
        << QStringList{"station", "--yes", "--unit-prompt", "--serial-pattern", "SN-["}
        << "the serial pattern SN-[ is no regular expression: ";
    QTest::newRow("serial pattern elsewhere")
        << QStringList{"write", "--yes", "-a", "127.0.0.1", "--serial-pattern", "x", "a.mpcx"}
        << "--serial-pattern does not apply to write";
}

void tst_Station::cliUsage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 2);
    QVERIFY2(ran.err.contains(error.toUtf8()), ran.err.constData());
}

void tst_Station::cliThreeUnits()
{
    Pool pool(3);
    Fixture fixture;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    QByteArray out;
    QList<QJsonObject> lines;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        out += process.readAllStandardOutput();
        while (out.contains('\n')) {
            const int end = out.indexOf('\n');
            lines << jsonLines(out.left(end)).value(0);
            out.remove(0, end + 1);
        }
    });
    QByteArray err;
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [&] { err += process.readAllStandardError(); });
    process.start(cliProgram(), stationArgs(pool, fixture.port));
    for (int unit = 1; unit <= 3; ++unit) {
        fixture.insert();
        QVERIFY2(waitFor([&] { return lines.size() == unit; }), err.constData());
        fixture.sim.stop(); // taken out, for longer than the poll interval
        QTest::qWait(150);
    }
    // Already ended during the last wait, as it should: before the next unit.
    QVERIFY(waitFor([&] { return process.state() == QProcess::NotRunning; }));
    QCOMPARE(process.exitCode(), 3);
    err += process.readAllStandardError();
    QVERIFY2(err.contains("no record left"), err.constData());
    QCOMPARE(lines.size(), 3);
    QSet<QString> records;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject &j = lines.at(i);
        QCOMPARE(j.value("command").toString(), QStringLiteral("station"));
        QCOMPARE(j.value("number").toInt(), i + 1);
        QVERIFY2(runUnitName(i + 1).match(j.value("unit").toString()).hasMatch(),
                 qPrintable(j.value("unit").toString()));
        QCOMPARE(j.value("result").toString(), QStringLiteral("done"));
        QCOMPARE(j.value("exit_code").toInt(), 0);
        QCOMPARE(j.value("record_state").toString(), QStringLiteral("installed"));
        QCOMPARE(j.value("records_left").toInt(), 2 - i);
        records << j.value("sha256").toString();
        QCOMPARE(j.value("store").toString(), pool.url);
        QVERIFY(j.value("verified").toBool());
    }
    QCOMPARE(records, (QSet<QString>{recordSha256(xgRecord(1)), recordSha256(xgRecord(2)),
                                     recordSha256(xgRecord(3))}));
}

void tst_Station::cliOnceHumanLine()
{
    Pool pool(2);
    Fixture fixture;
    fixture.insert();
    QStringList args = stationArgs(pool, fixture.port);
    args.removeAll("--json");
    args << "--once";
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 0);
    // A unit without a serial is named by the run, as the store knows it.
    const QRegularExpressionMatch line =
        QRegularExpression("^(unit-\\d{8}-[0-9a-f]{6}-1) VRL-XG1: PASS, written, verified, record "
                           "installed, 1 records left$")
            .match(QString::fromUtf8(ran.out).trimmed());
    QVERIFY2(line.hasMatch(), ran.out.constData());
    const QByteArray held = installedRecord(true, fixture.sim.eeprom());
    QVERIFY(held == xgRecord(1) || held == xgRecord(2));
    QCOMPARE(pool.stateOf(held), QStringLiteral("installed"));
    const Ran history =
        runCli({"pool", "history", line.captured(1), "--json", "--store", pool.url});
    QCOMPARE(history.code, 0);
    QVERIFY2(history.out.contains("\"kind\":\"attempt\"") &&
                 history.out.contains(recordSha256(held).toUtf8()),
             history.out.constData());
}

// Serials from standard input (a scanner): an empty line and one that does
// not match are asked again, with the reason on standard error; the unit's
// journal line carries its result and EEPROM bytes.
void tst_Station::cliSerialsAndJournal()
{
    Pool pool(2);
    Fixture fixture;
    fixture.insert();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString serials = writeFile(dir, "serials.txt", "\nSN-12\nSN-0007\n");
    const QString journalPath = dir.filePath("journal.jsonl");
    QStringList args = stationArgs(pool, fixture.port);
    args << "--once"
         << "--unit-prompt"
         << "--serial-pattern"
         << "^SN-[0-9]{4}$"
         << "--journal" << journalPath << "--warn-below"
         << "0";
    const Ran ran = runCli(args, serials);
    QCOMPARE(ran.code, 0);
    QCOMPARE(ran.err, QByteArray("vorla-mpc: a serial is required: scan the unit's serial\n"
                                 "vorla-mpc: SN-12 does not match ^SN-[0-9]{4}$\n"));
    const QJsonObject result = resultOf(ran);
    QCOMPARE(result.value("unit").toString(), QStringLiteral("SN-0007"));
    QCOMPARE(result.value("result").toString(), QStringLiteral("done"));

    QFile journal(journalPath);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QList<QJsonObject> lines = jsonLines(journal.readAll());
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.first();
    QVERIFY(!line.contains("event"));
    for (const char *key : {"unit", "sha256", "result", "exit_code", "record_state"})
        QCOMPARE(line.value(QLatin1String(key)), result.value(QLatin1String(key)));
    QCOMPARE(line.value("command").toString(), QStringLiteral("station"));
    QVERIFY(QDateTime::fromString(line.value("time").toString(), Qt::ISODate).isValid());
    QVERIFY(!line.value("host").toString().isEmpty());
    QVERIFY(!line.value("user").toString().isEmpty());
    QCOMPARE(line.value("eeprom_before").toString(),
             QString::fromLatin1(KamoSimulator::initialEeprom(Family::Xg, true).toHex()));
    QCOMPARE(line.value("eeprom_after").toString(),
             QString::fromLatin1(fixture.sim.eeprom().toHex()));
}

// A journal that cannot be appended stops the station before any unit.
void tst_Station::cliJournalRefused()
{
    Pool pool(1);
    Fixture fixture;
    fixture.insert();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList args = stationArgs(pool, fixture.port);
    args << "--once"
         << "--journal" << dir.path(); // a folder
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 3);
    QCOMPARE(ran.out, QByteArray());
    QCOMPARE(fixture.sim.transactionCount(), 0);
    QCOMPARE(pool.available(), 1);
}

void tst_Station::cliSignalWhileWaiting()
{
    Pool pool(1);
    Fixture fixture; // no unit
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(cliProgram(), stationArgs(pool, fixture.port));
    QVERIFY(process.waitForStarted());
    QTest::qWait(300);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void tst_Station::cliSignalDuringWrite()
{
    Pool pool(2);
    Fixture fixture;
    fixture.insert();
    // The EEPROM write's reply comes late: the signal arrives while it is out.
    fixture.sim.injectAt(DeviceMap::EepromBase, Fault{FaultKind::Delay, 400}, Op::Write, 1);
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(cliProgram(), stationArgs(pool, fixture.port));
    QVERIFY(waitFor([&] { return fixture.eepromWrites() > 0; }));
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 130);
    const QJsonObject j = resultOf({0, process.readAllStandardOutput(), QByteArray()});
    QCOMPARE(j.value("exit_code").toInt(), 130);
    QCOMPARE(j.value("result").toString(), QStringLiteral("interrupted"));
    QCOMPARE(j.value("error").toString(),
             QStringLiteral("interrupted by SIGINT; write enable is off; the EEPROM may have "
                            "been changed"));
    QCOMPARE(j.value("record_state").toString(), QStringLiteral("uncertain"));
    QVERIFY(!fixture.sim.writeEnabled());
    QCOMPARE(pool.stateOf(j.value("sha256").toString()), QStringLiteral("uncertain"));
    QCOMPARE(pool.available(), 1);
}

// A unit taken away before its serial was scanned has no result: the
// question is withdrawn and the next unit is the same number.
void tst_Station::removedWhileAskingSerial()
{
    Pool pool(2);
    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 2;
    front.removeWhileAsking = 1;
    front.serials = QStringList{"SN-2"};
    StationSettings s = settingsFor(pool, fixture);
    s.askSerial = true;
    QCOMPARE(Station(s, front).run(), 0);
    QCOMPARE(front.withdrawn, 1);
    QCOMPARE(front.results.size(), 1);
    QCOMPARE(front.results.at(0).number, 1);
    QCOMPARE(front.results.at(0).unit, QStringLiteral("SN-2"));
    QVERIFY2(front.results.at(0).pass, qPrintable(front.results.at(0).reason));
    QCOMPARE(pool.available(), 1);
}

void tst_Station::stationNames_data()
{
    QTest::addColumn<QString>("name");     // the station's; empty: its default
    QTest::addColumn<QString>("heldName"); // held in the store by another run
    QTest::addColumn<bool>("runs");
    QTest::newRow("default name free") << QString() << QString() << true;
    QTest::newRow("given name free") << "line-4"
                                     << "line-5" << true;
    QTest::newRow("given name running elsewhere") << "line-4"
                                                  << "line-4" << false;
    QTest::newRow("default name running elsewhere") << QString() << "{default}" << false;
}

// A station's name is its own on the store while it runs; by default the
// host and the fixture name it, so two fixtures of one computer differ.
void tst_Station::stationNames()
{
    QFETCH(QString, name);
    QFETCH(QString, heldName);
    QFETCH(bool, runs);
    Pool pool(2);
    Fixture fixture;
    StationSettings s = settingsFor(pool, fixture);
    s.stationName = name;
    const QString effective = name.isEmpty() ? defaultStationName(s.address, s.port) : name;
    QCOMPARE(defaultStationName(QStringLiteral("127.000.0.01"), s.port),
             QSysInfo::machineHostName() + QStringLiteral("/127.0.0.1:%1").arg(s.port));
    QVERIFY(defaultStationName(s.address, s.port) != defaultStationName(s.address, s.port + 1));
    RecordStore other;
    QVERIFY(other.open(pool.url).ok());
    StoreActor otherRun = StoreActor::fromEnvironment();
    otherRun.runId = QStringLiteral("another-run");
    other.setActor(otherRun);
    if (!heldName.isEmpty()) {
        const QString held = heldName == QLatin1String("{default}") ? effective : heldName;
        QVERIFY(other.takeHold(HoldKind::Station, held, QStringLiteral("station on pc2")).ok());
    }
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    const int code = Station(s, front).run();
    if (!runs) {
        QCOMPARE(code, 3);
        QCOMPARE(front.inserted, 0);
        QVERIFY2(front.warnings.join(' ').contains("is held by station on pc2"),
                 qPrintable(front.warnings.join(' ')));
        return;
    }
    QCOMPARE(code, 0);
    QCOMPARE(front.results.size(), 1);
    EventFilter filter;
    filter.kinds = QStringList{QStringLiteral("attempt")};
    const EventList attempts = pool.store.events(filter);
    QCOMPARE(attempts.rows.size(), 1);
    QCOMPARE(attempts.rows.at(0).station, effective);
    // Its holds end with its run: the name is free again.
    QVERIFY(other.takeHold(HoldKind::Station, effective, QStringLiteral("next")).ok());
}

void tst_Station::survivesServerRestart_data()
{
    QTest::addColumn<bool>("claimReplyLost"); // the run holds a claim it never heard of
    QTest::addColumn<bool>("withSerials");    // stopped once the second serial was scanned
    QTest::newRow("between units") << false << false;
    QTest::newRow("a claim's reply lost") << true << false;
    QTest::newRow("after a serial was scanned") << false << true;
}

// The PostgreSQL server stops as in a crash under a running station and
// starts again: the station waits instead of failing units, goes on with the
// same store, and settles a claim whose reply it lost.
void tst_Station::survivesServerRestart()
{
    QFETCH(bool, claimReplyLost);
    QFETCH(bool, withSerials);
    PgServer pg;
    QVERIFY2(pg.isRunning(), qPrintable(pg.error()));
    QString error;
    const QString url = pg.createDatabase(QStringLiteral("restarted"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    RecordStore store;
    QVERIFY(store.open(url, OpenMode::Create).ok());
    QVector<ImportItem> items;
    // One more than the units: a record lost to an unsettled claim shows.
    for (int n = 1; n <= 4; ++n)
        items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), xgRecord(n)};
    QVERIFY(store.importRecords(items, ImportOptions()).ok());
    if (claimReplyLost) {
        // This process is the station's run: a claim made in its name.
        EventDetails lost;
        lost.unit = QStringLiteral("a unit whose claim reply was lost");
        QVERIFY(store.claimNext(QStringLiteral("xg"), QString(), lost).ok());
    }
    store.close();

    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 3;
    const auto stopAtSecond = [&](int n) {
        if (n == 2)
            QVERIFY(pg.stop(true));
    };
    if (withSerials) {
        front.serials = QStringList{"SN-1", "SN-2", "SN-3"};
        front.onAsk = stopAtSecond; // the unit is taken again, not asked again
    } else {
        front.afterInsert = stopAtSecond;
    }
    int waits = 0;
    front.onPhase = [&](StationPhase phase) {
        if (phase == StationPhase::StoreWaiting && ++waits == 1) {
            QThread::msleep(300); // the station retries while the server is down
            QVERIFY2(pg.startAgain(), qPrintable(pg.error()));
        }
    };
    StationSettings s = settingsFor(url, fixture);
    s.askSerial = withSerials;
    QCOMPARE(Station(s, front).run(), 0);
    QCOMPARE(waits, 1);
    if (withSerials) {
        QCOMPARE(front.asks, 3);
        QCOMPARE(front.results.at(1).unit, QStringLiteral("SN-2"));
    }
    QVERIFY2(front.warnings.contains(QStringLiteral("store reachable again")),
             qPrintable(front.warnings.join('|')));
    QCOMPARE(front.results.size(), 3);
    for (const UnitResult &r : front.results)
        QVERIFY2(r.pass, qPrintable(r.reason));
    QVERIFY(store.open(url).ok());
    const StoreStatus status = store.status();
    QVERIFY(status.claims.isEmpty());
    QCOMPARE(status.available.value(QStringLiteral("xg")), 1);
    EventFilter filter;
    const EventList events = store.events(filter);
    int settled = 0;
    for (const EventRow &e : events.rows)
        settled += e.reason.contains(QStringLiteral("connection was lost"));
    QCOMPARE(settled, claimReplyLost ? 1 : 0);
}

// The server goes as a unit's job begins and the station is stopped before
// it comes back: the job may have claimed a record whose reply it never got,
// so the unit ends not as a clean stop but saying its record may be left
// claimed (exit 3).
void tst_Station::stoppedWhileTheStoreIsAway()
{
    PgServer pg;
    QVERIFY2(pg.isRunning(), qPrintable(pg.error()));
    QString error;
    const QString url = pg.createDatabase(QStringLiteral("away"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    RecordStore store;
    QVERIFY(store.open(url, OpenMode::Create).ok());
    QVERIFY(
        store.importRecords({ImportItem{QStringLiteral("r1.mpcx"), xgRecord(1)}}, ImportOptions())
            .ok());
    store.close();

    Fixture fixture;
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    // Once the serial is asked: the job is the first to find the server gone.
    front.serials = QStringList{"SN-1"};
    front.onAsk = [&](int) { QVERIFY(pg.stop(true)); };
    front.onPhase = [&](StationPhase phase) {
        if (phase == StationPhase::StoreWaiting)
            front.stop = true;
    };
    StationSettings s = settingsFor(url, fixture);
    s.askSerial = true;
    QCOMPARE(Station(s, front).run(), 3);
    QCOMPARE(front.results.size(), 1);
    const UnitResult &r = front.results.first();
    QVERIFY(!r.pass);
    QCOMPARE(r.exitCode, 3);
    QCOMPARE(r.recordState, QStringLiteral("claimed"));
    QVERIFY2(r.reason.contains(QStringLiteral("may be left claimed")), qPrintable(r.reason));
    // Nothing reached the unit.
    QCOMPARE(fixture.sim.eeprom(), KamoSimulator::initialEeprom(Family::Xg, true));
}

// A station killed outright leaves its holds in the store until their lease
// runs out; the next station of this computer at that fixture takes them
// over at once, since it holds the lock file the dead one held.
void tst_Station::deadStationFollowed()
{
    Pool pool(2);
    Fixture fixture;
    StationSettings s = settingsFor(pool, fixture);
    const Target target = Target::fromTexts(s.address, QString::number(s.port));
    QString lockName;
    {
        FixtureLock probe;
        QString error;
        QVERIFY2(probe.hold(target, nullptr, QStringLiteral("probe"), &error), qPrintable(error));
        lockName = probe.localLock();
    }
    QVERIFY(!lockName.isEmpty());
    RecordStore dead;
    QVERIFY(dead.open(pool.url).ok());
    StoreActor deadRun = StoreActor::fromEnvironment();
    deadRun.runId = QStringLiteral("killed-run");
    dead.setActor(deadRun);
    QVERIFY(dead.takeHold(HoldKind::Fixture, fixtureKey(target), QStringLiteral("killed"), lockName)
                .ok());
    QVERIFY(
        dead.takeHold(HoldKind::Station, s.stationName, QStringLiteral("killed"), lockName).ok());
    ScriptedFront front(fixture);
    front.unitsLeft = 1;
    QCOMPARE(Station(s, front).run(), 0);
    QCOMPARE(front.results.size(), 1);
    QVERIFY2(front.results.at(0).pass, qPrintable(front.results.at(0).reason));
}

QTEST_GUILESS_MAIN(tst_Station)
#include "tst_station.moc"
