#include "clibench.h"

#include "devicemap.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QCoreApplication>
#include <QDir>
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
    std::vector<double> ms;
    Timed timed;
    for (int i = 0; i < runs; ++i) {
        prepare();
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        const auto start = Clock::now();
        process.start(program, arguments);
        process.waitForFinished(60000);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        timed.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    std::sort(ms.begin(), ms.end());
    timed.medianMs = ms[ms.size() / 2];
    timed.maxMs = ms.back();
    return timed;
}

void printRow(const char *name, int runs, const Timed &t, double targetMs, int expectedExit)
{
    const bool ok = t.medianMs <= targetMs && t.exitCode == expectedExit;
    std::printf("%-44s %5d %9.1f %9.1f %5d  %s (<= %.0f ms, exit %d)\n", name, runs, t.medianMs,
                t.maxMs, t.exitCode, ok ? "ok  " : "MISS", targetMs, expectedExit);
}

} // namespace

bool benchCommandLine(int runs)
{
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
    sched_setaffinity(0, sizeof all, &all);

    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("bench.mpcx"));
    {
        QFile file(record);
        if (!file.open(QIODevice::WriteOnly) || file.write(makeSampleRecord(2, "BENCHXG")) != 22)
            return false;
    }

    std::printf("\n%-44s %5s %9s %9s %5s  %s\n", "vorla-mpc, whole process (ms)", "runs", "median",
                "max", "exit", "target");
    std::printf("%s\n", QByteArray(100, '-').constData());

    // One write, verified, of a blank XG device (initialization included).
    KamoSimulator one(Family::Xg, true);
    one.start(QHostAddress(QHostAddress::LocalHost), 0);
    const Timed write =
        timeProcess(program,
                    {QStringLiteral("write"), QStringLiteral("--yes"), QStringLiteral("--json"),
                     QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(one.port()), record},
                    runs, [&one] { one.resetDevice(Family::Xg, true); });
    printRow("write --yes --json (blank XG, verified)", runs, write, 30, 0);

    // A batch over 64 simulated devices, one simulator each.
    const int devices = 64;
    std::vector<std::unique_ptr<KamoSimulator>> sims;
    QByteArray manifest("address,port,file\n");
    for (int i = 0; i < devices; ++i) {
        sims.emplace_back(new KamoSimulator(Family::Xg, true));
        sims.back()->start(QHostAddress(QHostAddress::LocalHost), 0);
        manifest += "127.0.0.1," + QByteArray::number(sims.back()->port()) + "," +
                    QFile::encodeName(record) + "\n";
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
    const auto resetAll = [&sims](int silent) {
        for (size_t i = 0; i < sims.size(); ++i) {
            sims[i]->resetDevice(Family::Xg, true);
            if (int(i) < silent)
                sims[i]->injectAt(DeviceMap::TypeTagAddress, {KamoSimulator::FaultKind::NoReply, 0},
                                  KamoSimulator::Op::Read);
        }
    };
    const int batchRuns = std::max(1, runs / 4);
    printRow("batch, 64 devices, --jobs 8", batchRuns,
             timeProcess(program, batch, batchRuns, [&] { resetAll(0); }), 1000, 0);
    printRow("batch, 64 devices, 8 silent, --timeout 1000", batchRuns,
             timeProcess(program, batch, batchRuns, [&] { resetAll(8); }), 2500, 9);
    return true;
}
