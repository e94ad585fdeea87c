// Every way a unit can end early, through every front end that takes a unit
// to its result: write FILE, write from the pool, a batch row and a station
// unit. Whatever the front end, a unit that ends the same way ends with the
// same exit code, result word, store state and device state; and nothing
// stays claimed. Then the cases where a front end must refuse a unit, or
// must not refuse it.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "harness/pgserver.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// Runs the command-line program as a child process against KamoSimulator devices and a SQLite or
// PostgreSQL store, then checks the unit's result line, the exit code, the store counts and the
// device memory. earlyEnds is a table of injected faults; runEarlyEnd arms each one, shifted past
// the reads a front end makes before the job, and runs one unit through one front end via Bench.
// While the unit waits on a delayed reply, the Watch observer lets the test act, and the outcome
// is compared with the row. Bench owns a temporary directory holding the SQLite store, record
// files, manifests and stdin files, and wraps the pool commands used to import, count, list and
// age claims. The other slots build a store or device state through earlier runs or direct SQL,
// then check that a front end refuses or goes ahead. Records is both the default import count and
// the total that expectedStates spreads over the states.
constexpr int Records = 3; // in every fresh store

// Bench::args turns each front end into its own command line.
enum class FrontEnd { WriteFile, WritePool, BatchRow, Station };

// These names label QTest rows, such as station/interrupted.
const char *frontEndName(FrontEnd fe)
{
    switch (fe) {
    case FrontEnd::WriteFile:
        return "writeFile";
    case FrontEnd::WritePool:
        return "writePool";
    case FrontEnd::BatchRow:
        return "batchRow";
    case FrontEnd::Station:
        return "station";
    }
    return "";
}

// The order of the rows in each data function built from this list.
const QList<FrontEnd> allFrontEnds{FrontEnd::WriteFile, FrontEnd::WritePool, FrontEnd::BatchRow,
                                   FrontEnd::Station};

// Distinct XG records of one product: the bytes after both product fields
// carry the number.
QByteArray xgRecord(int number)
{
    QByteArray record = makeSampleRecord(2, "VRL-XG1");
    record.replace(14, 4, QByteArray::number(1000 + number));
    return record;
}

QString sha256(const QByteArray &bytes)
{
    // Lower-case hex, the form compared with a result line's sha256 and with what pool status
    // lists as claimed.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// What the simulator does to the unit's traffic, and what the test does while
// the unit waits for a delayed reply.
enum class Arm { AtOnce, AfterRecordWrite }; // when the fault is set
// FailStore: the SQLite file is renamed away, or the PostgreSQL backends are ended.
enum class During { Nothing, Interrupt, FailStore, Release };
// Unchanged compares with the memory taken before the run; Any checks nothing; Incomplete requires
// the record area to hold none of the imported records; RecordInPlace requires one of them there.
enum class Eeprom { Unchanged, Any, Incomplete, RecordInPlace };

// The fields up to replyWaitMs set up the fault and the run; the fields after it are compared in
// runEarlyEnd.
struct EarlyEnd {
    const char *name;
    quint32 address;
    FaultKind kind;
    int value;
    Op op;
    int times;
    // readsBeforeJob is added to this skip, so the fault lands in the job and not in a front end's
    // earlier read.
    int skip;
    int stationPollReads; // reads of the address the station's presence poll makes first
    Arm arm;
    During during;
    // Passed as --timeout in ms; the delayed rows set 3000 against a 1500 ms delay so that the
    // reply can still arrive.
    int replyWaitMs;
    // Expected: exitCode -1 is "anything but 0"; an empty result is "anything but done";
    // an empty state is not checked; bytes -1 not checked, 0 none, 1 some.
    int exitCode;
    QString result;
    QString state;
    int bytes;
    // Compared both with the line's write_enable_left_on and with the simulator's own write enable
    // state.
    bool leftOn;
    Eeprom eeprom;
    // A substring the line's error must contain; empty checks nothing.
    QString errorPart;
};

// Reads of the fault's address that a front end makes before the unit's job
// starts: the station's presence poll reads the type tag; a batch reads each
// pool row's type tag and EEPROM to count the records it reserves.
int readsBeforeJob(FrontEnd fe, const EarlyEnd &e)
{
    // Writes are never shifted, since no front end writes before the job.
    if (e.op != Op::Read)
        return 0;
    if (fe == FrontEnd::Station)
        return e.stationPollReads;
    // A batch reads the type tag and the EEPROM once each to count its pool; a read of any other
    // address is not shifted.
    if (fe == FrontEnd::BatchRow && (e.address == TypeTagAddress || e.address == EepromBase))
        return 1;
    return 0;
}

// Columns: name; the fault (address, kind, value, op, times, skip, the
// station's poll reads to pass, when it is set, what the test does meanwhile,
// the reply wait); then what is expected (exit code, result word, record
// state, bytes written, write enable left on, EEPROM, part of the error).
const QList<EarlyEnd> &earlyEnds()
{
    // The Delay rows are the ones that act mid-run: the reply is held long enough for the test to
    // interrupt, fail the store or release the claim. Exit codes are unit codes; batchCodeFor maps
    // them to a batch's process code.
    static const QList<EarlyEnd> ends{
        {"type-tag read lost", TypeTagAddress, FaultKind::NoReply, 0, Op::Read, 1, 0, 1,
         Arm::AtOnce, During::Nothing, 300, 4, "unreachable", "available", 0, false,
         Eeprom::Unchanged, ""},
        {"eeprom read lost", EepromBase, FaultKind::NoReply, 0, Op::Read, 1, 0, 0, Arm::AtOnce,
         During::Nothing, 300, 4, "unreachable", "available", 0, false, Eeprom::Unchanged, ""},
        {"ram read lost once", RamSettings, FaultKind::NoReply, 0, Op::Read, 1, 0, 0, Arm::AtOnce,
         During::Nothing, 300, 4, "unreachable", "available", 0, false, Eeprom::Unchanged, ""},
        {"enable refused", EepromWriteEnable, FaultKind::WrongCommand, 0, Op::Write, 1, 0, 0,
         Arm::AtOnce, During::Nothing, 300, 6, "refused", "available", 0, false, Eeprom::Unchanged,
         ""},
        {"eeprom write lost", EepromBase, FaultKind::NoReply, 0, Op::Write, 1, 0, 0, Arm::AtOnce,
         During::Nothing, 300, 6, "refused", "uncertain", 0, false, Eeprom::Any, ""},
        {"write not stored", EepromBase, FaultKind::Unstored, 0, Op::Write, 1, 0, 0, Arm::AtOnce,
         During::Nothing, 300, 7, "verify-failed", "uncertain", 1, false, Eeprom::Incomplete, ""},
        {"verify read lost", EepromBase, FaultKind::NoReply, 0, Op::Read, 1, 0, 0,
         Arm::AfterRecordWrite, During::Nothing, 300, 7, "verify-failed", "uncertain", 1, false,
         Eeprom::RecordInPlace, ""},
        // Every disable is refused: the unit is left with write enable on.
        {"disable refused", EepromWriteEnable, FaultKind::WrongCommand, 0, Op::Write, -1, 1, 0,
         Arm::AtOnce, During::Nothing, 300, 6, "refused", "uncertain", 1, true,
         Eeprom::RecordInPlace, ""},
        {"interrupted", EepromBase, FaultKind::Delay, 1500, Op::Write, 1, 0, 0, Arm::AtOnce,
         During::Interrupt, 3000, 130, "interrupted", "uncertain", -1, false, Eeprom::Any, ""},
        {"store fails", EepromBase, FaultKind::Delay, 1500, Op::Read, 1, 0, 0,
         Arm::AfterRecordWrite, During::FailStore, 3000, -1, "", "", -1, false,
         Eeprom::RecordInPlace, ""},
        {"released meanwhile", EepromBase, FaultKind::Delay, 1500, Op::Write, 1, 0, 0, Arm::AtOnce,
         During::Release, 3000, 3, "", "available", -1, false, Eeprom::RecordInPlace,
         "released while this unit was written"},
        {"all well", EepromBase, FaultKind::None, 0, Op::Any, 0, 0, 0, Arm::AtOnce, During::Nothing,
         300, 0, "done", "installed", 1, false, Eeprom::RecordInPlace, ""},
    };
    return ends;
}

// A name missing from the table stops the whole test run with qFatal, not just one row.
const EarlyEnd &earlyEndNamed(const QString &name)
{
    for (const EarlyEnd &e : earlyEnds())
        if (name == QLatin1String(e.name))
            return e;
    qFatal("no early end %s", qPrintable(name));
}

// Where the observer arms a fault, signals the process and tells the test that
// the delayed reply is pending; it runs on the simulator's thread.
struct Watch {
    // Set by the first delayed transaction; Bench::run waits on it before calling during.
    std::atomic<bool> delayed{false};
    // Stored by Bench::run once the child starts; while it is 0 no signal is sent.
    std::atomic<qint64> pid{0};
    // The signal to send at the delay; 0 sends none.
    std::atomic<int> signalOnDelay{0};
    // Makes sure the after-write fault is injected once, at the first EEPROM write.
    std::atomic<bool> armed{false};
};

void watch(KamoSimulator &sim, Watch &w, const EarlyEnd *armAfterWrite)
{
    // The observer keeps sim and w by reference, so every caller clears it with
    // setObserver(nullptr) before either goes out of scope.
    sim.setObserver([&sim, &w, armAfterWrite](const KamoSimulator::Transaction &t) {
        // Arming at the first write to EepromBase puts an after-write fault onto traffic that
        // comes after the record starts going in, such as the verify read.
        if (armAfterWrite && t.isWrite && t.address == EepromBase && !w.armed.exchange(true))
            sim.injectAt(armAfterWrite->address, {armAfterWrite->kind, armAfterWrite->value},
                         armAfterWrite->op, armAfterWrite->times, armAfterWrite->skip);
        // exchange makes only the first delayed transaction count, so at most one signal goes out
        // per Watch.
        if (t.fault.kind == FaultKind::Delay && !w.delayed.exchange(true)) {
            const qint64 pid = w.pid.load();
            if (w.signalOnDelay != 0 && pid > 0)
                ::kill(pid_t(pid), w.signalOnDelay);
        }
    });
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    // Polls every 10 ms and returns false once the timeout passes; the default waits up to 10 s.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// One unit through one front end.
struct Job {
    FrontEnd fe = FrontEnd::WritePool;
    QString store;
    // The simulator's port, set before each run.
    quint16 port = 0;
    QString file;   // writeFile's record (and a batch row's, where set)
    QString serial; // --unit, the manifest's unit column, or the station's scanned serial
    QStringList extra;
    // Passed to the program as --timeout, in ms.
    int replyWaitMs = 300;
};

struct Ended {
    // Stays -1 when the process never started or was still running after 60 s; becomes -2 when it
    // did not exit normally, such as when killed by a signal.
    int code = -1;
    // Empty when no result line was printed; runEarlyEnd fails on that before any other check.
    QJsonObject line; // the unit's result line
    QByteArray out;
    QByteArray err;
    // For a failure message: what it printed on stderr and its result line.
    QString what() const
    {
        return QString::fromUtf8(err.trimmed() + " | " +
                                 QJsonDocument(line).toJson(QJsonDocument::Compact));
    }
};

// Who works the line in every front end's process (by the environment).
const char LineOperator[] = "op-line-3";

// Each Bench owns its own temporary directory, deleted with it, so every slot starts from a fresh
// store unless it passes a store URL.
class Bench
{
public:
    explicit Bench(const QString &storeUrl = QString()) : store(storeUrl)
    {
        if (store.isEmpty())
            store = "sqlite:" + dir.filePath("store.sqlite");
    }

    // Meaningful only for a sqlite: store; expireClaims and the slots that edit the store with SQL
    // call it on the default Bench.
    QString sqlitePath() const { return store.mid(int(strlen("sqlite:"))); }

    // Imports xgRecord(first) and on; returns false when the store refused.
    bool import(int count = Records, int first = 0)
    {
        // The files are numbered first to first + count - 1, so import(1) brings in xgRecord(0)
        // alone.
        QStringList files;
        for (int i = first; i < first + count; ++i)
            files << recordFile(i);
        const Ran ran = runCli(QStringList{"pool", "import", "--store", store} + files);
        if (ran.code != 0)
            qWarning("import failed: %s", ran.err.constData());
        return ran.code == 0;
    }

    QString recordFile(int number)
    {
        // The returned name is what goes on the command line as the record file.
        return writeFile(dir, QStringLiteral("r%1.mpcx").arg(number), xgRecord(number));
    }

    QStringList args(const Job &job)
    {
        // Batch does not use this, because its address and port come from the manifest.
        const QStringList target{"-a",        "127.0.0.1",
                                 "-p",        QString::number(job.port),
                                 "--timeout", QString::number(job.replyWaitMs)};
        const QStringList common = QStringList{"--yes", "--json", "--store", job.store} + target;
        switch (job.fe) {
        case FrontEnd::WriteFile:
        case FrontEnd::WritePool: {
            // Both write front ends run write; only WriteFile adds a record file, so WritePool
            // takes its record from the pool.
            QStringList a = QStringList{"write"} + common + job.extra;
            if (!job.serial.isEmpty())
                a << "--unit" << job.serial;
            if (job.fe == FrontEnd::WriteFile)
                a << job.file;
            return a;
        }
        case FrontEnd::BatchRow: {
            // One manifest row; an empty file or serial leaves that field empty, so the batch
            // takes a pool record or names no unit. The counter gives each manifest a fresh name.
            const QString manifest =
                writeFile(dir, QStringLiteral("manifest%1.csv").arg(++manifests),
                          QStringLiteral("address,port,file,unit\n127.0.0.1,%1,%2,%3\n")
                              .arg(job.port)
                              .arg(job.file, job.serial)
                              .toUtf8());
            return QStringList{"batch",
                               "--yes",
                               "--json",
                               "--store",
                               job.store,
                               "--timeout",
                               QString::number(job.replyWaitMs)} +
                   job.extra + QStringList{manifest};
        }
        case FrontEnd::Station: {
            QStringList a =
                QStringList{"station", "--once", "--poll-ms", "50"} + common + job.extra;
            // With --unit-prompt the station reads the serial from stdin, which stdinFor supplies.
            if (!job.serial.isEmpty())
                a << "--unit-prompt";
            return a;
        }
        }
        return {};
    }

    QString stdinFor(const Job &job)
    {
        // Only a station with a serial reads stdin; it gets a file holding the serial and a
        // newline, named from the same counter as the manifests.
        if (job.fe != FrontEnd::Station || job.serial.isEmpty())
            return QProcess::nullDevice();
        return writeFile(dir, QStringLiteral("serial%1.txt").arg(++manifests),
                         (job.serial + "\n").toUtf8());
    }

    // Runs the job; when during is set, calls it once w.delayed is true.
    Ended run(const Job &job, Watch *w = nullptr, const std::function<void()> &during = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Each run works as LineOperator, which checkOneAttempt then expects in the attempt.
        env.insert("VORLA_MPC_OPERATOR", LineOperator);
        process.setProcessEnvironment(env);
        process.setStandardInputFile(stdinFor(job));
        process.start(cliProgram(), args(job));
        Ended ended;
        if (!process.waitForStarted(10000))
            return ended;
        // The pid is stored before waiting on the delay, so the observer can signal the child when
        // the delay comes.
        if (w)
            w->pid = process.processId();
        // during runs on this thread while the child still waits for its delayed reply; if no
        // delay comes within 10 s, only a warning is printed and the run goes on.
        if (during) {
            if (waitUntil([w] { return w->delayed.load(); }))
                during();
            else
                qWarning("the delayed transaction never came");
        }
        // After 60 s the child is killed and ended is returned with code -1 and no output.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return ended;
        }
        ended.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        ended.out = process.readAllStandardOutput();
        ended.err = process.readAllStandardError();
        // A batch prints a result for each row, so only row 1's is taken; if several lines
        // qualify, the last one wins.
        for (const QJsonObject &line : jsonLines(ended.out))
            if (line.value("event").toString() == "result" &&
                (job.fe != FrontEnd::BatchRow || line.value("row").toInt() == 1))
                ended.line = line;
        return ended;
    }

    Ended run(FrontEnd fe, quint16 port, const QString &serial = QString(),
              const QStringList &extra = {})
    {
        Job job;
        job.fe = fe;
        job.store = store;
        job.port = port;
        job.serial = serial;
        job.extra = extra;
        // WriteFile always gets record 0's file; the other front ends take from the pool.
        if (fe == FrontEnd::WriteFile)
            job.file = recordFile(0);
        return run(job);
    }

    // Records by state, and the open claims, as pool status tells them.
    QMap<QString, int> states(int *claims = nullptr) const
    {
        // Counts are summed per state; claims becomes -1 when pool status fails, otherwise the
        // number of open claims.
        const Ran ran = runCli({"pool", "status", "--json", "--store", store});
        QMap<QString, int> counts;
        const QJsonObject status = resultOf(ran);
        for (const QJsonValue &c : status.value("counts").toArray())
            counts[c.toObject().value("state").toString()] += c.toObject().value("count").toInt();
        if (claims)
            *claims = ran.code == 0 ? status.value("claims").toArray().size() : -1;
        return counts;
    }

    QStringList claimed() const
    {
        QStringList shas;
        // The sha256 of each open claim, in the order pool status gives them.
        const Ran ran = runCli({"pool", "status", "--json", "--store", store});
        for (const QJsonValue &c : resultOf(ran).value("claims").toArray())
            shas << c.toObject().value("sha256").toString();
        return shas;
    }

    // Leaves the job's record claimed by a dead process: every EEPROM write
    // went out, then the writer is killed while its disable is answered late.
    bool leaveClaimed(KamoSimulator &sim, Job job)
    {
        // A 3 s delay on a write to the enable address, past the first one, is what holds the
        // disable up; the 5 s reply wait keeps the writer waiting instead of timing out, and the
        // observer kills it there. job is a copy, so the caller's job keeps its wait.
        job.replyWaitMs = 5000;
        sim.injectAt(EepromWriteEnable, {FaultKind::Delay, 3000}, Op::Write, 1, 1);
        Watch w;
        w.signalOnDelay = SIGKILL;
        watch(sim, w, nullptr);
        const Ended killed = run(job, &w);
        sim.setObserver(nullptr);
        sim.clearFaults();
        // True only when the writer died without exiting normally and its claims were aged.
        return killed.code == -2 && expireClaims();
    }

    // The lease of a dead writer's claims has run out, as it would have
    // after its heartbeat fell silent for long enough.
    bool expireClaims()
    {
        // Works straight on the SQLite file, so it suits only the default store; the inner scope
        // closes the handle before removeDatabase, which Qt needs to drop the connection.
        bool aged = false;
        {
            auto db = QSqlDatabase::addDatabase("QSQLITE", "expire-claims");
            db.setDatabaseName(sqlitePath());
            QSqlQuery query(db);
            aged = db.open() && query.exec("UPDATE records SET seen_at = "
                                           "'2000-01-01T00:00:00.000Z' WHERE state = 'claimed'");
        }
        QSqlDatabase::removeDatabase("expire-claims");
        return aged;
    }

    QTemporaryDir dir;
    QString store;
    int manifests = 0;
};

QMap<QString, int> expectedStates(const QString &rowState)
{
    // For example "installed" gives available 2 and installed 1; "available" gives all three
    // available.
    QMap<QString, int> counts;
    if (rowState == "available") {
        counts["available"] = Records;
    } else {
        counts["available"] = Records - 1;
        counts[rowState] = 1;
    }
    return counts;
}

QList<QByteArray> importedRecords()
{
    // The bytes import() brings in, used to check that what a device holds is one of them.
    QList<QByteArray> records;
    for (int i = 0; i < Records; ++i)
        records << xgRecord(i);
    return records;
}

// The unit's history, as the attempts report gives it: exactly one attempt
// with the unit's own end, by the line's operator.
void checkOneAttempt(const QString &store, const QJsonObject &line, const QString &serial)
{
    // Every store here is fresh, so exactly one attempt is expected; the -1 and -2 defaults differ
    // so that exit_code missing on both sides still fails.
    const Ran ran = runCli({"pool", "report", "--kind", "attempts", "--json", "--store", store});
    QCOMPARE(ran.code, 0);
    const QList<QJsonObject> attempts = jsonLines(ran.out);
    QCOMPARE(attempts.size(), 1);
    const QJsonObject &a = attempts.first();
    QCOMPARE(a.value("exit_code").toInt(-1), line.value("exit_code").toInt(-2));
    QCOMPARE(a.value("result").toString(), line.value("result").toString());
    QCOMPARE(a.value("operator").toString(), QString(LineOperator));
    // An attempt carries an error exactly when the unit's exit code is not 0.
    QCOMPARE(a.value("error").isNull(), line.value("exit_code").toInt() == 0);
    QCOMPARE(a.value("port").toInt(), line.value("port").toInt());
    QVERIFY(a.value("elapsed_ms").toDouble(-1) >= 0);
    QVERIFY(!a.value("run_id").toString().isEmpty());
    if (!serial.isEmpty())
        QCOMPARE(a.value("unit").toString(), serial);
    if (line.value("sha256").isString())
        QCOMPARE(a.value("sha256").toString(), line.value("sha256").toString());
    if (line.contains("operator"))
        QCOMPARE(line.value("operator").toString(), QString(LineOperator));
}

int batchCodeFor(int unitCode)
{
    // A batch exits 0 or 130 as its single unit did, and 9 for any other unit code; for example
    // unit code 4 gives 9.
    return unitCode == 0 || unitCode == 130 ? unitCode : 9;
}

} // namespace

// One PostgreSQL server serves the whole class; the other rows use a SQLite store in each Bench's
// directory.
class TestUnitJob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void earlyEnd_data();
    void earlyEnd();
    void earlyEndOnPostgres_data();
    void earlyEndOnPostgres();

    void serialWithInstalledRecord_data() { frontEndRows(); }
    void serialWithInstalledRecord();
    void dryRunLeavesNoTrace_data();
    void dryRunLeavesNoTrace();
    void skipDone_data();
    void skipDone();
    void batchPreCheckHonoursProduct();
    void batchPreCheckCountsPerFamily();
    void reportRowFromPool();
    void uncertainRecordInPartIsNotInstalled_data() { frontEndRows(); }
    void uncertainRecordInPartIsNotInstalled();
    void stationKeepsUnknownRecord();
    void ownClaimedRecordFinishedAsInstalled_data() { frontEndRows(); }
    void ownClaimedRecordFinishedAsInstalled();
    void serialHoldsAnotherSerialsRecord_data() { frontEndRows(); }
    void serialHoldsAnotherSerialsRecord();
    void reinstallAfterClear_data() { frontEndRows(); }
    void reinstallAfterClear();
    void attemptNotRecordedIsNotDone_data() { frontEndRows(); }
    void attemptNotRecordedIsNotDone();
    void attemptNamesSerial_data() { frontEndRows(); }
    void attemptNamesSerial();
    void releaseOfLiveClaimNeedsForce();
    void twoStationsAtOneFixture();
    void changedStoredBytesRefused();
    void missingStoreIsNotCreated();

private:
    void frontEndRows();
    void runEarlyEnd(Bench &bench, const QString &pgDatabase);
    QString terminateBackends(const QString &database);

    std::unique_ptr<PgServer> pg;
    int databases = 0;
};

void TestUnitJob::initTestCase()
{
    // Started once for every PostgreSQL row; earlyEndOnPostgres fails when it is not running.
    pg.reset(new PgServer);
}

void TestUnitJob::cleanupTestCase()
{
    pg.reset();
}

void TestUnitJob::frontEndRows()
{
    // One int row per front end, shared by the slots whose data function calls this.
    QTest::addColumn<int>("frontEnd");
    for (FrontEnd fe : allFrontEnds)
        QTest::newRow(frontEndName(fe)) << int(fe);
}

void TestUnitJob::earlyEnd_data()
{
    QTest::addColumn<int>("frontEnd");
    QTest::addColumn<QString>("end");
    // Every front end with every table row: 4 × 12 = 48 rows.
    for (FrontEnd fe : allFrontEnds)
        for (const EarlyEnd &e : earlyEnds())
            QTest::newRow(qPrintable(QStringLiteral("%1/%2").arg(frontEndName(fe), e.name)))
                << int(fe) << QString(e.name);
}

void TestUnitJob::earlyEnd()
{
    Bench bench;
    runEarlyEnd(bench, QString());
}

void TestUnitJob::earlyEndOnPostgres_data()
{
    QTest::addColumn<int>("frontEnd");
    QTest::addColumn<QString>("end");
    QTest::newRow("writePool/store fails") << int(FrontEnd::WritePool) << "store fails";
    QTest::newRow("station/store fails") << int(FrontEnd::Station) << "store fails";
    QTest::newRow("writeFile/released meanwhile")
        << int(FrontEnd::WriteFile) << "released meanwhile";
}

// PostgreSQL rows fail (never skip) where the server cannot be used.
void TestUnitJob::earlyEndOnPostgres()
{
    QVERIFY2(pg->isRunning(), qPrintable(pg->error()));
    // Each PostgreSQL row gets its own database, unitjob1, unitjob2 and so on, so its store starts
    // empty.
    const QString name = QStringLiteral("unitjob%1").arg(++databases);
    QString error;
    const QString url = pg->createDatabase(name, &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    Bench bench(url);
    runEarlyEnd(bench, name);
}

// Ends every connection to the database but this one; returns what went wrong.
QString TestUnitJob::terminateBackends(const QString &database)
{
    // The connection is named after the database, so each database gets its own; the inner scope
    // closes the handle before removeDatabase. The query ends every other session on that
    // database, including the program's, which is how the store fails on PostgreSQL.
    const QString connection = "terminate" + database;
    QString problem;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", connection);
        db.setHostName("127.0.0.1");
        db.setPort(pg->port());
        db.setUserName("postgres");
        db.setDatabaseName(database);
        if (!db.open()) {
            problem = db.lastError().text();
        } else {
            QSqlQuery query(db);
            if (!query.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                            "datname = current_database() AND pid <> pg_backend_pid()"))
                problem = query.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return problem;
}

void TestUnitJob::runEarlyEnd(Bench &bench, const QString &pgDatabase)
{
    // Both the SQLite and PostgreSQL slots share this body; pgDatabase is empty for SQLite.
    QFETCH(int, frontEnd);
    QFETCH(QString, end);
    const FrontEnd fe = FrontEnd(frontEnd);
    const EarlyEnd &e = earlyEndNamed(end);
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // Kept for Eeprom::Unchanged, which compares the whole memory with it.
    const QByteArray before = sim.eeprom();

    Watch w;
    // For example a lost type-tag read through the station gets skip 0 + 1, so the presence poll's
    // read passes and the job's read is lost.
    if (e.kind != FaultKind::None && e.arm == Arm::AtOnce)
        sim.injectAt(e.address, {e.kind, e.value}, e.op, e.times, e.skip + readsBeforeJob(fe, e));
    // AfterRecordWrite rows hand their fault to the observer instead of injecting it now.
    watch(sim, w, e.arm == Arm::AfterRecordWrite ? &e : nullptr);
    if (e.during == During::Interrupt)
        w.signalOnDelay = SIGINT;

    Job job;
    job.fe = fe;
    job.store = bench.store;
    job.port = sim.port();
    job.replyWaitMs = e.replyWaitMs;
    if (fe == FrontEnd::WriteFile)
        job.file = bench.recordFile(0);

    // What the test does while the unit waits for its delayed reply; a
    // problem of its own is told before the unit's result is looked at.
    QString duringProblem;
    std::function<void()> during;
    if (e.during == During::FailStore && pgDatabase.isEmpty()) {
        during = [&bench, &duringProblem] {
            // On SQLite the store fails by renaming its file away while the reply is held.
            if (!QFile::rename(bench.sqlitePath(), bench.sqlitePath() + ".away"))
                duringProblem = "the store file could not be renamed";
        };
    } else if (e.during == During::FailStore) {
        during = [this, &pgDatabase, &duringProblem] {
            duringProblem = terminateBackends(pgDatabase);
        };
    } else if (e.during == During::Release) {
        during = [&bench, &duringProblem] {
            // Exactly one claim is expected, the unit's own, which is force-released while the
            // write is still pending.
            const QStringList claims = bench.claimed();
            if (claims.size() != 1) {
                duringProblem = QStringLiteral("%1 claims during the write").arg(claims.size());
                return;
            }
            const Ran released = runCli({"pool", "release", claims.first(), "--force", "--reason",
                                         "taken back during the write", "--store", bench.store});
            if (released.code != 0)
                duringProblem = "pool release --force failed: " + QString::fromUtf8(released.err);
        };
    } else if (e.during == During::Interrupt) {
        during = [] {}; // the observer sends the signal; this only waits for it
    }

    const Ended ended = bench.run(job, &w, during);
    // Cleared before the checks, so the observer does not outlive w or run during the checks
    // below.
    sim.setObserver(nullptr);
    // A problem in the test's own step is reported first, so it is not mistaken for the unit's
    // result.
    QVERIFY2(duringProblem.isEmpty(), qPrintable(duringProblem));
    const QJsonObject &line = ended.line;
    QVERIFY2(!line.isEmpty(), qPrintable(ended.what()));

    // The unit's result line.
    const int code = line.value("exit_code").toInt(-1);
    if (e.exitCode >= 0)
        QVERIFY2(code == e.exitCode, qPrintable(QString::number(code) + ": " + ended.what()));
    else
        QVERIFY2(code != 0, qPrintable(ended.what()));
    if (e.result.isEmpty())
        QVERIFY2(line.value("result").toString() != "done", qPrintable(ended.what()));
    else
        QCOMPARE(line.value("result").toString(), e.result);
    if (!e.errorPart.isEmpty())
        QVERIFY2(line.value("error").toString().contains(e.errorPart), qPrintable(ended.what()));
    if (e.bytes == 0)
        QCOMPARE(line.value("bytes_written").toInt(-1), 0);
    else if (e.bytes > 0)
        QVERIFY2(line.value("bytes_written").toInt() > 0, qPrintable(ended.what()));
    QCOMPARE(line.value("write_enable_left_on").toBool(), e.leftOn);

    // The process.
    if (fe == FrontEnd::BatchRow)
        QCOMPARE(ended.code, batchCodeFor(code));
    else
        QCOMPARE(ended.code, code);

    // The device.
    QCOMPARE(sim.writeEnabled(), e.leftOn);
    // The record read from its places in the device's memory, for the Incomplete and RecordInPlace
    // checks.
    const QByteArray held = recordAtPlaces(sim.eeprom(), true);
    switch (e.eeprom) {
    case Eeprom::Unchanged:
        QCOMPARE(sim.eeprom(), before);
        break;
    case Eeprom::Any:
        break;
    case Eeprom::Incomplete:
        QVERIFY(!importedRecords().contains(held));
        break;
    case Eeprom::RecordInPlace:
        QVERIFY2(importedRecords().contains(held), held.toHex().constData());
        if (line.value("sha256").isString())
            QCOMPARE(sha256(held), line.value("sha256").toString());
        break;
    }

    // The store: the record's state, nothing left claimed.
    if (!e.state.isEmpty()) {
        int claims = -1;
        const QMap<QString, int> states = bench.states(&claims);
        // Whatever the end, no claim may stay open.
        QCOMPARE(claims, 0);
        QCOMPARE(states, expectedStates(e.state));
        if (line.value("record_state").isString())
            QCOMPARE(line.value("record_state").toString(), e.state);
    }
    // A store taken away cannot record the attempt: its error says so (the
    // unit's result already tells what is known).
    if (e.during != During::FailStore)
        checkOneAttempt(bench.store, line, QString());
    else
        QVERIFY2(line.value("error").toString().contains("the attempt could not be recorded"),
                 qPrintable(ended.what()));
}

// A unit that passed is not done when its attempt cannot be recorded; the
// error tells what the device got.
void TestUnitJob::attemptNotRecordedIsNotDone()
{
    // A trigger makes the store abort every attempt insert while taking other events, so the write
    // itself goes through.
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    {
        auto db = QSqlDatabase::addDatabase("QSQLITE", "refuse-attempts");
        db.setDatabaseName(bench.sqlitePath());
        QVERIFY(db.open());
        QSqlQuery query(db);
        // The store takes every event but the attempts.
        QVERIFY2(query.exec("CREATE TRIGGER refuse_attempts BEFORE INSERT ON events WHEN "
                            "NEW.kind = 'attempt' BEGIN SELECT RAISE(ABORT, 'attempts refused'); "
                            "END"),
                 qPrintable(query.lastError().text()));
    }
    // Called after the block, once the handle has been closed.
    QSqlDatabase::removeDatabase("refuse-attempts");
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const Ended ended = bench.run(FrontEnd(frontEnd), sim.port(), "SN-1");
    QCOMPARE(ended.line.value("result").toString(), QString("not-recorded"));
    QCOMPARE(ended.line.value("exit_code").toInt(), 3);
    const QString error = ended.line.value("error").toString();
    QVERIFY2(error.contains("could not record the attempt") && error.contains("attempts refused") &&
                 error.contains("on the device: written and verified"),
             qPrintable(ended.what()));
    // The record is still counted as installed in the store; only the attempt is missing, and the
    // unit ends as not-recorded with code 3.
    QCOMPARE(bench.states(), expectedStates("installed"));
}

// Every front end: a unit with a serial is recorded under its serial.
void TestUnitJob::attemptNamesSerial()
{
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const Ended ended = bench.run(FrontEnd(frontEnd), sim.port(), "SN-7");
    QVERIFY2(ended.line.value("exit_code").toInt(-1) == 0, qPrintable(ended.what()));
    checkOneAttempt(bench.store, ended.line, "SN-7");
}

// A serial that already holds an installed record gets no second one.
void TestUnitJob::serialWithInstalledRecord()
{
    // First record 0 is installed for SN-1 on the first device; then SN-1 comes up at a second
    // device. For WriteFile, record 1 is offered, which is still available.
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    QVERIFY(first.start() && second.start());
    Job done;
    done.fe = FrontEnd::BatchRow;
    done.store = bench.store;
    done.port = first.port();
    done.file = bench.recordFile(0);
    done.serial = "SN-1";
    const Ended installed = bench.run(done);
    QVERIFY2(installed.code == 0, qPrintable(installed.what()));
    // The batch row was given record 0's file, so that is the record SN-1 holds.
    const QString record = sha256(xgRecord(0));

    Job job;
    job.fe = FrontEnd(frontEnd);
    job.store = bench.store;
    job.port = second.port();
    job.serial = "SN-1";
    if (job.fe == FrontEnd::WriteFile) // a record of the pool that is still available
        job.file = bench.recordFile(1);
    const Ended ended = bench.run(job);
    const int unitCode = ended.line.value("exit_code").toInt(-1);
    QVERIFY2(unitCode == 3, qPrintable(ended.what()));
    // The error must name SN-1's installed record, and the second device must get no write.
    QCOMPARE(ended.code, job.fe == FrontEnd::BatchRow ? 9 : 3);
    QVERIFY2(ended.what().contains(record), qPrintable(ended.what()));
    QCOMPARE(writeCount(second), 0);
    int claims = -1;
    QCOMPARE(bench.states(&claims), expectedStates("installed"));
    QCOMPARE(claims, 0);
}

void TestUnitJob::dryRunLeavesNoTrace_data()
{
    // The station has no row in this slot.
    QTest::addColumn<int>("frontEnd");
    QTest::newRow("writeFile") << int(FrontEnd::WriteFile);
    QTest::newRow("writePool") << int(FrontEnd::WritePool);
    QTest::newRow("batchRow") << int(FrontEnd::BatchRow);
}

void TestUnitJob::dryRunLeavesNoTrace()
{
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // Status and report are taken before the run, so a dry run must leave both unchanged and open
    // no claim.
    const Ran statusBefore = runCli({"pool", "status", "--json", "--store", bench.store});
    const Ran reportBefore = runCli({"pool", "report", "--store", bench.store});
    QCOMPARE(reportBefore.code, 0);

    const Ended ended = bench.run(FrontEnd(frontEnd), sim.port(), QString(), {"--dry-run"});
    QVERIFY2(ended.code == 0, qPrintable(ended.what()));
    QCOMPARE(ended.line.value("result").toString(), QString("dry-run"));
    QCOMPARE(writeCount(sim), 0);
    const Ran statusAfter = runCli({"pool", "status", "--json", "--store", bench.store});
    QCOMPARE(resultOf(statusAfter).value("counts"), resultOf(statusBefore).value("counts"));
    QCOMPARE(resultOf(statusAfter).value("claims").toArray().size(), 0);
    QCOMPARE(runCli({"pool", "report", "--store", bench.store}).out, reportBefore.out);
}

void TestUnitJob::skipDone_data()
{
    QTest::addColumn<QString>("earlier"); // what an earlier run left for the unit
    QTest::addColumn<bool>("sameUnit");   // the row is the same unit (same serial)
    QTest::addColumn<bool>("skipped");
    QTest::newRow("serial installed, unit moved to another fixture") << "installed" << true << true;
    QTest::newRow("serial's record uncertain") << "uncertain" << true << false;
    QTest::newRow("serial's record claimed by a dead writer") << "claimed" << true << false;
    QTest::newRow("new unit where a finished one stood") << "installed" << false << false;
}

void TestUnitJob::skipDone()
{
    QFETCH(QString, earlier);
    QFETCH(bool, sameUnit);
    QFETCH(bool, skipped);
    Bench bench;
    QVERIFY(bench.import());
    // unit is the fixture of the earlier run; elsewhere is a second fixture, where a unit already
    // installed may turn up again.
    KamoSimulator unit(Family::Xg, false);
    KamoSimulator elsewhere(Family::Xg, true);
    QVERIFY(unit.start() && elsewhere.start());

    Job job;
    job.fe = FrontEnd::BatchRow;
    job.store = bench.store;
    job.port = unit.port();
    job.serial = "SN-1";
    // An installed earlier run goes through plainly; an uncertain one is made with a WrongId fault
    // on the first EEPROM write (batch code 9, one record uncertain); a claimed one is left by
    // leaveClaimed.
    if (earlier == "installed") {
        QCOMPARE(bench.run(job).code, 0);
    } else if (earlier == "uncertain") {
        // Stored, its acknowledgement lost.
        unit.injectAt(EepromBase, {FaultKind::WrongId, 0}, Op::Write, 1);
        QCOMPARE(bench.run(job).code, 9);
        QCOMPARE(bench.states().value("uncertain"), 1);
    } else {
        QVERIFY(bench.leaveClaimed(unit, job));
        QCOMPARE(bench.claimed().size(), 1);
    }

    // Where the second run goes: the same unit, installed, moved to the other fixture; a new unit
    // SN-9 on the first fixture after resetDevice; in every other row, the same unit where it
    // stood.
    KamoSimulator *target = &unit;
    if (!sameUnit) {
        unit.resetDevice(Family::Xg, true); // a new unit on the finished one's fixture
        job.serial = "SN-9";
    } else if (earlier == "installed") {
        target = &elsewhere;
        job.port = elsewhere.port();
    }
    // Cleared so that transactionCount counts the second run alone.
    target->clearLog();
    job.extra = QStringList{"--skip-done"};
    const Ended ended = bench.run(job);
    QVERIFY2(ended.code == 0 || !skipped, qPrintable(ended.what()));
    if (skipped) {
        QCOMPARE(ended.line.value("result").toString(), QString("skipped"));
        // A skipped unit is not touched: not a single transaction reaches its device.
        QCOMPARE(target->transactionCount(), 0);
        return;
    }
    QVERIFY2(ended.line.value("result").toString() != "skipped", qPrintable(ended.what()));
    QVERIFY(target->transactionCount() > 0);
    // A new unit gets a record from the pool, so two records are now installed.
    if (!sameUnit) {
        QVERIFY2(ended.code == 0, qPrintable(ended.what()));
        QCOMPARE(ended.line.value("skipped").toBool(), false);
        QVERIFY(importedRecords().contains(recordAtPlaces(unit.eeprom(), true)));
        QCOMPARE(bench.states().value("installed"), 2);
    }
}

void TestUnitJob::batchPreCheckHonoursProduct()
{
    Bench bench;
    QVERIFY(bench.import()); // VRL-XG1 only
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // The pool holds only VRL-XG1, so asking for VRL-XG2 makes the batch stop with 3 before
    // writing, leaving every record available.
    const Ended ended =
        bench.run(FrontEnd::BatchRow, sim.port(), QString(), {"--product", "VRL-XG2"});
    QVERIFY2(ended.code == 3, qPrintable(ended.what()));
    QCOMPARE(writeCount(sim), 0);
    QCOMPARE(bench.states(), expectedStates("available"));
}

void TestUnitJob::batchPreCheckCountsPerFamily()
{
    Bench bench;
    // One XG record and five gigabit ones: the pool holds six records, but only one fits the two
    // XG units in the manifest.
    QVERIFY(bench.import(1));
    QStringList gigabit;
    for (int i = 1; i <= 5; ++i) {
        const QByteArray record = makeSampleRecord(1, QByteArray("VRL-GB") + QByteArray::number(i));
        QVERIFY(!record.isEmpty());
        gigabit << writeFile(bench.dir, QStringLiteral("gb%1.mpcx").arg(i), record);
    }
    QCOMPARE(runCli(QStringList{"pool", "import", "--store", bench.store} + gigabit).code, 0);
    KamoSimulator a(Family::Xg, true);
    KamoSimulator b(Family::Xg, true);
    QVERIFY(a.start() && b.start());
    const QString manifest =
        writeFile(bench.dir, "two.csv",
                  QStringLiteral("address,port,file\n127.0.0.1,%1,\n127.0.0.1,%2,\n")
                      .arg(a.port())
                      .arg(b.port())
                      .toUtf8());
    // Both manifest rows leave the file empty, so each needs an XG record of the pool; with one
    // available the batch must stop with 3 before any write. The failure message shows EEPROM
    // writes.
    const Ran ran =
        runCli({"batch", "--yes", "--json", "--timeout", "300", "--store", bench.store, manifest});
    QVERIFY2(ran.code == 3, qPrintable(QStringLiteral("exit %1, %2 EEPROM writes")
                                           .arg(ran.code)
                                           .arg(eepromWriteCount(a) + eepromWriteCount(b))));
    QCOMPARE(writeCount(a) + writeCount(b), 0);
}

void TestUnitJob::reportRowFromPool()
{
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QString report = bench.dir.filePath("report.csv");
    const Ended ended = bench.run(FrontEnd::BatchRow, sim.port(), QString(), {"--report", report});
    QVERIFY2(ended.code == 0, qPrintable(ended.what()));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Columns are found by the header's names, so the check holds whatever their order.
    QVERIFY(lines.size() >= 2);
    const QList<QByteArray> header = lines.at(0).trimmed().split(',');
    const QList<QByteArray> row = lines.at(1).trimmed().split(',');
    QCOMPARE(row.size(), header.size());
    const QByteArray written = recordAtPlaces(sim.eeprom(), true);
    QCOMPARE(row.at(header.indexOf("product")), QByteArray("VRL-XG1"));
    QCOMPARE(row.at(header.indexOf("sha256")), sha256(written).toUtf8());
}

// The record at its place, the XG extension area blank: not installed.
void TestUnitJob::uncertainRecordInPartIsNotInstalled()
{
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import(1));
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // The initializing write is stored, its acknowledgement lost: nothing
    // more is written, the extension area stays blank.
    sim.injectAt(EepromBase, {FaultKind::WrongId, 0}, Op::Write, 1);
    QCOMPARE(bench.run(FrontEnd::WriteFile, sim.port()).code, 6);
    QCOMPARE(bench.states().value("uncertain"), 1);
    QCOMPARE(recordAtPlaces(sim.eeprom(), true), xgRecord(0));
    QCOMPARE(sim.memory(EepromExtension, ExtensionChunks * ExtensionChunkSize),
             QByteArray(ExtensionChunks * ExtensionChunkSize, char(BlankByte)));

    const Ended ended = bench.run(FrontEnd(frontEnd), sim.port());
    // Whatever each front end then decides, it must not end as a skipped success, and no claim may
    // stay open.
    QVERIFY2(!(ended.code == 0 && ended.line.value("skipped").toBool()), qPrintable(ended.what()));
    int claims = -1;
    bench.states(&claims);
    QCOMPARE(claims, 0);
}

void TestUnitJob::stationKeepsUnknownRecord()
{
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // A valid record written without the store.
    const Ran plain = runCli(QStringList{"write", "--yes"} + cliTarget(sim.port())
                             << writeFile(bench.dir, "foreign.mpcx", xgRecord(50)));
    QVERIFY2(plain.code == 0, plain.err);
    const QByteArray before = sim.eeprom();
    sim.clearLog();

    const Ended ended = bench.run(FrontEnd::Station, sim.port());
    // The station refuses with 5 and leaves the memory byte for byte as it was.
    QVERIFY2(ended.code == 5, qPrintable(ended.what()));
    QCOMPARE(ended.line.value("exit_code").toInt(), 5);
    QCOMPARE(sim.eeprom(), before);
    QCOMPARE(writeCount(sim), 0);
    QCOMPARE(bench.states(), expectedStates("available"));
}

// A killed writer left the unit holding its claimed record whole.
void TestUnitJob::ownClaimedRecordFinishedAsInstalled()
{
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    Job job;
    job.fe = FrontEnd::WriteFile;
    job.store = bench.store;
    job.port = sim.port();
    job.file = bench.recordFile(0);
    // The killed writer leaves record 0 claimed, the record whole at its place and write enable
    // off.
    QVERIFY(bench.leaveClaimed(sim, job));
    QCOMPARE(bench.claimed(), QStringList{sha256(xgRecord(0))});
    QCOMPARE(recordAtPlaces(sim.eeprom(), true), xgRecord(0));
    QVERIFY(!sim.writeEnabled());

    // Any front end then finds the unit's own claimed record whole: it ends with 0 as skipped and
    // the record is installed without being written again.
    const Ended ended = bench.run(FrontEnd(frontEnd), sim.port());
    QVERIFY2(ended.line.value("exit_code").toInt(-1) == 0, qPrintable(ended.what()));
    QCOMPARE(ended.code, 0);
    QCOMPARE(ended.line.value("skipped").toBool(), true);
    QCOMPARE(ended.line.value("record_state").toString(), QString("installed"));
    int claims = -1;
    QCOMPARE(bench.states(&claims), expectedStates("installed"));
    QCOMPARE(claims, 0);
}

void TestUnitJob::serialHoldsAnotherSerialsRecord()
{
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // The unit was written as T-1 and holds that record; it is scanned as S-1.
    Job job;
    job.fe = FrontEnd::BatchRow;
    job.store = bench.store;
    job.port = sim.port();
    job.file = bench.recordFile(0);
    job.serial = "T-1";
    // The unit is written for T-1 with record 0 through a batch, then comes back scanned as S-1.
    const Ended first = bench.run(job);
    QVERIFY2(first.code == 0, qPrintable(first.what()));
    sim.clearLog();

    job.fe = FrontEnd(frontEnd);
    job.serial = "S-1";
    // WriteFile keeps record 0's file; the others take from the pool.
    if (job.fe != FrontEnd::WriteFile) // the others take a record of the pool
        job.file.clear();
    const Ended ended = bench.run(job);
    // Refused with 5 (9 for a batch), the error naming the record and T-1, with no write.
    QVERIFY2(ended.line.value("exit_code").toInt(-1) == 5, qPrintable(ended.what()));
    QCOMPARE(ended.code, job.fe == FrontEnd::BatchRow ? 9 : 5);
    const QString error = ended.line.value("error").toString();
    QVERIFY2(error.contains("holds record") && error.contains("installed for T-1"),
             qPrintable(error));
    QCOMPARE(writeCount(sim), 0);
    int claims = -1;
    QCOMPARE(bench.states(&claims), expectedStates("installed"));
    QCOMPARE(claims, 0);
}

void TestUnitJob::releaseOfLiveClaimNeedsForce()
{
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    sim.injectAt(EepromBase, {FaultKind::Delay, 1500}, Op::Write, 1);
    Watch w;
    watch(sim, w, nullptr);
    Job job;
    job.fe = FrontEnd::WriteFile;
    job.store = bench.store;
    job.port = sim.port();
    job.file = bench.recordFile(0);
    job.replyWaitMs = 3000;
    const QString sha = sha256(xgRecord(0));
    int plain = -1;
    int forced = -1;
    // Both releases run while the write waits for its delayed reply, so the claim is live: a plain
    // release must fail and a forced one succeed. The writer's own end is not checked here.
    bench.run(job, &w, [&] {
        plain = runCli({"pool", "release", sha, "--reason", "looks stuck", "--store", bench.store})
                    .code;
        forced = runCli({"pool", "release", sha, "--force", "--reason", "looks stuck", "--store",
                         bench.store})
                     .code;
    });
    sim.setObserver(nullptr);
    QVERIFY(plain != 0);
    QCOMPARE(forced, 0);
}

void TestUnitJob::twoStationsAtOneFixture()
{
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    sim.injectAt(EepromBase, {FaultKind::Delay, 2000}, Op::Write, 1);
    Watch w;
    watch(sim, w, nullptr);
    Job job;
    job.fe = FrontEnd::Station;
    job.store = bench.store;
    job.port = sim.port();
    job.replyWaitMs = 4000;
    Ended second;
    // The second station comes up at the same fixture while the first waits 2 s for its write;
    // with a 300 ms wait it must end with a nonzero code that is not -1, mentioning that the unit
    // is held.
    const Ended first = bench.run(job, &w, [&] {
        Job other = job;
        other.replyWaitMs = 300;
        second = bench.run(other);
    });
    sim.setObserver(nullptr);
    QVERIFY2(first.code == 0, qPrintable(first.what()));
    QVERIFY2(second.code != 0 && second.code != -1, qPrintable(second.what()));
    QVERIFY2(second.what().contains("held"), qPrintable(second.what()));
}

void TestUnitJob::changedStoredBytesRefused()
{
    Bench bench;
    QVERIFY(bench.import(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "changeBytes");
        db.setDatabaseName(bench.sqlitePath());
        QVERIFY(db.open());
        QSqlQuery query(db);
        // Record 0's row keeps its sha256 but gets record 7's bytes, so the stored bytes no longer
        // match their hash.
        query.prepare("UPDATE records SET bytes = ? WHERE sha256 = ?");
        query.addBindValue(xgRecord(7));
        query.addBindValue(sha256(xgRecord(0)));
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        QCOMPARE(query.numRowsAffected(), 1);
        db.close();
    }
    QSqlDatabase::removeDatabase("changeBytes");
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const Ended ended = bench.run(FrontEnd::WritePool, sim.port());
    // A write from the pool then stops with 3 before any write to the device.
    QVERIFY2(ended.code == 3, qPrintable(ended.what()));
    QCOMPARE(writeCount(sim), 0);
}

void TestUnitJob::missingStoreIsNotCreated()
{
    Bench bench;
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // Nothing is imported and the path does not exist; the write must fail with 3 without creating
    // the file.
    const QString path = bench.dir.filePath("absent.sqlite");
    Job job;
    job.fe = FrontEnd::WriteFile;
    job.store = "sqlite:" + path;
    job.port = sim.port();
    job.file = bench.recordFile(0);
    const Ended ended = bench.run(job);
    QVERIFY2(ended.code == 3, qPrintable(ended.what()));
    QVERIFY(!QFile::exists(path));
    QCOMPARE(writeCount(sim), 0);
}

void TestUnitJob::reinstallAfterClear()
{
    // SN-1 got its record; its EEPROM is erased with the store named. Its own
    // record goes back into it through every front end without the original
    // file or --force; no other serial gets it.
    QFETCH(int, frontEnd);
    Bench bench;
    QVERIFY(bench.import());
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const Ended first = bench.run(FrontEnd::WritePool, sim.port(), "SN-1");
    QVERIFY2(first.code == 0, qPrintable(first.what()));
    const QByteArray record = recordAtPlaces(sim.eeprom(), true);
    // The index of the record SN-1 got, so the WriteFile row can offer that same record's file.
    const int number = importedRecords().indexOf(record);
    QVERIFY(number >= 0);

    // Clearing with the store and the serial named is what lets the same record go back later
    // without --force.
    const Ran cleared = runCli({"clear", "--yes", "--json", "--store", bench.store, "--unit",
                                "SN-1", "-a", "127.0.0.1", "-p", QString::number(sim.port())});
    QVERIFY2(cleared.code == 0, cleared.err.constData());
    QVERIFY(recordAtPlaces(sim.eeprom(), true) != record);

    Job again;
    again.fe = FrontEnd(frontEnd);
    again.store = bench.store;
    again.port = sim.port();
    again.serial = "SN-1";
    if (again.fe == FrontEnd::WriteFile)
        again.file = bench.recordFile(number);
    const Ended back = bench.run(again);
    QVERIFY2(back.code == 0, qPrintable(back.what()));
    QCOMPARE(back.line.value("sha256").toString(), sha256(record));
    QCOMPARE(recordAtPlaces(sim.eeprom(), true), record);
    // Still one record installed and the rest available: no second record went to SN-1.
    QCOMPARE(bench.states().value("installed"), 1);
    QCOMPARE(bench.states().value("available"), Records - 1);
    // The unit's history tells it: installed, erased, reinstalled.
    const Ran history = runCli({"pool", "history", "SN-1", "--json", "--store", bench.store});
    QVERIFY2(history.code == 0, history.err.constData());
    QStringList kinds;
    for (const QJsonObject &event : jsonLines(history.out))
        kinds << event.value("kind").toString();
    // The history must show the result, then cleared after it, then reinstall after cleared.
    const int erased = kinds.indexOf("cleared");
    QVERIFY2(erased > kinds.indexOf("result") && kinds.indexOf("result") >= 0,
             qPrintable(kinds.join(' ')));
    QVERIFY2(kinds.indexOf("reinstall", erased) > erased, qPrintable(kinds.join(' ')));

    // Another serial is refused that record, at another unit.
    KamoSimulator other(Family::Xg, true);
    QVERIFY(other.start());
    Job stranger = again;
    stranger.fe = FrontEnd::WriteFile;
    stranger.port = other.port();
    stranger.serial = "SN-2";
    stranger.file = bench.recordFile(number);
    // Another serial offered that record at another unit is refused with 3, and that unit's record
    // area stays as it was.
    const Ended refused = bench.run(stranger);
    QCOMPARE(refused.code, 3);
    QCOMPARE(recordAtPlaces(other.eeprom(), true), QByteArray(22, char(0xFF)));

    // Back to the pool only after a clear of its unit.
    if (again.fe != FrontEnd::WritePool)
        return;
    const QStringList release{
        "pool", "release", sha256(record).left(12), "--reason", "scrapped", "--store", bench.store};
    // While the record sits in SN-1's unit, release is refused with 3; after another clear it goes
    // through and all records are available again.
    QCOMPARE(runCli(release).code, 3);
    QCOMPARE(bench.states().value("installed"), 1);
    QCOMPARE(runCli({"clear", "--yes", "--store", bench.store, "--unit", "SN-1", "-a", "127.0.0.1",
                     "-p", QString::number(sim.port())})
                 .code,
             0);
    const Ran released = runCli(release);
    QVERIFY2(released.code == 0, released.err.constData());
    QCOMPARE(bench.states().value("available"), Records);
}

QTEST_GUILESS_MAIN(TestUnitJob)
#include "tst_unitjob.moc"
