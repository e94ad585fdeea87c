/*
 * Starts 16 simulated units on 127.0.1.x loopback addresses that all share one port, then times
 * scanAddresses over 256 addresses several times. The port comes from a probe socket bound to port
 * 0 on 127.0.0.1. Each run's wall time is kept, sorted, and the median and maximum are printed.
 * The verdict is ok only when the median is under 1000 ms and the last run found all 16 units.
 */
#include "scanbench.h"

#include "kamosimulator.h"
#include "rackscan.h"

#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Production;

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int Addresses = 256;
constexpr int Answering = 16;
constexpr int ReplyWaitMs = 200;
constexpr int Jobs = 64; // vorla-mpc scan's default
constexpr double TargetMs = 1000.0;

} // namespace

void benchScan(int runs)
{
    // At least three runs keep the median meaningful, and at most ten keep the bench short.
    runs = std::clamp(runs, 3, 10);
    // One port for every unit, free on 127.0.0.1 and so, in practice, on
    // the other loopback addresses too.
    quint16 port = 0;
    {
        // The probe closes at the end of this block, which frees the port again before the
        // simulators bind it.
        QUdpSocket probe;
        if (probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
            port = probe.localPort();
    }
    const quint32 first = QHostAddress(QStringLiteral("127.0.1.0")).toIPv4Address();
    std::vector<std::unique_ptr<KamoSimulator>> units;
    for (int i = 0; i < Answering; ++i) {
        units.push_back(std::make_unique<KamoSimulator>(KamoSimulator::Family::Xg, i % 2 == 0));
        const quint32 address = first + quint32(i * (Addresses / Answering) + 1);
        // On failure the function returns, and the simulators already started are destroyed with
        // the vector.
        if (port == 0 || !units.back()->start(QHostAddress(address), port)) {
            std::fprintf(stderr, "vorla-bench: no simulator on %s:%u\n",
                         qPrintable(ipv4Text(address)), port);
            return;
        }
    }
    QVector<quint32> addresses;
    for (int i = 0; i < Addresses; ++i)
        addresses << first + quint32(i);

    Engine::Options options;
    options.jobs = Jobs;
    options.replyWaitMs = ReplyWaitMs;
    std::vector<double> ms;
    int answered = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const ScanOutcome outcome = scanAddresses(addresses, port, options, nullptr);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Only the last run's row count reaches the verdict.
        answered = outcome.rows.size();
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this takes the upper middle value, so for 4 runs it is ms[2].
    const double median = ms[ms.size() / 2];
    std::printf("\nRack audit (vorla-mpc scan): %d addresses on 127.0.1.0/24, %d answering, "
                "%d jobs, %d ms reply wait\n",
                Addresses, Answering, Jobs, ReplyWaitMs);
    std::printf("%-44s %5s %9s %9s\n", "row", "runs", "median", "max");
    std::printf("%-44s %5zu %9.1f %9.1f ms (%d of %d answered)  %s (< %.0f ms)\n", "scan",
                ms.size(), median, ms.back(), answered, Answering,
                median < TargetMs && answered == Answering ? "ok  " : "MISS", TargetMs);
}
