// The device job engine against simulated devices on 127.0.0.1: real Writes
// run several at once, each job reported exactly once on the calling thread,
// faulty devices costing only their own job, and a stop that lets running
// Writes end safely.

#include "devicelink.h"
#include "devicemap.h"
#include "engine.h"
#include "enginetask.h"
#include "kamosimulator.h"
#include "samplerecord.h"
#include "writempc.h"
#include "writexg.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

using namespace Production;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");

// What a device of the pool is like; the pattern repeats along the pool.
enum class Kind { Blank, Initialized, Silent, Refusing, Gigabit };

const Kind pattern[] = {Kind::Blank, Kind::Initialized, Kind::Blank,   Kind::Silent,
                        Kind::Blank, Kind::Refusing,    Kind::Gigabit, Kind::Blank};

Kind kindOf(int index)
{
    return pattern[index % int(sizeof pattern / sizeof pattern[0])];
}

// The outcome a Write of the XG record has on a device of that kind.
Outcome expectedOutcome(Kind kind)
{
    switch (kind) {
    case Kind::Blank:
    case Kind::Initialized:
        return Outcome::Done;
    case Kind::Silent:
        return Outcome::Unreachable;
    case Kind::Refusing:
        return Outcome::Refused;
    case Kind::Gigabit:
        return Outcome::Mismatch;
    }
    return Outcome::Done;
}

struct Pool {
    explicit Pool(int count)
    {
        for (int i = 0; i < count; ++i) {
            sims.emplace_back(new KamoSimulator());
            if (!sims.back()->start(QHostAddress::LocalHost, 0))
                qFatal("tst_engine: a simulator could not bind to 127.0.0.1");
        }
    }

    // Every device as new, with the faults of its kind.
    void reset(bool allBlank = false)
    {
        for (int i = 0; i < int(sims.size()); ++i) {
            KamoSimulator &sim = *sims[size_t(i)];
            const Kind kind = allBlank ? Kind::Blank : kindOf(i);
            sim.resetDevice(kind == Kind::Gigabit ? Family::Gigabit : Family::Xg,
                            kind != Kind::Initialized);
            if (kind == Kind::Silent)
                sim.injectAt(DeviceMap::TypeTagAddress, {FaultKind::NoReply, 0}, Op::Read);
            if (kind == Kind::Refusing)
                sim.injectAt(DeviceMap::EepromWriteEnable, {FaultKind::WrongCommand, 0}, Op::Write);
        }
    }

    int size() const { return int(sims.size()); }
    KamoSimulator &operator[](int i) { return *sims[size_t(i)]; }

    std::vector<std::unique_ptr<KamoSimulator>> sims;
};

// A verified Write of the record to device `index` of the pool.
JobFunction writeJob(Pool &pool, const RecordFile &file)
{
    QVector<quint16> ports;
    for (int i = 0; i < pool.size(); ++i)
        ports << pool[i].port();
    return [ports, file](JobContext &context) {
        JobOperator op(context, true);
        const Target target = Target::fromTexts(QStringLiteral("127.0.0.1"),
                                                QString::number(ports.at(context.index())));
        DeviceLink link(context.client(), target, op);
        XgWorkingState xg;
        WriteOptions options;
        options.verify = true;
        JobResult result;
        result.operation = writeMpc(link, file, xg, options);
        return result;
    };
}

struct Reported {
    QVector<int> order;         // indices in the order they were reported
    QVector<JobResult> results; // by index
    QVector<int> times;         // reports per index
    bool offThread = false;     // a report came on another thread
};

Reported runEngine(Engine &engine, int count, const JobFunction &job)
{
    Reported reported;
    reported.results.resize(count);
    reported.times.fill(0, count);
    QThread *const caller = QThread::currentThread();
    engine.run(count, job, [&](int index, JobResult &result) {
        reported.offThread = reported.offThread || QThread::currentThread() != caller;
        reported.order << index;
        ++reported.times[index];
        reported.results[index] = result;
    });
    return reported;
}

} // namespace

class tst_Engine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writesEveryDevice_data();
    void writesEveryDevice();
    void silentDevicesWaitInParallel();
    void stopLetsRunningWritesEndSafely();
    void stopBeforeRunStartsNothing();
    void throwingJobIsReportedAsInternalError();
    void taskDeliversToTheWindowThread();

private:
    QTemporaryDir dir;
    RecordFile file;
};

void tst_Engine::initTestCase()
{
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a.mpcx"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(xgRecord), qint64(xgRecord.size()));
    out.close();
    file = RecordFile::load(path);
    QVERIFY(file.loaded);
}

void tst_Engine::writesEveryDevice_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("eight at once") << 8;
    QTest::newRow("more slots than devices") << 100;
}

void tst_Engine::writesEveryDevice()
{
    QFETCH(int, jobs);
    const int count = 64;
    static Pool pool(count); // one pool for every row: the same devices each time
    pool.reset();

    Engine::Options options;
    options.jobs = jobs;
    options.replyWaitMs = 300;
    Engine engine(options);
    const Reported reported = runEngine(engine, count, writeJob(pool, file));

    QVERIFY(!reported.offThread);
    QCOMPARE(reported.times, QVector<int>(count, 1));
    for (int i = 0; i < count; ++i) {
        const Kind kind = kindOf(i);
        const JobResult &r = reported.results.at(i);
        const QString where = QStringLiteral("device %1").arg(i);
        QVERIFY2(r.status == JobStatus::Finished, qPrintable(where));
        QVERIFY2(r.operation.outcome == expectedOutcome(kind),
                 qPrintable(where + QStringLiteral(": ") + r.operation.error));
        QVERIFY2(!pool[i].writeEnabled(), qPrintable(where));
        QVERIFY2(pool[i].violations().isEmpty(), qPrintable(where));
        if (expectedOutcome(kind) == Outcome::Done) {
            QVERIFY2(r.operation.verified, qPrintable(where));
            QVERIFY2(pool[i].eeprom().left(DeviceMap::XgRecordFirstPart) ==
                         xgRecord.left(DeviceMap::XgRecordFirstPart),
                     qPrintable(where));
        } else {
            QVERIFY2(!r.operation.error.isEmpty(), qPrintable(where));
        }
        // A silent device is asked once and then given up.
        if (kind == Kind::Silent)
            QVERIFY2(pool[i].transactionCount() == 1, qPrintable(where));
    }
}

void tst_Engine::silentDevicesWaitInParallel()
{
    // Devices 0 and 1 never answer. With three slots they wait side by side
    // while the third slot writes every other device, so both are reported last.
    Pool pool(10);
    pool.reset(true);
    for (int i : {0, 1})
        pool[i].injectAt(DeviceMap::TypeTagAddress, {FaultKind::NoReply, 0}, Op::Read);

    Engine::Options options;
    options.jobs = 3;
    options.replyWaitMs = 2000; // ample for eight Writes on a busy machine
    Engine engine(options);
    const Reported reported = runEngine(engine, pool.size(), writeJob(pool, file));

    QCOMPARE(reported.order.size(), pool.size());
    QCOMPARE((QSet<int>{reported.order.at(8), reported.order.at(9)}), (QSet<int>{0, 1}));
    for (int i = 2; i < pool.size(); ++i)
        QCOMPARE(reported.results.at(i).operation.outcome, Outcome::Done);
    QCOMPARE(reported.results.at(0).operation.outcome, Outcome::Unreachable);
    QCOMPARE(reported.results.at(1).operation.outcome, Outcome::Unreachable);
}

void tst_Engine::stopLetsRunningWritesEndSafely()
{
    const int count = 16;
    Pool pool(count);
    pool.reset(true);
    // The stop comes while device 0 has write enable on: the simulator raises
    // it when it receives the enable, before it answers.
    std::atomic<bool> stop{false};
    pool[0].setObserver([&stop](const KamoSimulator::Transaction &t) {
        if (t.isWrite && t.address == DeviceMap::EepromWriteEnable && t.request.size() > 8 &&
            quint8(t.request.at(8)) == DeviceMap::WriteEnableOn)
            stop = true;
    });

    Engine::Options options;
    options.jobs = 4;
    options.replyWaitMs = 300;
    options.stopRequested = [&stop] { return stop.load(); };
    Engine engine(options);
    const Reported reported = runEngine(engine, count, writeJob(pool, file));

    QCOMPARE(reported.times, QVector<int>(count, 1));
    QCOMPARE(reported.results.at(0).operation.outcome, Outcome::Interrupted);
    // Device 0 was left with write enable off, by its last request.
    const QList<KamoSimulator::Transaction> log = pool[0].transactions();
    QVERIFY(!log.isEmpty());
    QCOMPARE(log.last().address, DeviceMap::EepromWriteEnable);
    QCOMPARE(quint8(log.last().request.at(8)), DeviceMap::WriteEnableOff);

    // Jobs that never started are reported last, in index order, and their
    // devices got nothing; the ones that ran ended done or interrupted.
    int firstNotRun = count;
    for (int i = 0; i < count; ++i) {
        if (reported.results.at(i).status == JobStatus::NotRun) {
            firstNotRun = i;
            break;
        }
    }
    QVERIFY2(firstNotRun > 0 && firstNotRun < count, "some jobs were kept from starting");
    QVector<int> notRunInOrder;
    for (int i = firstNotRun; i < count; ++i)
        notRunInOrder << i;
    QCOMPARE(reported.order.mid(firstNotRun), notRunInOrder);
    for (int i = 0; i < count; ++i) {
        const QString where = QStringLiteral("device %1").arg(i);
        QVERIFY2(!pool[i].writeEnabled(), qPrintable(where));
        QVERIFY2(pool[i].violations().isEmpty(), qPrintable(where));
        const JobResult &r = reported.results.at(i);
        if (i >= firstNotRun) {
            QVERIFY2(r.status == JobStatus::NotRun, qPrintable(where));
            QVERIFY2(pool[i].transactionCount() == 0, qPrintable(where));
        } else {
            QVERIFY2(r.status == JobStatus::Finished, qPrintable(where));
            QVERIFY2(r.operation.outcome == Outcome::Done ||
                         r.operation.outcome == Outcome::Interrupted,
                     qPrintable(where));
        }
    }
}

void tst_Engine::stopBeforeRunStartsNothing()
{
    Pool pool(3);
    pool.reset(true);
    Engine::Options options;
    options.jobs = 2;
    Engine engine(options);
    engine.requestStop();
    const Reported reported = runEngine(engine, pool.size(), writeJob(pool, file));
    QCOMPARE(reported.order, (QVector<int>{0, 1, 2}));
    for (int i = 0; i < pool.size(); ++i) {
        QVERIFY(reported.results.at(i).status == JobStatus::NotRun);
        QCOMPARE(pool[i].transactionCount(), 0);
    }
}

void tst_Engine::throwingJobIsReportedAsInternalError()
{
    Engine::Options options;
    options.jobs = 3;
    Engine engine(options);
    const Reported reported = runEngine(engine, 6, [](JobContext &context) {
        if (context.index() == 2)
            throw std::runtime_error("record table corrupt");
        if (context.index() == 4)
            throw 42;
        JobResult result;
        result.data = context.index() * 10;
        return result;
    });
    QCOMPARE(reported.times, QVector<int>(6, 1));
    for (int i : {0, 1, 3, 5}) {
        QVERIFY(reported.results.at(i).status == JobStatus::Finished);
        QCOMPARE(reported.results.at(i).data.toInt(), i * 10);
    }
    QVERIFY(reported.results.at(2).status == JobStatus::InternalError);
    QCOMPARE(reported.results.at(2).error, QStringLiteral("record table corrupt"));
    QVERIFY(reported.results.at(4).status == JobStatus::InternalError);
    QCOMPARE(reported.results.at(4).error, QStringLiteral("unknown exception"));
}

void tst_Engine::taskDeliversToTheWindowThread()
{
    Engine::Options options;
    options.jobs = 3;
    EngineTask task(options);
    QVector<int> times(12, 0);
    int reportedAtFinish = -1;
    bool offThread = false;
    connect(&task, &EngineTask::jobFinished, this, [&](int index, const JobResult &result) {
        offThread = offThread || QThread::currentThread() != thread();
        if (result.status == JobStatus::Finished && result.data.toInt() == index)
            ++times[index];
    });
    connect(&task, &EngineTask::finished, this,
            [&] { reportedAtFinish = std::accumulate(times.begin(), times.end(), 0); });
    QSignalSpy finished(&task, &EngineTask::finished);
    const JobFunction job = [](JobContext &context) {
        QThread::msleep(5);
        JobResult result;
        result.data = context.index();
        return result;
    };

    // A stop from an earlier run does not carry over into the next one.
    task.requestStop();
    QVERIFY(task.start(12, job));
    QVERIFY(task.isRunning());
    QVERIFY(!task.start(12, job));
    QVERIFY(finished.wait(10000));
    QVERIFY(!offThread);
    QCOMPARE(times, QVector<int>(12, 1));
    QCOMPARE(reportedAtFinish, 12);

    // Started again from the finished() slot's thread, after the last one ended.
    QVERIFY(!task.isRunning());
    QVERIFY(task.start(12, job));
    QVERIFY(finished.wait(10000));
    QCOMPARE(times, QVector<int>(12, 2));
}

QTEST_GUILESS_MAIN(tst_Engine)
#include "tst_engine.moc"
