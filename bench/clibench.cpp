#include "clibench.h"

#include "devicemap.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
using Family = KamoSimulator::Family;

// Result of a timed series: the median and slowest run in milliseconds, and an exit code taken
// from the last run only.
struct Timed {
    double medianMs = 0;
    double maxMs = 0;
    int exitCode = -1;
};

// Runs the program `runs` times (prepare() before each) and times each run
// from start to exit.
Timed timeProcess(const QString &program, const QStringList &arguments, int runs,
                  const std::function<void()> &prepare)
{
    // Collects one duration per run; the list is sorted afterwards so that the median and maximum
    // can be read off by index.
    std::vector<double> ms;
    Timed timed;
    for (int i = 0; i < runs; ++i) {
        // prepare() runs before the clock starts, so its work is never part of the timing.
        prepare();
        QProcess process;
        // All three streams go to the null device, so child output never mixes into the printed
        // table.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        const auto start = Clock::now();
        process.start(program, arguments);
        // Waits at most 60 s; the elapsed time is recorded whether or not the process finished
        // within that wait.
        process.waitForFinished(60000);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // An abnormal exit, such as a crash, is reported as -1 so it can never match an expected
        // exit code.
        timed.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    std::sort(ms.begin(), ms.end());
    // Upper median: with 4 runs sorted as 10, 12, 14, 30, index 2 picks 14.
    timed.medianMs = ms[ms.size() / 2];
    timed.maxMs = ms.back();
    return timed;
}

// Runs every argument list as its own process, `parallel` at a time (as
// `xargs -P` does), `runs` times; each run is timed from the first start to
// the last exit. exitCode is the last run's highest.
Timed timeProcesses(const QString &program, const QList<QStringList> &argumentLists, int parallel,
                    int runs, const std::function<void()> &prepare)
{
    std::vector<double> ms;
    Timed timed;
    for (int run = 0; run < runs; ++run) {
        prepare();
        // Each run gets its own event loop and its own process list, so nothing carries over from
        // earlier runs except the timing vector.
        QEventLoop loop;
        std::vector<std::unique_ptr<QProcess>> processes;
        int next = 0;
        int running = 0;
        int worst = 0;
        // std::function lets the finished handler call startMore again, refilling a free slot as
        // soon as any process exits.
        std::function<void()> startMore = [&] {
            while (running < parallel && next < argumentLists.size()) {
                // The QProcess objects live on the heap inside unique_ptrs, so the raw pointer
                // stays valid even when the vector grows, and every process is destroyed when the
                // run ends.
                processes.emplace_back(new QProcess);
                QProcess *process = processes.back().get();
                process->setStandardInputFile(QProcess::nullDevice());
                process->setStandardOutputFile(QProcess::nullDevice());
                process->setStandardErrorFile(QProcess::nullDevice());
                QObject::connect(
                    process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                    [&](int code, QProcess::ExitStatus status) {
                        // 256 is above any normal exit status, so a crashed child outweighs any
                        // exit code in the maximum.
                        worst = std::max(worst, status == QProcess::NormalExit ? code : 256);
                        --running;
                        startMore();
                        // running reaches zero only after startMore has found no argument list
                        // left to start, meaning every process of this run has exited.
                        if (running == 0)
                            loop.quit();
                    });
                // The argument list is chosen by next before it is incremented, so each list
                // starts exactly once per run.
                process->start(program, argumentLists.at(next++));
                ++running;
            }
        };
        const auto start = Clock::now();
        startMore();
        loop.exec();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Overwritten on each run, so only the last run's worst code is returned.
        timed.exitCode = worst;
    }
    std::sort(ms.begin(), ms.end());
    timed.medianMs = ms[ms.size() / 2];
    timed.maxMs = ms.back();
    return timed;
}

// One table row, marked ok only when the median is within targetMs and the exit code equals
// expectedExit.
void printRow(const char *name, int runs, const Timed &t, double targetMs, int expectedExit)
{
    const bool ok = t.medianMs <= targetMs && t.exitCode == expectedExit;
    std::printf("%-44s %5d %9.1f %9.1f %5d  %s (<= %.0f ms, exit %d)\n", name, runs, t.medianMs,
                t.maxMs, t.exitCode, ok ? "ok  " : "MISS", targetMs, expectedExit);
}

} // namespace

bool benchCommandLine(int runs)
{
    // vorla-mpc is looked up in the cli directory beside the bench binary's own directory.
    const QString program =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/vorla-mpc"));
    if (!QFileInfo(program).isExecutable()) {
        std::printf("\nvorla-mpc not built: no command-line rows\n");
        return false;
    }
    // The command line's own processes run on every processor, as they would.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &all);
    // pid 0 applies the mask to the calling thread, and processes started from it inherit the
    // mask.
    sched_setaffinity(0, sizeof all, &all);

    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("bench.mpcx"));
    {
        QFile file(record);
        // Any open failure, or a write of anything other than 22 bytes, ends the bench with false
        // before any row is printed.
        if (!file.open(QIODevice::WriteOnly) || file.write(makeSampleRecord(2, "BENCHXG")) != 22)
            return false;
    }

    std::printf("\n%-44s %5s %9s %9s %5s  %s\n", "vorla-mpc, whole process (ms)", "runs", "median",
                "max", "exit", "target");
    std::printf("%s\n", QByteArray(100, '-').constData());

    // One write, verified, of a blank XG device (initialization included).
    KamoSimulator one(Family::Xg, true);
    // Port 0 is passed and the port actually in use is read back through port().
    one.start(QHostAddress(QHostAddress::LocalHost), 0);
    // The device is reset to a blank XG state before each run, so every timed write starts from
    // the same state.
    const Timed write =
        timeProcess(program,
                    {QStringLiteral("write"), QStringLiteral("--yes"), QStringLiteral("--json"),
                     QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(one.port()), record},
                    runs, [&one] { one.resetDevice(Family::Xg, true); });
    // A single verified write must have a median of at most 30 ms and exit 0.
    printRow("write --yes --json (blank XG, verified)", runs, write, 30, 0);

    // The same write with an SQLite record store: the store is made anew and
    // the record imported before each run (not timed), so that every run
    // claims, writes and records as a first write does.
    const QString store = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("bench.sqlite"));
    const Timed storeWrite = timeProcess(
        program,
        {QStringLiteral("write"), QStringLiteral("--yes"), QStringLiteral("--json"),
         QStringLiteral("--store"), store, QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
         QStringLiteral("-p"), QString::number(one.port()), record},
        runs, [&] {
            one.resetDevice(Family::Xg, true);
            // The SQLite database and its -wal and -shm side files are deleted, so the import
            // below builds a brand-new store.
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::remove(dir.filePath(QStringLiteral("bench.sqlite") + QLatin1String(suffix)));
            QProcess::execute(program,
                              {QStringLiteral("pool"), QStringLiteral("import"),
                               QStringLiteral("-q"), QStringLiteral("--store"), store, record});
        });
    // The target is relative: for example, a plain write median of 20 ms gives a limit of 26 ms.
    printRow("write --yes --json --store (SQLite)", runs, storeWrite, 1.3 * write.medianMs, 0);
    // The 0.001 floor keeps the ratio finite if the plain write's median is zero.
    const double storeRatio = storeWrite.medianMs / std::max(write.medianMs, 0.001);
    std::printf("%-44s %5s %9.3f %9s %5s  %s (<= 1.3)\n", "write with store / without", "",
                storeRatio, "", "", storeRatio <= 1.3 ? "ok  " : "MISS");

    // A batch over 64 simulated devices, one simulator and one record each
    // (a record goes into one device only).
    const int devices = 64;
    std::vector<std::unique_ptr<KamoSimulator>> sims;
    QList<QStringList> separateWrites;
    QByteArray manifest("address,port,file\n");
    for (int i = 0; i < devices; ++i) {
        const QString path = dir.filePath(QStringLiteral("unit%1.mpcx").arg(i));
        QFile file(path);
        // Every device gets its own record file with a distinct name suffix, XG-0 to XG-63.
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(makeSampleRecord(2, "XG-" + QByteArray::number(i))) != 22)
            return false;
        sims.emplace_back(new KamoSimulator(Family::Xg, true));
        sims.back()->start(QHostAddress(QHostAddress::LocalHost), 0);
        const QString port = QString::number(sims.back()->port());
        // One manifest row per simulator in address,port,file order, matching the header;
        // encodeName gives the path in the local 8-bit file name encoding.
        manifest += "127.0.0.1," + port.toLatin1() + "," + QFile::encodeName(path) + "\n";
        separateWrites << QStringList{QStringLiteral("write"),
                                      QStringLiteral("--yes"),
                                      QStringLiteral("--json"),
                                      QStringLiteral("-a"),
                                      QStringLiteral("127.0.0.1"),
                                      QStringLiteral("-p"),
                                      port,
                                      path};
    }
    const QString manifestPath = dir.filePath(QStringLiteral("devices.csv"));
    {
        QFile file(manifestPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(manifest) != manifest.size())
            return false;
    }
    const QStringList batch{QStringLiteral("batch"),     manifestPath,
                            QStringLiteral("--jobs"),    QStringLiteral("8"),
                            QStringLiteral("--yes"),     QStringLiteral("--json"),
                            QStringLiteral("--timeout"), QStringLiteral("1000")};
    // Simulators with an index below silent get a NoReply fault on reads at TypeTagAddress;
    // resetAll(8) silences simulators 0 to 7 and resets the rest to blank.
    const auto resetAll = [&sims](int silent) {
        for (size_t i = 0; i < sims.size(); ++i) {
            sims[i]->resetDevice(Family::Xg, true);
            if (int(i) < silent)
                sims[i]->injectAt(DeviceMap::TypeTagAddress, {KamoSimulator::FaultKind::NoReply, 0},
                                  KamoSimulator::Op::Read);
        }
    };
    // Multi-device cases run a quarter as often, but at least once: runs 10 gives 2, and runs 3
    // gives 1.
    const int batchRuns = std::max(1, runs / 4);
    // Side by side: the same 64 writes as separate processes, 8 at a time.
    const Timed separate =
        timeProcesses(program, separateWrites, 8, batchRuns, [&] { resetAll(0); });
    // Its 10 s limit is loose, because this row mainly serves as the baseline for the ratio below.
    printRow("64 x write, 8 processes at a time", batchRuns, separate, 10000, 0);
    const Timed inProcess = timeProcess(program, batch, batchRuns, [&] { resetAll(0); });
    printRow("batch, 64 devices, --jobs 8", batchRuns, inProcess, 100, 0);
    // The batch must take at most a tenth of the separate-process time, for example 300 ms against
    // 3000 ms.
    const double ratio = inProcess.medianMs / std::max(separate.medianMs, 0.001);
    std::printf("%-44s %5s %9.3f %9s %5s  %s (<= 0.1)\n", "batch / separate writes", "", ratio, "",
                "", ratio <= 0.1 ? "ok  " : "MISS");
    // With 8 silent devices, the batch must end within 1150 ms, that is the 1000 ms timeout plus
    // 150 ms, and exit with code 9.
    printRow("batch, 64 devices, 8 silent, --timeout 1000", batchRuns,
             timeProcess(program, batch, batchRuns, [&] { resetAll(8); }), 1150, 9);
    return true;
}
