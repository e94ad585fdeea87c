// vorla-mpc station as a program: the serials it reads from standard input,
// its name on the store and in its results, and what it says on standard
// error, against a simulated unit that the test puts into the fixture and
// takes out again.

#include "harness/clirunner.h"
#include "harness/pgserver.h"
#include "kamosimulator.h"
#include "productname.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "station.h"
#include "stationview.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>

using Family = KamoSimulator::Family;

namespace
{

constexpr int UnitTimeoutMs = 15000;

// A store of count distinct XG records at url (SQLite in a temporary folder
// unless a URL is given).
bool fillStore(const QString &url, int count)
{
    RecordStore store;
    if (!store.open(url, OpenMode::Create).ok())
        return false;
    QVector<ImportItem> items;
    for (int n = 1; n <= count; ++n) {
        QByteArray record = makeSampleRecord(InterfaceXg, "VRL-XG1");
        record[13] = char(n);
        items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), record};
    }
    return store.importRecords(items, ImportOptions()).ok();
}

// The fixture: one port where units appear (a blank XG unit) and disappear.
struct Fixture {
    Fixture()
    {
        sim.start();
        port = sim.port();
        sim.stop();
    }
    bool insert()
    {
        sim.resetDevice(Family::Xg, true);
        return sim.start(QHostAddress::LocalHost, port);
    }
    void remove() { sim.stop(); }
    KamoSimulator sim;
    quint16 port = 0;
};

// vorla-mpc station running, its standard input a pipe the test writes (or
// a file), its JSON lines and standard error collected as they come.
struct StationProcess {
    StationProcess(const QString &store, quint16 port, const QStringList &more,
                   const QString &input = QString())
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            out += process.readAllStandardOutput();
            for (int end = out.indexOf('\n'); end >= 0; end = out.indexOf('\n')) {
                results << jsonLines(out.left(end)).value(0);
                out.remove(0, end + 1);
            }
        });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
        if (!input.isEmpty())
            process.setStandardInputFile(input);
        process.start(cliProgram(), QStringList{"station", "--yes", "-a", "127.0.0.1", "-p",
                                                QString::number(port), "--store", store, "--json",
                                                "--poll-ms", "20", "--timeout", "500"} +
                                        more);
    }
    ~StationProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool waitForResults(int count)
    {
        return waitFor([&] { return results.size() >= count; }, UnitTimeoutMs);
    }
    bool waitForError(const QByteArray &text)
    {
        return waitFor([&] { return err.contains(text); }, UnitTimeoutMs);
    }
    bool waitForEnd()
    {
        return waitFor([&] { return process.state() == QProcess::NotRunning; }, UnitTimeoutMs);
    }
    QProcess process;
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> results;
};

QVector<EventRow> eventsOf(const QString &url, const QStringList &kinds = QStringList())
{
    RecordStore store;
    if (!store.open(url).ok())
        return {};
    EventFilter filter;
    filter.kinds = kinds;
    return store.events(filter).rows;
}

} // namespace

class tst_CliStation : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void serialOfAnyLength_data();
    void serialOfAnyLength();
    void stationName_data();
    void stationName();
    void emptyStationName_data();
    void emptyStationName();
    void serialWithdrawn();
    void serialsTypedAtOnce_data();
    void serialsTypedAtOnce();
    void serialWaitEnds_data();
    void serialWaitEnds();
    void storeOutage();
    void stopSummary_data();
    void stopSummary();

private:
    QTemporaryDir dir;
    QString url;
    int stores = 0;
};

void tst_CliStation::init()
{
    QVERIFY(dir.isValid());
    url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("store%1.sqlite").arg(++stores));
}

void tst_CliStation::serialOfAnyLength_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("at the limit") << Production::MaxSerialLength;
    QTest::newRow("one over the limit") << Production::MaxSerialLength + 1;
    QTest::newRow("303 characters") << 303;
    QTest::newRow("longer than one read") << 10000;
}

// A serial line is read whole, whatever its length: one over the limit is
// refused whole with the loop's reason and asked again, and no part of it
// becomes the next unit's serial.
void tst_CliStation::serialOfAnyLength()
{
    QFETCH(int, length);
    QVERIFY(fillStore(url, 2));
    Fixture fixture;
    QString serial;
    for (int i = 0; i < length; ++i)
        serial += QChar('0' + i % 10);
    const QString input = writeFile(dir, QStringLiteral("serials%1.txt").arg(stores),
                                    serial.toLatin1() + "\nSN-0001\nSN-0002\n");
    const bool taken = length <= Production::MaxSerialLength;
    StationProcess station(url, fixture.port, {"--unit-prompt"}, input);
    QVERIFY(station.process.waitForStarted());
    for (int unit = 1; unit <= 2; ++unit) {
        QVERIFY(fixture.insert());
        QVERIFY2(station.waitForResults(unit), station.err.constData());
        fixture.remove();
        QTest::qWait(300); // out for many polls: the station sees it gone
    }
    QVERIFY(station.waitForEnd());
    QCOMPARE(station.process.exitCode(), 3); // no record left
    const QStringList expected =
        taken ? QStringList{serial, "SN-0001"} : QStringList{"SN-0001", "SN-0002"};
    QStringList units;
    for (const QJsonObject &result : station.results) {
        units << result.value("unit").toString();
        QCOMPARE(result.value("result").toString(), QStringLiteral("done"));
    }
    QCOMPARE(units, expected);

    const QVector<EventRow> refused = eventsOf(url, {Production::SerialRefusedKind});
    QCOMPARE(refused.size(), taken ? 0 : 1);
    if (!taken) {
        QCOMPARE(refused.first().unit, serial);
        QVERIFY(!refused.first().reason.isEmpty());
        // Told on standard error in the loop's words.
        QVERIFY2(station.err.contains(refused.first().reason.toUtf8()), station.err.constData());
    }
}

void tst_CliStation::stationName_data()
{
    QTest::addColumn<QStringList>("option");
    QTest::addColumn<QString>("name"); // empty: the fixture's default
    QTest::newRow("--station") << QStringList{"--station", " bench 4 "} << "bench 4";
    QTest::newRow("default") << QStringList() << QString();
}

// The station's name and the process's run are in every result and on every
// event the station makes in the store; two runs are two run ids.
void tst_CliStation::stationName()
{
    QFETCH(QStringList, option);
    QFETCH(QString, name);
    QVERIFY(fillStore(url, 2));
    Fixture fixture;
    if (name.isEmpty())
        name = Production::defaultStationName("127.0.0.1", fixture.port);
    QSet<QString> runs;
    for (int round = 0; round < 2; ++round) {
        QVERIFY(fixture.insert());
        const Ran ran = runCli(QStringList{"station", "--yes", "-a", "127.0.0.1", "-p",
                                           QString::number(fixture.port), "--store", url, "--json",
                                           "--once", "--poll-ms", "20", "--warn-below", "0"} +
                               option);
        fixture.remove();
        QCOMPARE(ran.code, 0);
        const QJsonObject result = resultOf(ran);
        QCOMPARE(result.value("station").toString(), name);
        const QString run = result.value("run").toString();
        QVERIFY(!run.isEmpty());
        runs << run;
        int ofRun = 0;
        QStringList kinds;
        for (const EventRow &event : eventsOf(url)) {
            if (event.runId != run)
                continue;
            ++ofRun;
            kinds << event.kind;
            QCOMPARE(event.station, name);
        }
        QVERIFY2(kinds.contains(Production::StationStartKind), qPrintable(kinds.join(' ')));
        QVERIFY2(kinds.contains("attempt"), qPrintable(kinds.join(' ')));
        QVERIFY(ofRun >= 3);
    }
    QCOMPARE(runs.size(), 2);
}

void tst_CliStation::emptyStationName_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("empty") << QString();
    QTest::newRow("blank") << QString("  ");
}

void tst_CliStation::emptyStationName()
{
    QFETCH(QString, value);
    const Ran ran = runCli({"station", "--yes", "-a", "127.0.0.1", "--station", value});
    QCOMPARE(ran.code, 2);
    QVERIFY2(ran.err.contains("--station needs a name"), ran.err.constData());
}

// A unit taken out while its serial is asked: the question is withdrawn with
// a line on standard error, nothing is recorded for it, and what was typed
// for it is dropped rather than prefixed to the next unit's serial.
void tst_CliStation::serialWithdrawn()
{
    QVERIFY(fillStore(url, 2));
    Fixture fixture;
    StationProcess station(url, fixture.port, {"--unit-prompt", "--once"});
    QVERIFY(station.process.waitForStarted());
    QVERIFY(fixture.insert());
    // Once the unit answered a poll, its serial is asked.
    QVERIFY(waitFor([&] { return fixture.sim.transactionCount() > 0; }, UnitTimeoutMs));
    station.process.write("SN-HALF");
    QVERIFY(station.process.waitForBytesWritten());
    fixture.remove();
    QVERIFY2(station.waitForError("vorla-mpc: unit removed; serial not taken\n"),
             station.err.constData());
    QCOMPARE(station.results.size(), 0);

    QVERIFY(fixture.insert());
    station.process.write("SN-0002\n");
    QVERIFY2(station.waitForResults(1), station.err.constData());
    QVERIFY(station.waitForEnd());
    QCOMPARE(station.process.exitCode(), 0);
    QCOMPARE(station.results.first().value("unit").toString(), QStringLiteral("SN-0002"));
    QCOMPARE(station.err.count("unit removed; serial not taken"), 1);
    RecordStore store;
    QVERIFY(store.open(url).ok());
    const ReportResult rows = store.report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.first().unit, QStringLiteral("SN-0002"));
    QVERIFY(store.unitHistory(QStringLiteral("SN-HALF")).rows.isEmpty());
    QVERIFY(store.unitHistory(QStringLiteral("SN-HALFSN-0002")).rows.isEmpty());
}

void tst_CliStation::serialsTypedAtOnce_data()
{
    QTest::addColumn<QByteArray>("typed");  // into the pipe before the first unit's result
    QTest::addColumn<QStringList>("units"); // the two units' serials, as recorded
    // The second line is this unit's serial again: a double scan, not the
    // next unit's answer.
    QTest::newRow("scanned twice")
        << QByteArray("SN-0001\nSN-0001\n") << QStringList{"SN-0001", "SN-0002"};
    QTest::newRow("scanned three times")
        << QByteArray("SN-0001\n SN-0001\nSN-0001\n") << QStringList{"SN-0001", "SN-0002"};
    // Another serial after it waits for the next unit's question.
    QTest::newRow("the next unit's ahead")
        << QByteArray("SN-0001\nSN-0002\n") << QStringList{"SN-0001", "SN-0002"};
}

// Lines typed into a pipe together: a repeat of the serial taken is dropped,
// so that every later unit is still recorded under its own serial.
void tst_CliStation::serialsTypedAtOnce()
{
    QFETCH(QByteArray, typed);
    QFETCH(QStringList, units);
    QVERIFY(fillStore(url, 2));
    Fixture fixture;
    StationProcess station(url, fixture.port, {"--unit-prompt"});
    QVERIFY(station.process.waitForStarted());
    station.process.write(typed);
    QVERIFY(station.process.waitForBytesWritten());
    QVERIFY(fixture.insert());
    QVERIFY2(station.waitForResults(1), station.err.constData());
    fixture.remove();
    QTest::qWait(300); // out for many polls: the station sees it gone
    QVERIFY(fixture.insert());
    if (!typed.contains("SN-0002"))
        station.process.write("SN-0002\n");
    QVERIFY2(station.waitForResults(2), station.err.constData());
    fixture.remove();
    QVERIFY(station.waitForEnd());
    QStringList recorded;
    for (const QJsonObject &result : station.results) {
        recorded << result.value("unit").toString();
        QCOMPARE(result.value("result").toString(), QStringLiteral("done"));
    }
    QCOMPARE(recorded, units);
}

void tst_CliStation::serialWaitEnds_data()
{
    QTest::addColumn<bool>("bySignal"); // else the input ends
    QTest::newRow("a stop signal") << true;
    QTest::newRow("end of input") << false;
}

// While a serial is waited for, a stop signal or the end of standard input
// ends the station with no result: the unit is untouched, its record left.
void tst_CliStation::serialWaitEnds()
{
    QFETCH(bool, bySignal);
    QVERIFY(fillStore(url, 1));
    Fixture fixture;
    StationProcess station(url, fixture.port, {"--unit-prompt", "--serial-pattern", "SN-[0-9]{4}"});
    QVERIFY(station.process.waitForStarted());
    QVERIFY(fixture.insert());
    // A refused serial: the question is open and asked again.
    station.process.write("SN-1\n");
    QVERIFY2(station.waitForError("SN-1 does not match"), station.err.constData());
    if (bySignal)
        ::kill(pid_t(station.process.processId()), SIGINT);
    else
        station.process.closeWriteChannel();
    QVERIFY(station.waitForEnd());
    QCOMPARE(station.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.process.exitCode(), 0);
    QCOMPARE(station.results.size(), 0);
    QCOMPARE(fixture.sim.eeprom(), KamoSimulator::initialEeprom(Family::Xg, true));
    RecordStore store;
    QVERIFY(store.open(url).ok());
    QCOMPARE(store.status().available.value("xg"), 1);
}

// The store goes away while the station waits: one line on standard error
// however long the outage lasts, no unit written meanwhile, and the unit
// waiting in the fixture is written once the store is back.
void tst_CliStation::storeOutage()
{
    PgServer pg;
    QString error;
    url = pg.createDatabase(QStringLiteral("outage"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    QVERIFY(fillStore(url, 2));
    Fixture fixture;
    StationProcess station(url, fixture.port, {"--once"}, QProcess::nullDevice());
    QVERIFY(station.process.waitForStarted());
    QVERIFY2(station.waitForError("XG"), station.err.constData()); // its start: the pool told
    QVERIFY2(pg.stop(true), qPrintable(pg.error()));
    QVERIFY(fixture.insert());
    QVERIFY2(station.waitForError("vorla-mpc: store unreachable, waiting\n"),
             station.err.constData());
    // Well into the outage (many polls of 20 ms): still the one line,
    // nothing written.
    QTest::qWait(1500);
    QCOMPARE(fixture.sim.eeprom(), KamoSimulator::initialEeprom(Family::Xg, true));
    QCOMPARE(station.results.size(), 0);

    QVERIFY2(pg.startAgain(), qPrintable(pg.error()));
    QVERIFY2(station.waitForResults(1), station.err.constData());
    QVERIFY(station.waitForEnd());
    QCOMPARE(station.results.first().value("result").toString(), QStringLiteral("done"));
    QCOMPARE(station.err.count("store unreachable, waiting"), 1);
}

void tst_CliStation::stopSummary_data()
{
    // pool: the records in the store (xg or gigabit), units: how many are put
    // in and taken out before the signal; the exit code and the closing line.
    QTest::addColumn<QString>("pool");
    QTest::addColumn<int>("units");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("summary");
    QTest::newRow("no unit") << "xg" << 0 << int(SIGTERM) << 0
                             << "0 units: 0 done, 0 failed, 0 skipped; stopped by SIGTERM\n";
    QTest::newRow("the last unit passed")
        << "xg" << 1 << int(SIGINT) << 0
        << "1 unit: 1 done, 0 failed, 0 skipped; stopped by SIGINT\n";
    // An XG unit where the pool holds gigabit records only: it fails (exit 3)
    // and the station goes on.
    QTest::newRow("the last unit failed")
        << "gigabit" << 1 << int(SIGINT) << 3
        << "1 unit: 0 done, 1 failed, 0 skipped; stopped by SIGINT\n";
}

// A station stopped between units ends with its summary and the exit code
// of its last unit, without a terminal as on one.
void tst_CliStation::stopSummary()
{
    QFETCH(QString, pool);
    QFETCH(int, units);
    QFETCH(int, signal);
    QFETCH(int, code);
    QFETCH(QString, summary);
    if (pool == "xg") {
        QVERIFY(fillStore(url, 2));
    } else {
        RecordStore store;
        QVERIFY(store.open(url, OpenMode::Create).ok());
        const QByteArray record = makeSampleRecord(InterfaceGigabit, "VRL-GB1", 1);
        QVERIFY(store.importRecords({ImportItem{"gb.mpc", record}}, ImportOptions()).ok());
    }
    Fixture fixture;
    QProcess station;
    station.start(cliProgram(),
                  {"station", "--yes", "-a", "127.0.0.1", "-p", QString::number(fixture.port),
                   "--store", url, "--poll-ms", "20", "--timeout", "500"});
    QVERIFY(station.waitForStarted());
    QByteArray out;
    QByteArray err;
    const auto read = [&] {
        out += station.readAllStandardOutput();
        err += station.readAllStandardError();
    };
    QVERIFY2(waitFor([&] {
                 read();
                 return err.contains("left");
             }),
             err.constData());
    for (int unit = 1; unit <= units; ++unit) {
        QVERIFY(fixture.insert());
        QVERIFY2(waitFor(
                     [&] {
                         read();
                         return out.contains(": PASS") || err.contains(": FAIL");
                     },
                     UnitTimeoutMs),
                 err.constData());
        fixture.remove();
    }
    QTest::qWait(300); // out for many polls: the station waits for the next unit
    ::kill(pid_t(station.processId()), signal);
    QVERIFY(waitFor([&] {
        read();
        return station.state() == QProcess::NotRunning;
    }));
    read();
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), code);
    QVERIFY2(out.endsWith(summary.toUtf8()), out.constData());
}

QTEST_GUILESS_MAIN(tst_CliStation)
#include "tst_clistation.moc"
