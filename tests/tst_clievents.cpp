// vorla-mpc pool events, on SQLite and on a private PostgreSQL server: the
// store's events in order as JSON Lines, resumed after an id, and followed
// as a write adds them, also across a restart of the database.

#include "harness/clirunner.h"
#include "harness/pgserver.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using Family = KamoSimulator::Family;

namespace
{

// Four bytes at offset 14 are replaced with 1000 + number, so each imported file differs. For
// example, number 10 writes "1010".
QByteArray xgRecord(int number)
{
    QByteArray record = makeSampleRecord(2, "VRL-XG1");
    record.replace(14, 4, QByteArray::number(1000 + number));
    return record;
}

QList<qint64> idsOf(const QList<QJsonObject> &lines)
{
    QList<qint64> ids;
    for (const QJsonObject &line : lines)
        ids << qint64(line.value("id").toDouble());
    return ids;
}

// pool events --follow as a separate program, its output read as it comes.
struct Follower {
    explicit Follower(const QStringList &args)
    {
        // The slot is connected before start, so no output can arrive unread.
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        process.start(cliProgram(), QStringList{"pool", "events", "--follow"} + args);
    }
    ~Follower()
    {
        // A follower still running when a test fails is killed, so it does not outlive the test.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The whole lines so far.
    QList<QJsonObject> lines() const { return jsonLines(out.left(out.lastIndexOf('\n') + 1)); }
    bool waitForLines(int count)
    {
        // This waits, through waitFor with 20000, until at least count complete lines have
        // arrived. A partial last line is not counted.
        return waitFor([&] { return lines().size() >= count; }, 20000);
    }
    QProcess process;
    // Every byte read from the follower builds up here, including an unfinished last line.
    QByteArray out;
};

} // namespace

class TestCliEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void afterAnId_data() { backendRows(); }
    void afterAnId();
    void followsAWrite_data() { backendRows(); }
    void followsAWrite();
    void followsAcrossARestart();

private:
    void backendRows();
    QString newStore();
    bool importRecords(const QString &store, int first, int count);

    QTemporaryDir dir;
    // One server serves every test, and each test makes its own store on it.
    std::unique_ptr<PgServer> pg;
    // This counter gives each new store a unique name and a unique prefix for its imported file
    // names.
    int stores = 0;
};

void TestCliEvents::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
}

void TestCliEvents::backendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

QString TestCliEvents::newStore()
{
    // Tests without data rows, such as followsAcrossARestart, have no data tag and so use
    // PostgreSQL.
    const QString backend =
        QTest::currentDataTag() ? QString(QTest::currentDataTag()) : QStringLiteral("postgresql");
    return newTestStoreUrl(backend, *pg, dir, QStringLiteral("events%1").arg(++stores));
}

bool TestCliEvents::importRecords(const QString &store, int first, int count)
{
    QStringList files;
    for (int i = first; i < first + count; ++i)
        files << writeFile(dir, QStringLiteral("e%1-%2.mpcx").arg(stores).arg(i), xgRecord(i));
    const Ran ran = runCli(QStringList{"pool", "import", "--store", store} + files);
    // Stderr is logged, and the false return fails the caller's QVERIFY.
    if (ran.code != 0)
        qWarning("import failed: %s", ran.err.constData());
    return ran.code == 0;
}

void TestCliEvents::afterAnId()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    QVERIFY(importRecords(store, 0, 3));
    Ran ran = runCli({"pool", "events", "--store", store});
    QCOMPARE(ran.code, 0);
    const QList<QJsonObject> all = jsonLines(ran.out);
    QCOMPARE(all.size(), 3);
    const QList<qint64> ids = idsOf(all);
    // Ids must rise strictly in the order the events are printed.
    QVERIFY2(ids.at(0) < ids.at(1) && ids.at(1) < ids.at(2), ran.out);
    for (const QJsonObject &line : all) {
        QCOMPARE(line.value("kind").toString(), QString("import"));
        QCOMPARE(line.value("to").toString(), QString("available"));
    }

    // Resumed after the first line's id: the other two, the same lines.
    ran = runCli(
        {"pool", "events", "--json", "--after", QString::number(ids.at(0)), "--store", store});
    QCOMPARE(ran.code, 0);
    // This run adds --json and the first did not, yet the lines must be identical.
    QCOMPARE(jsonLines(ran.out), all.mid(1));
    // Asking for events after the last id gives exit 0 with empty output.
    ran = runCli({"pool", "events", "--after", QString::number(ids.at(2)), "--store", store});
    QCOMPARE(ran.code, 0);
    QCOMPARE(ran.out, QByteArray());

    // Mistakes are usage errors.
    QCOMPARE(runCli({"pool", "events", "--after", "-1", "--store", store}).code, 2);
    QCOMPARE(runCli({"pool", "events", "--after", "x", "--store", store}).code, 2);
    QCOMPARE(runCli({"pool", "events", "extra", "--store", store}).code, 2);
    QCOMPARE(runCli({"pool", "status", "--after", "0", "--store", store}).code, 2);
    QCOMPARE(runCli({"pool", "report", "--follow", "--store", store}).code, 2);
}

// A follower prints a write's events as they are added, ends between two
// lines on SIGTERM with exit 0, and another one resumes after its last id.
void TestCliEvents::followsAWrite()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    QVERIFY(importRecords(store, 0, 2));
    Follower follower({"--store", store});
    // The two imports made before the follower started must be printed first.
    QVERIFY2(follower.waitForLines(2), follower.out);

    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const Ran wrote =
        runCli(QStringList{"write", "--yes", "--json", "--store", store} + cliTarget(sim.port()));
    QCOMPARE(wrote.code, 0);
    const QString sha = resultOf(wrote).value("sha256").toString();
    // The wait ends once the follower has printed a "result" event to "installed" whose sha256
    // matches the one the write reported.
    QVERIFY(waitFor(
        [&] {
            for (const QJsonObject &line : follower.lines())
                if (line.value("kind") == "result" && line.value("to") == "installed")
                    return line.value("sha256").toString() == sha;
            return false;
        },
        20000));

    ::kill(pid_t(follower.process.processId()), SIGTERM);
    // Output still buffered when the process ends is read afterwards, because the slot may not
    // have run for it.
    QVERIFY(follower.process.waitForFinished(10000));
    follower.out += follower.process.readAllStandardOutput();
    QCOMPARE(follower.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(follower.process.exitCode(), 0);
    // A trailing newline shows that the follower stopped between lines, not in the middle of one.
    QVERIFY2(follower.out.endsWith('\n'), follower.out);
    const QList<QJsonObject> seen = follower.lines();
    const Ran all = runCli({"pool", "events", "--store", store});
    // The followed lines must equal a full listing: nothing missed and nothing doubled.
    QCOMPARE(seen, jsonLines(all.out));

    // One import is made after the follower ended, so resuming after its last id must give exactly
    // that import.
    QVERIFY(importRecords(store, 10, 1));
    const Ran resumed = runCli(
        {"pool", "events", "--store", store, "--after", QString::number(idsOf(seen).last())});
    QCOMPARE(resumed.code, 0);
    const QList<QJsonObject> rest = jsonLines(resumed.out);
    QCOMPARE(rest.size(), 1);
    QCOMPARE(rest.first().value("kind").toString(), QString("import"));
}

// The database stops under a follower and starts again: it waits, then
// prints what was added after, with nothing lost or printed twice.
void TestCliEvents::followsAcrossARestart()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    QVERIFY(importRecords(store, 0, 1));
    Follower follower({"--store", store});
    QVERIFY2(follower.waitForLines(1), follower.out);
    // The database stops and starts again while the follower is running. The two new imports
    // happen only after the restart.
    QVERIFY2(pg->stop(true), qPrintable(pg->error()));
    QVERIFY2(pg->startAgain(), qPrintable(pg->error()));
    QVERIFY(importRecords(store, 1, 2));
    // Three lines means the one event from before the restart plus the two added after it.
    QVERIFY2(follower.waitForLines(3), follower.out);
    const QList<qint64> ids = idsOf(follower.lines());
    QCOMPARE(ids.size(), 3);
    QVERIFY2(ids.at(0) < ids.at(1) && ids.at(1) < ids.at(2), follower.out);
    // The follower is still running, so losing the database did not end it.
    QCOMPARE(follower.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestCliEvents)
#include "tst_clievents.moc"
