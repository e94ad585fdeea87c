/*
 * Measures how much the production station adds to each unit cycle beyond the device work itself.
 * A SQLite store gets runs + 1 distinct XG records and a 22-byte record file is written;
 * bareCycles then times the poll, identify, read, RAM settings, verified write and removal poll
 * done directly, and a Station run with BenchFront playing arriving and leaving units times the
 * same cycle. Simulator start and stop are kept out of both timings. The medians' difference is
 * printed against a 5 ms target, marked MISS also when any unit did not pass.
 */
#include "stationbench.h"

#include "devicelink.h"
#include "identify.h"
#include "kamosimulator.h"
#include "productname.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "station.h"
#include "unitjob.h"
#include "writempc.h"
#include "writexg.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace Production;

namespace
{

using Clock = std::chrono::steady_clock;
using Family = KamoSimulator::Family;

// The poll interval of the station and the reply wait of the bare poller, so both look for a unit
// the same way.
constexpr int PollMs = 50;
// The largest median overhead per cycle that still reads ok.
constexpr double TargetMs = 5.0;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

QByteArray benchRecord(int n)
{
    QByteArray record = makeSampleRecord(InterfaceXg, "BENCHXG");
    // Bytes 13 to 16 carry n little-endian, so each record differs: n = 258 writes 0x02, 0x01, 0,
    // 0, and -1 writes four 0xFF bytes.
    for (int i = 0; i < 4; ++i)
        record[13 + i] = char((n >> (8 * i)) & 0xFF);
    return record;
}

class Silent : public Operator
{
public:
    // Confirms every question and drops every message, so nothing waits on an operator.
    bool confirm(const QString &, const QString &, MessageIcon) override { return true; }
    void tell(const QString &, const QString &, MessageIcon) override {}
};

// Plays units: one appears at each wait, leaves at each removal. A cycle is
// the time from a unit's appearance to the station's next wait, without the
// simulator's own start and stop.
class BenchFront : public StationFrontEnd
{
public:
    BenchFront(KamoSimulator &sim, quint16 port, int units) : sim(sim), port(port), left(units) {}

    void phaseChanged(StationPhase phase) override
    {
        const auto now = Clock::now();
        if (phase == StationPhase::Waiting) {
            // Each wait after the first closes a cycle, less the time Removing spent stopping the
            // simulator. With left = 10, ten waits start a unit and the eleventh records the tenth
            // cycle and asks the station to stop.
            if (started)
                cycles.push_back(msBetween(cycleStart, now) - hooksMs);
            if (left-- <= 0) {
                stop = true;
                return;
            }
            sim.resetDevice(Family::Xg, true);
            sim.start(QHostAddress::LocalHost, port);
            started = true;
            hooksMs = 0;
            // Taken after the simulator is up, so its start is outside the cycle.
            cycleStart = Clock::now();
        } else if (phase == StationPhase::Removing) {
            sim.stop();
            // Only sim.stop's own time is added, to be taken off the cycle at the next wait.
            hooksMs += msBetween(now, Clock::now());
        }
    }
    void poolChanged(const QMap<QString, int> &, bool) override {}
    bool waitForSerial(int, QString *serial) override
    {
        // Answers at once with an empty serial, so the station is never held here.
        serial->clear();
        return true;
    }
    void unitFinished(const UnitResult &r) override
    {
        passed += r.pass;
        // Only the last unit's transaction count is kept.
        transactions = r.transactions;
    }
    void warning(const QString &) override {}
    bool stopRequested() override { return stop; }

    KamoSimulator &sim;
    quint16 port;
    int left;
    bool stop = false;
    bool started = false;
    double hooksMs = 0;
    Clock::time_point cycleStart;
    std::vector<double> cycles;
    int passed = 0;
    int transactions = 0;
};

// The same device work without the station: the poll that finds the unit,
// identify and read, RAM settings, the verified write, the poll that finds
// it gone (simulator start and stop not timed).
std::vector<double> bareCycles(KamoSimulator &sim, quint16 port, const RecordFile &file, int runs)
{
    std::vector<double> ms;
    // The working client waits up to 5 s for a reply; the poller waits only PollMs, as the
    // station's poll is set to.
    QVoAmo client;
    client.replyWaitMs = 5000;
    QVoAmo poller;
    poller.replyWaitMs = PollMs;
    Silent op;
    const Target target = Target::fromTexts(QStringLiteral("127.0.0.1"), QString::number(port));
    for (int i = 0; i < runs; ++i) {
        sim.resetDevice(Family::Xg, true);
        sim.start(QHostAddress::LocalHost, port);
        const auto start = Clock::now();
        bool commError = true;
        DeviceLink poll(poller, target, op);
        probeDeviceType(poll, false, commError);
        DeviceLink link(client, target, op);
        readEeprom(link);
        Production::readRamSettings(link);
        WriteOptions options;
        options.readBefore = options.skipInstalled = options.verify = true;
        options.recheckFamily = options.extensionMustCopy = true;
        XgWorkingState xg;
        const OperationResult r = writeMpc(link, file, xg, options);
        const auto beforeStop = Clock::now();
        sim.stop();
        const auto afterStop = Clock::now();
        DeviceLink gone(poller, target, op);
        probeDeviceType(gone, false, commError);
        // The timed span leaves out the simulator's stop between the write and the removal probe.
        ms.push_back(msBetween(start, beforeStop) + msBetween(afterStop, Clock::now()));
        // commError must be true after probing the stopped simulator, so the unit was seen gone,
        // and the write must report Done.
        if (r.outcome != Outcome::Done || !commError)
            std::fprintf(stderr, "vorla-bench: the bare cycle did not write\n");
    }
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count the upper middle is taken: of four values, index 2.
    return values.empty() ? 0 : values[values.size() / 2];
}

double percentile90(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Of ten values, index 9, the largest; of twenty, index 18.
    return values.empty() ? 0 : values[(values.size() * 9) / 10];
}

} // namespace

void benchStation(int runs)
{
    // Fewer than ten runs are raised to ten.
    runs = std::max(runs, 10);
    QTemporaryDir dir;
    RecordStore store;
    const QString url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("bench.sqlite"));
    QVector<ImportItem> items;
    for (int n = 0; n < runs + 1; ++n)
        items << ImportItem{QStringLiteral("b%1.mpcx").arg(n), benchRecord(n)};
    if (!store.open(url, OpenMode::Create).ok() ||
        !store.importRecords(items, ImportOptions()).ok()) {
        std::fprintf(stderr, "vorla-bench: the station's store cannot be made\n");
        return;
    }
    // Closed before the station opens the same file through the URL.
    store.close();
    const QString recordPath = dir.filePath(QStringLiteral("bare.mpcx"));
    QFile recordFile(recordPath);
    // A record is 22 bytes; a short write counts as failure.
    if (!recordFile.open(QIODevice::WriteOnly) || recordFile.write(benchRecord(-1)) != 22) {
        std::fprintf(stderr, "vorla-bench: the record file cannot be written\n");
        return;
    }
    recordFile.close();

    KamoSimulator sim;
    // Started on a free port only to learn its number; every unit later starts the simulator again
    // on that port.
    sim.start();
    const quint16 port = sim.port();
    sim.stop();

    const std::vector<double> bare = bareCycles(sim, port, RecordFile::load(recordPath), runs);

    StationSettings settings;
    settings.storeUrl = url;
    settings.address = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.pollMs = PollMs;
    settings.warnBelow = 0;
    settings.stationName = QStringLiteral("bench");
    BenchFront front(sim, port, runs);
    const int code = Station(settings, front).run();

    const double bareMedian = median(bare);
    const double cycleMedian = median(front.cycles);
    const double overhead = cycleMedian - bareMedian;
    std::printf("\nStation unit cycle (appears, written, verified, removed, detected as removed), "
                "--poll-ms %d, SQLite store in %s\n",
                PollMs, qPrintable(dir.path()));
    std::printf("%-44s %5s %9s %9s\n", "row", "runs", "median", "p90");
    std::printf("%-44s %5zu %9.2f %9.2f ms\n", "device work alone (same transactions, polls)",
                bare.size(), bareMedian, percentile90(bare));
    std::printf("%-44s %5zu %9.2f %9.2f ms (%d transactions a unit, %d of %d passed, exit %d)\n",
                "station cycle", front.cycles.size(), cycleMedian, percentile90(front.cycles),
                front.transactions, front.passed, runs, code);
    // Reads MISS when the overhead exceeds TargetMs or fewer than runs units passed.
    std::printf("%-44s %5s %9.2f %9s ms  %s (<= %.0f ms)\n", "overhead beyond the device work", "",
                overhead, "", overhead <= TargetMs && front.passed == runs ? "ok  " : "MISS",
                TargetMs);
}
