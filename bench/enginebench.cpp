/*
 * Benchmarks the production Engine in-process as it makes verified writes of one sample record to
 * 64 simulated XG devices with 8 jobs, once with every device answering and once with 8 silent.
 * Each job builds its own DeviceLink and calls writeMpc, and runWrites counts the jobs that finish
 * with Outcome::Done. To measure peak memory, benchEngine starts this same executable again with
 * --engine-memory. engineMemoryChild runs 100 or 1,000 writes and prints ru_maxrss, and the two
 * readings are compared as a ratio.
 */
#include "enginebench.h"

#include "devicelink.h"
#include "devicemap.h"
#include "engine.h"
#include "kamosimulator.h"
#include "samplerecord.h"
#include "writempc.h"
#include "writexg.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

using namespace Production;

namespace
{

using Clock = std::chrono::steady_clock;
using Family = KamoSimulator::Family;

// Verified Writes of file, job i to the simulator at ports[i % ports.size()].
JobFunction writeJob(const QVector<quint16> &ports, const RecordFile &file)
{
    // ports and file are captured by value so the job stays valid for as long as the engine holds
    // it; with 64 ports, job 70 goes to port index 6.
    return [ports, file](JobContext &context) {
        JobOperator op(context, true);
        const Target target = Target::fromTexts(
            QStringLiteral("127.0.0.1"), QString::number(ports.at(context.index() % ports.size())));
        DeviceLink link(context.client(), target, op);
        XgWorkingState xg;
        WriteOptions options;
        options.verify = true;
        JobResult result;
        result.operation = writeMpc(link, file, xg, options);
        return result;
    };
}

bool writeRecord(const QString &path)
{
    QFile out(path);
    const QByteArray record = makeSampleRecord(2, "BENCHXG");
    // True only when the whole record was written.
    return out.open(QIODevice::WriteOnly) && out.write(record) == record.size();
}

struct EngineRun {
    double ms = 0;
    int done = 0;
};

// Times a complete engine.run of count jobs; done counts only results with status Finished and
// outcome Done.
EngineRun runWrites(int count, int jobs, int replyWaitMs, const QVector<quint16> &ports,
                    const RecordFile &file)
{
    Engine::Options options;
    options.jobs = jobs;
    options.replyWaitMs = replyWaitMs;
    Engine engine(options);
    EngineRun run;
    const auto start = Clock::now();
    engine.run(count, writeJob(ports, file), [&run](int, JobResult &result) {
        if (result.status == JobStatus::Finished && result.operation.outcome == Outcome::Done)
            ++run.done;
    });
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return run;
}

void printRow(const char *name, int runs, const std::vector<double> &ms, int done, int expected,
              double targetMs)
{
    // ms must already be sorted (benchEngine sorts it) so that the middle index is the median and
    // back() is the maximum.
    const double median = ms[ms.size() / 2];
    const bool ok = median <= targetMs && done == expected;
    std::printf("%-44s %5d %9.1f %9.1f %5d  %s (<= %.0f ms, %d done)\n", name, runs, median,
                ms.back(), done, ok ? "ok  " : "MISS", targetMs, expected);
}

// Peak resident size of a child that runs `jobs` Writes, in KiB; -1 on failure.
long childPeakKb(int jobs, const QVector<quint16> &ports)
{
    QStringList portTexts;
    for (quint16 port : ports)
        portTexts << QString::number(port);
    QProcess child;
    child.setStandardInputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--engine-memory"), QString::number(jobs),
                 portTexts.join(QLatin1Char(','))});
    // A child that exceeds 120 s or exits with a nonzero code gives -1, as does unparsable output
    // below.
    if (!child.waitForFinished(120000) || child.exitCode() != 0)
        return -1;
    bool ok = false;
    const long kb = child.readAllStandardOutput().trimmed().toLong(&ok);
    return ok ? kb : -1;
}

} // namespace

// Expects the argument layout built by childPeakKb: the flag, then the job count, then
// comma-separated ports. Exits 2 on bad input, 1 when not every job is done, and 0 otherwise.
int engineMemoryChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Discards every Qt log message so nothing but the number is written by this process.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = QCoreApplication::arguments();
    const int jobs = args.value(2).toInt();
    QVector<quint16> ports;
    for (const QString &text : args.value(3).split(QLatin1Char(','))) {
        if (!text.isEmpty())
            ports << quint16(text.toUInt());
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.mpcx"));
    if (jobs < 1 || ports.isEmpty() || !writeRecord(path))
        return 2;
    // The same 8 jobs and 1000 ms reply wait as the in-process rows, so memory figures match those
    // runs.
    const EngineRun run = runWrites(jobs, 8, 1000, ports, RecordFile::load(path));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is reported in kilobytes, which childPeakKb reads back as KiB.
    std::printf("%ld\n", long(usage.ru_maxrss));
    return run.done == jobs ? 0 : 1;
}

void benchEngine(int runs)
{
    // The engine's workers and the simulators run on every processor.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof all, &all);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.mpcx"));
    if (!writeRecord(path))
        return;
    const RecordFile file = RecordFile::load(path);

    const int devices = 64;
    std::vector<std::unique_ptr<KamoSimulator>> sims;
    QVector<quint16> ports;
    for (int i = 0; i < devices; ++i) {
        sims.emplace_back(new KamoSimulator(Family::Xg, true));
        sims.back()->start(QHostAddress(QHostAddress::LocalHost), 0);
        ports << sims.back()->port();
    }
    const auto resetAll = [&sims](int silent) {
        for (size_t i = 0; i < sims.size(); ++i) {
            sims[i]->resetDevice(Family::Xg, true);
            if (int(i) < silent)
                sims[i]->injectAt(DeviceMap::TypeTagAddress, {KamoSimulator::FaultKind::NoReply, 0},
                                  KamoSimulator::Op::Read);
        }
    };

    std::printf("\n%-44s %5s %9s %9s %5s  %s\n", "engine, in process (ms)", "runs", "median", "max",
                "done", "target");
    std::printf("%s\n", QByteArray(100, '-').constData());

    const int batchRuns = std::max(1, runs / 4);
    // Expected completions are 64 with all devices answering and 56 with 8 silent; the limits are
    // 100 ms and 1150 ms.
    for (int silent : {0, 8}) {
        std::vector<double> ms;
        int done = 0;
        for (int r = 0; r < batchRuns; ++r) {
            resetAll(silent);
            const EngineRun run = runWrites(devices, 8, 1000, ports, file);
            ms.push_back(run.ms);
            // Only the last run's count is reported.
            done = run.done;
        }
        std::sort(ms.begin(), ms.end());
        printRow(silent == 0 ? "64 devices, 8 jobs" : "64 devices, 8 silent, 1000 ms timeout",
                 batchRuns, ms, done, devices - silent, silent == 0 ? 100 : 1150);
    }

    // Peak memory: the jobs spread over the 64 simulators, 64 apart, so that
    // no two of the 8 running jobs share one.
    resetAll(0);
    const long small = childPeakKb(100, ports);
    const long large = childPeakKb(1000, ports);
    if (small <= 0 || large <= 0) {
        std::printf("%-44s could not be measured\n", "peak memory, 100 and 1,000 jobs");
        return;
    }
    // A ratio of at most 1.2 means ten times the jobs may raise peak memory by no more than 20
    // percent.
    const double ratio = double(large) / double(small);
    std::printf("%-44s %ld KiB / %ld KiB = %.2fx  %s (<= 1.2x)\n", "peak memory, 1,000 / 100 jobs",
                large, small, ratio, ratio <= 1.2 ? "ok  " : "MISS");
}
