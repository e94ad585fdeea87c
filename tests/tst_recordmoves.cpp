// No sequence of clears, restores, releases and writes puts one record into
// two units: every sequence of three steps over two units and one unit's
// backup, through the real jobs against simulators and an SQLite store, with
// clears that the unit refuses or acknowledges without storing.

#include "clearjob.h"
#include "clirunner.h"
#include "devicelink.h"
#include "eepromrecord.h"
#include "fixturelock.h"
#include "kamosimulator.h"
#include "qvoamo.h"
#include "recordstore.h"
#include "restorejob.h"
#include "samplerecord.h"
#include "scriptedoperator.h"
#include "target.h"
#include "unitjob.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <sys/stat.h>

using namespace Production;

namespace
{

constexpr quint32 EepromBase = 0xFFFFFC00;

struct Unit {
    KamoSimulator sim{KamoSimulator::Family::Xg, true};
    QVoAmo client;
    ScriptedOperator op;
    Target target() const
    {
        return Target::fromTexts(QStringLiteral("127.0.0.1"), QString::number(sim.port()));
    }
    void yes() { op.answers = QList<bool>() << true << true << true; }
};

// Every EEPROM write of the unit meets the fault (the enable still works).
void faultEepromWrites(KamoSimulator &sim, KamoSimulator::FaultKind kind)
{
    KamoSimulator::Fault fault;
    fault.kind = kind;
    for (quint32 offset = 0; offset < 0x80; ++offset)
        sim.injectAt(EepromBase + offset, fault, KamoSimulator::Op::Write);
}

} // namespace

class TestRecordMoves : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void noRecordInTwoUnits();
    void clearRecordedOnlyWhenGone_data();
    void clearRecordedOnlyWhenGone();
    void heldFixtureRefusesEveryCommand_data();
    void heldFixtureRefusesEveryCommand();

private:
    // A fresh copy of the starting point: unit A holds record 1 (installed
    // for serial A), B is blank, record 2 is in the pool.
    void startOver(RecordStore &store, Unit &a, Unit &b);
    QString step(const QString &name, RecordStore &store, Unit &a, Unit &b);
    QString brokenPromise(RecordStore &store, Unit &a, Unit &b) const;

    QTemporaryDir dir;
    QString startFile;
    QByteArray startA; // unit A's EEPROM at the start: its backup
    QByteArray records[2];
    int copies = 0;
};

void TestRecordMoves::initTestCase()
{
    QVERIFY(dir.isValid());
    records[0] = makeSampleRecord(2, "MOVEXG", 1);
    records[1] = makeSampleRecord(2, "MOVEXG", 2);
    startFile = dir.filePath(QStringLiteral("start.sqlite"));
    RecordStore store;
    QVERIFY(store.open(QStringLiteral("sqlite:") + startFile, OpenMode::Create).ok());
    QVERIFY(store
                .importRecords({{QStringLiteral("1.mpcx"), records[0]},
                                {QStringLiteral("2.mpcx"), records[1]}},
                               ImportOptions())
                .ok());
    Unit a;
    QVERIFY(a.sim.start());
    a.yes();
    UnitRequest request;
    request.unit = QStringLiteral("A");
    request.unitIsSerial = true;
    request.replyWaitMs = 300;
    const UnitJobResult written = runUnitJob(a.client, a.target(), a.op, &store, request);
    QCOMPARE(written.end, UnitEnd::Written);
    startA = a.sim.eeprom();
    QCOMPARE(installedRecord(true, startA), records[0]);
    store.close();
}

void TestRecordMoves::startOver(RecordStore &store, Unit &a, Unit &b)
{
    const QString path = dir.filePath(QStringLiteral("run%1.sqlite").arg(++copies));
    // The store keeps its log beside the file: both make the copy.
    for (const char *suffix : {"", "-wal"})
        if (QFile::exists(startFile + QLatin1String(suffix)))
            QVERIFY(QFile::copy(startFile + QLatin1String(suffix), path + QLatin1String(suffix)));
    QVERIFY(store.open(QStringLiteral("sqlite:") + path).ok());
    a.sim.clearFaults();
    b.sim.clearFaults();
    a.sim.setMemory(EepromBase, startA);
    b.sim.setMemory(EepromBase, KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, true));
}

QString TestRecordMoves::step(const QString &name, RecordStore &store, Unit &a, Unit &b)
{
    a.yes();
    b.yes();
    EepromJobRequest request;
    request.replyWaitMs = 300;
    const auto link = [](Unit &u) { return DeviceLink(u.client, u.target(), u.op); };
    const auto write = [&](Unit &u, const QString &serial) {
        UnitRequest r;
        r.unit = serial;
        r.unitIsSerial = true;
        r.replyWaitMs = 300;
        return runUnitJob(u.client, u.target(), u.op, &store, r).word();
    };
    if (name.startsWith(QLatin1String("clear A"))) {
        if (name.endsWith(QLatin1String("refused")))
            faultEepromWrites(a.sim, KamoSimulator::FaultKind::WrongCommand);
        if (name.endsWith(QLatin1String("unstored")))
            faultEepromWrites(a.sim, KamoSimulator::FaultKind::Unstored);
        request.unit = QStringLiteral("A");
        DeviceLink l = link(a);
        const QString word = runClearJob(l, &store, request).word();
        a.sim.clearFaults();
        return word;
    }
    if (name.startsWith(QLatin1String("restore"))) {
        Unit &u = name.endsWith(QLatin1Char('A')) ? a : b;
        request.unit = name.right(1);
        DeviceLink l = link(u);
        return runRestoreJob(l, &store, startA, QStringLiteral("a.backup"), request).word();
    }
    if (name == QLatin1String("release record 1"))
        return store.release(recordSha256(records[0]), QStringLiteral("test"), false).error;
    if (name == QLatin1String("write B"))
        return write(b, QStringLiteral("B"));
    if (name == QLatin1String("write B as A"))
        return write(b, QStringLiteral("A"));
    if (name == QLatin1String("write A"))
        return write(a, QStringLiteral("A"));
    return QStringLiteral("no such step");
}

// Empty while every record is in at most one unit and a record in the pool
// is in none.
QString TestRecordMoves::brokenPromise(RecordStore &store, Unit &a, Unit &b) const
{
    for (const QByteArray &record : records) {
        const bool inA = installedRecord(true, a.sim.eeprom()) == record;
        const bool inB = installedRecord(true, b.sim.eeprom()) == record;
        const QString sha = recordSha256(record);
        if (inA && inB)
            return QStringLiteral("record %1 is in both units").arg(sha.left(12));
        const RecordLookup found = store.findRecord(sha);
        if (!found.ok() || !found.found)
            return QStringLiteral("record %1 cannot be read from the store").arg(sha.left(12));
        if ((inA || inB) && found.record.state == RecordState::Available)
            return QStringLiteral("record %1 is in a unit and in the pool").arg(sha.left(12));
    }
    return QString();
}

void TestRecordMoves::noRecordInTwoUnits()
{
    const QStringList steps{QStringLiteral("clear A"),          QStringLiteral("clear A refused"),
                            QStringLiteral("clear A unstored"), QStringLiteral("restore A"),
                            QStringLiteral("restore B"),        QStringLiteral("release record 1"),
                            QStringLiteral("write B"),          QStringLiteral("write B as A"),
                            QStringLiteral("write A")};
    Unit a;
    Unit b;
    QVERIFY(a.sim.start());
    QVERIFY(b.sim.start());
    const int n = steps.size();
    for (int i = 0; i < n * n * n; ++i) {
        const QStringList sequence{steps.at(i / (n * n)), steps.at(i / n % n), steps.at(i % n)};
        RecordStore store;
        startOver(store, a, b);
        QStringList done;
        for (const QString &name : sequence) {
            done << name + QStringLiteral(" (") + step(name, store, a, b) + QLatin1Char(')');
            const QString broken = brokenPromise(store, a, b);
            QVERIFY2(broken.isEmpty(), qPrintable(broken + QStringLiteral(" after: ") +
                                                  done.join(QStringLiteral(", "))));
        }
    }
}

void TestRecordMoves::clearRecordedOnlyWhenGone_data()
{
    QTest::addColumn<int>("fault"); // -1: none
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("erased") << -1 << int(UnitEnd::Written) << true;
    QTest::newRow("refused") << int(KamoSimulator::FaultKind::WrongCommand)
                             << int(UnitEnd::DeviceRefused) << false;
    QTest::newRow("acknowledged, not stored")
        << int(KamoSimulator::FaultKind::Unstored) << int(UnitEnd::VerifyFailed) << false;
}

// A clear the unit did not carry out leaves its record bound to it: the
// store refuses to give it back to the pool.
void TestRecordMoves::clearRecordedOnlyWhenGone()
{
    QFETCH(int, fault);
    QFETCH(int, end);
    QFETCH(bool, recorded);
    Unit a;
    Unit b;
    QVERIFY(a.sim.start());
    RecordStore store;
    startOver(store, a, b);
    if (fault >= 0)
        faultEepromWrites(a.sim, KamoSimulator::FaultKind(fault));
    a.yes();
    EepromJobRequest request;
    request.unit = QStringLiteral("A");
    request.replyWaitMs = 300;
    DeviceLink link(a.client, a.target(), a.op);
    const EepromJobResult cleared = runClearJob(link, &store, request);
    QCOMPARE(int(cleared.end), end);
    QCOMPARE(cleared.recordSha256.isEmpty(), !recorded);
    const StoreResult released =
        store.release(recordSha256(records[0]), QStringLiteral("test"), false);
    QCOMPARE(released.ok(), recorded);
    QCOMPARE(installedRecord(true, a.sim.eeprom()) == records[0], !recorded);
}

void TestRecordMoves::heldFixtureRefusesEveryCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("spelling");  // the command's address for the station's 127.0.0.1
    QTest::addColumn<QString>("heldIn");    // "host": this host's hold, "store": the store's
    QTest::addColumn<bool>("privateUmask"); // the station ran under umask 077
    QTest::addColumn<bool>("otherTmp");     // the command runs with another TMPDIR
    for (const char *command : {"write", "clear", "restore"}) {
        const QString c = QString::fromLatin1(command);
        QTest::addRow("%s, as typed", command) << c << "127.0.0.1"
                                               << "host" << false << false;
        QTest::addRow("%s, leading zero", command) << c << "127.0.0.01"
                                                   << "host" << false << false;
        QTest::addRow("%s, zero-padded", command) << c << "127.000.000.001"
                                                  << "host" << false << false;
        QTest::addRow("%s, umask 077", command) << c << "127.0.0.1"
                                                << "host" << true << false;
        QTest::addRow("%s, other TMPDIR", command) << c << "127.0.0.1"
                                                   << "host" << false << true;
        // Another host's station: only the store knows of it.
        QTest::addRow("%s, store's hold", command) << c << "127.00.0.1"
                                                   << "store" << false << false;
    }
}

// A station's fixture is its own: no other command sends anything there,
// however the address is spelled and whoever's temporary folder it uses.
void TestRecordMoves::heldFixtureRefusesEveryCommand()
{
    QFETCH(QString, command);
    QFETCH(QString, spelling);
    QFETCH(QString, heldIn);
    QFETCH(bool, privateUmask);
    QFETCH(bool, otherTmp);
    Unit a;
    QVERIFY(a.sim.start());
    a.sim.setMemory(EepromBase, startA);
    const Target fixture =
        Target::fromTexts(QStringLiteral("127.0.0.1"), QString::number(a.sim.port()));
    const QString storeUrl =
        QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("held.sqlite"));
    RecordStore elsewhere;
    QVERIFY(elsewhere.open(storeUrl, OpenMode::Create).ok());
    StoreActor otherRun = StoreActor::fromEnvironment();
    otherRun.runId = QStringLiteral("run-on-another-host");
    elsewhere.setActor(otherRun);
    FixtureLock hold;
    QString error;
    if (heldIn == QLatin1String("store")) {
        const HoldLookup taken = elsewhere.takeHold(HoldKind::Fixture, fixtureKey(fixture),
                                                    QStringLiteral("station line-9 on pc9"));
        QVERIFY2(taken.ok(), qPrintable(taken.error));
    } else {
        const mode_t before = ::umask(privateUmask ? 077 : 022);
        const bool held = hold.hold(fixture, nullptr, QStringLiteral("line-1"), &error);
        ::umask(before);
        QVERIFY2(held, qPrintable(error));
    }
    const QByteArray tmp = qgetenv("TMPDIR");
    if (otherTmp)
        qputenv("TMPDIR", dir.filePath(QStringLiteral("elsewhere")).toLocal8Bit());
    QStringList args{command, QStringLiteral("--yes"), QStringLiteral("--store"), storeUrl};
    args << QStringLiteral("-a") << spelling << QStringLiteral("-p")
         << QString::number(a.sim.port());
    if (command == QLatin1String("write"))
        args << writeFile(dir, QStringLiteral("held.mpcx"), records[1]);
    if (command == QLatin1String("restore"))
        args << writeFile(dir, QStringLiteral("held.backup"), startA);
    const Ran ran = runCli(args);
    if (otherTmp)
        qputenv("TMPDIR", tmp);
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("held by"), ran.err.constData());
    QCOMPARE(a.sim.transactions().size(), 0);
    QCOMPARE(a.sim.eeprom(), startA);
    elsewhere.releaseHold(HoldKind::Fixture, fixtureKey(fixture));
}

QTEST_GUILESS_MAIN(TestRecordMoves)
#include "tst_recordmoves.moc"
