// The soak's faults, drawn from the seed: device faults, units pulled,
// processes signalled, writes at a station's fixture, the store stopped or locked.

#include "soakrun.h"

#include "devicemap.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>

namespace SoakBench
{

void SoakRun::scheduleFault()
{
    if (ending || o.faultsPerMinute <= 0)
        return;
    std::exponential_distribution<double> gap(o.faultsPerMinute / 60000.0);
    QTimer::singleShot(int(qMin(gap(rng), 60000.0)), this, [this] {
        injectFault();
        scheduleFault();
    });
}

namespace
{

// The kinds of fault and their shares of the draws, as running sums.
struct Share {
    const char *kind;
    double upTo;
};
const Share shares[] = {{"device fault", 0.40}, {"write enable", 0.52},
                        {"unit pulled", 0.60},  {"SIGKILL", 0.71},
                        {"SIGTERM", 0.80},      {"write at a station's fixture", 0.83},
                        {"store", 1.0}};

} // namespace

void SoakRun::injectFault()
{
    if (ending)
        return;
    // A fault that cannot be injected now (the server is already down, no
    // unit to pull) is drawn again rather than dropped.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const double r = uniform();
        QString kind = QStringLiteral("store");
        for (const Share &share : shares)
            if (r < share.upTo) {
                kind = QString::fromLatin1(share.kind);
                break;
            }
        if (kind == QLatin1String("store"))
            kind = pg ? QStringLiteral("server stopped") : QStringLiteral("store locked");
        ++drawn[kind];
        if (tryFault(kind)) {
            ++injected[kind];
            ++faultsInjected;
            return;
        }
    }
}

bool SoakRun::tryFault(const QString &kind)
{
    if (kind == QLatin1String("device fault"))
        return deviceFault();
    if (kind == QLatin1String("write enable"))
        return writeEnableFault();
    if (kind == QLatin1String("unit pulled")) {
        std::vector<int> candidates;
        for (size_t f = 0; f < fixtures.size(); ++f)
            if (fixtures[f].unit >= 0 && !fixtures[f].swapping && fixtures[f].sim->isPresent())
                candidates.push_back(int(f));
        if (candidates.empty())
            return false;
        pullUnit(candidates[size_t(pick(int(candidates.size())))], kind);
        return true;
    }
    if (kind == QLatin1String("SIGKILL") || kind == QLatin1String("SIGTERM"))
        return signalProcess(kind == QLatin1String("SIGKILL"));
    if (kind == QLatin1String("write at a station's fixture"))
        return intrude();
    if (kind == QLatin1String("server stopped"))
        return stopServer();
    return lockFile();
}

// Faults aimed at the disable of write enable, so that a lost disable shows
// within a minute: its reply lost, its request lost, the unit pulled right
// after the enable, or (with --unstored-disable) the disable not performed.
bool SoakRun::writeEnableFault()
{
    std::vector<int> occupied;
    for (size_t f = 0; f < fixtures.size(); ++f)
        if (fixtures[f].unit >= 0 && !fixtures[f].swapping)
            occupied.push_back(int(f));
    if (occupied.empty())
        return false;
    const int f = occupied[size_t(pick(int(occupied.size())))];
    const int way = pick(o.unstoredDisable ? 4 : 3);
    if (way == 2) {
        note(f, QStringLiteral("unit to be pulled right after the next write enable"));
        pullAfterEnable(f, fixtures[size_t(f)].generation, now());
        return true;
    }
    struct Kind {
        FaultKind kind;
        const char *name;
    };
    static const Kind kinds[] = {{FaultKind::ReplyLost, "reply lost"},
                                 {FaultKind::NoReply, "request lost"},
                                 {FaultKind::None, ""},
                                 {FaultKind::Unstored, "acknowledged, not stored"}};
    const Kind &k = kinds[way];
    // The control is written twice a job: the enable, then the disable.
    fixtures[size_t(f)].sim->injectAt(DeviceMap::EepromWriteEnable, {k.kind, 0},
                                      KamoSimulator::Op::Write, 1, 1);
    const QString what = QStringLiteral("%1 at the disable").arg(QString::fromLatin1(k.name));
    ++faultCounts[what];
    note(f, what + QStringLiteral(" (the second write to the write enable control)"));
    return true;
}

// Pulls the unit as soon as its write enable is on; gives up when the unit
// leaves first or no job enables it within 10 s.
void SoakRun::pullAfterEnable(int f, int generation, qint64 since)
{
    Fixture &fx = fixtures[size_t(f)];
    if (ending || fx.generation != generation || fx.unit < 0)
        return;
    if (now() - since > 10000) {
        note(f, QStringLiteral("no write enable seen: nothing pulled"));
        return;
    }
    if (fx.sim->writeEnabled() && fx.sim->isPresent()) {
        pullUnit(f, QStringLiteral("unit pulled right after the enable"));
        return;
    }
    QTimer::singleShot(2, this,
                       [this, f, generation, since] { pullAfterEnable(f, generation, since); });
}

// A device fault at a random fixture: at its next transaction, at the next
// write to one of the places a record goes, or at the read-back after it.
bool SoakRun::deviceFault()
{
    std::vector<int> occupied;
    for (size_t f = 0; f < fixtures.size(); ++f)
        if (fixtures[f].unit >= 0)
            occupied.push_back(int(f));
    if (occupied.empty())
        return false;
    const int f = occupied[size_t(pick(int(occupied.size())))];
    struct Kind {
        FaultKind kind;
        const char *name;
    };
    static const Kind kinds[] = {{FaultKind::ReplyLost, "reply lost"},
                                 {FaultKind::NoReply, "request lost"},
                                 {FaultKind::WrongCommand, "refused"},
                                 {FaultKind::Unstored, "acknowledged, not stored"},
                                 {FaultKind::Delay, "late reply"}};
    const Kind &k = kinds[pick(5)];
    const KamoSimulator::Fault fault{k.kind, k.kind == FaultKind::Delay ? o.timeoutMs + 200 : 0};
    static const quint32 places[] = {DeviceMap::EepromBase,
                                     DeviceMap::EepromWriteEnable,
                                     DeviceMap::EepromState,
                                     DeviceMap::EepromExtension,
                                     DeviceMap::EepromExtension + DeviceMap::ExtensionChunkSize,
                                     DeviceMap::GigabitImageAddress + 48};
    KamoSimulator &sim = *fixtures[size_t(f)].sim;
    QString where;
    const double r = uniform();
    // A write acknowledged but not stored is a lost EEPROM write. At the
    // write enable control it is a disable that never took, which no command
    // notices without reading the control back: only with --unstored-disable.
    const bool unstored = k.kind == FaultKind::Unstored;
    if (r < 0.3 && !unstored) {
        sim.injectNext(fault);
        where = QStringLiteral("next transaction");
    } else if (r < 0.8 || unstored) {
        quint32 place = places[pick(6)];
        if (unstored && place == DeviceMap::EepromWriteEnable && !o.unstoredDisable)
            place = DeviceMap::EepromBase;
        // The write enable control is written twice a job: the enable, or
        // the disable after the writes.
        const int skip = place == DeviceMap::EepromWriteEnable ? pick(2) : 0;
        sim.injectAt(place, fault, KamoSimulator::Op::Write, 1, skip);
        where = QStringLiteral("%1 write to 0x%2")
                    .arg(skip ? QStringLiteral("second") : QStringLiteral("next"))
                    .arg(place, 8, 16, QLatin1Char('0'));
    } else {
        // The first read of the range is the one before writing; the
        // second reads back what was written.
        sim.injectAt(DeviceMap::EepromBase, fault, KamoSimulator::Op::Read, 1, 1);
        where = QStringLiteral("read-back of 0xfffffc00");
    }
    ++faultCounts[QString::fromLatin1(k.name)];
    note(f, QStringLiteral("%1 at the %2").arg(QString::fromLatin1(k.name), where));
    return true;
}

// A write aimed at a station's fixture while the station works there: the
// station's hold on its fixture must turn it away before anything is sent.
bool SoakRun::intrude()
{
    std::vector<int> held;
    for (size_t f = 0; f < fixtures.size(); ++f)
        if (fixtures[f].kind == FixtureKind::Station && fixtures[f].station &&
            fixtures[f].unit >= 0)
            held.push_back(int(f));
    if (held.empty())
        return false;
    const int f = held[size_t(pick(int(held.size())))];
    const Fixture &fx = fixtures[size_t(f)];
    const QString serial = units[size_t(fx.unit)].serial;
    QMap<QString, QString> there;
    there.insert(fx.name, serial);
    ++faultCounts[QStringLiteral("write at a station's fixture")];
    note(f, QStringLiteral("a write aimed at the station's unit %1").arg(serial));
    startCommand(QStringLiteral("intruder"),
                 {QStringLiteral("write"), QStringLiteral("--yes"), QStringLiteral("--json"),
                  QStringLiteral("--store"), storeUrl, QStringLiteral("-a"),
                  QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                  QString::number(fx.sim->port()), QStringLiteral("--unit"), serial,
                  QStringLiteral("--timeout"), QString::number(o.timeoutMs)},
                 f, there);
    return true;
}

// The unit loses its contact for a while and comes back as it was.
void SoakRun::pullUnit(int f, const QString &why)
{
    Fixture &fx = fixtures[size_t(f)];
    const int generation = fx.generation;
    const int ms = 100 + pick(1500);
    fx.sim->setPresent(false);
    ++faultCounts[why];
    note(f, QStringLiteral("%1: unit %2 out for %3 ms")
                .arg(why, units[size_t(fx.unit)].serial)
                .arg(ms));
    QTimer::singleShot(ms, this, [this, f, generation] {
        Fixture &fixture = fixtures[size_t(f)];
        if (fixture.generation == generation && fixture.unit >= 0) {
            fixture.sim->setPresent(true);
            note(f, QStringLiteral("unit %1 back").arg(units[size_t(fixture.unit)].serial));
        }
    });
}

bool SoakRun::signalProcess(bool kill)
{
    std::vector<int> alive;
    for (size_t i = 0; i < processes.size(); ++i)
        if (processes[i] && processes[i]->state() == QProcess::Running)
            alive.push_back(int(i));
    if (alive.empty())
        return false;
    const int i = alive[size_t(pick(int(alive.size())))];
    Soak::Command &c = history.commands[i];
    const char *name = kill ? "SIGKILL" : "SIGTERM";
    ::kill(pid_t(c.pid), kill ? SIGKILL : SIGTERM);
    c.signalSent = QString::fromLatin1(name);
    ++faultCounts[QString::fromLatin1(name)];
    note(c.fixtures.size() == 1 ? fixtureIndex(c.fixtures.first()) : -1,
         QStringLiteral("%1 to %2 #%3 (pid %4)")
             .arg(QString::fromLatin1(name), c.kind)
             .arg(c.id)
             .arg(c.pid));
    return true;
}

// An immediate stop, as a crash of the server would be, and a start a
// little later.
bool SoakRun::stopServer()
{
    if (serverDown)
        return false;
    if (!pg->stop(true)) {
        note(-1, QStringLiteral("server stop failed: %1").arg(pg->error()));
        return false;
    }
    serverDown = true;
    const int ms = 500 + pick(3000);
    ++faultCounts[QStringLiteral("server stopped")];
    note(-1, QStringLiteral("PostgreSQL server stopped (immediate) for %1 ms").arg(ms));
    openOutage = history.outages.size();
    history.outages.append({now(), -1, QStringLiteral("PostgreSQL server stopped")});
    QTimer::singleShot(ms, this, [this] { startServerAgain(); });
    return true;
}

// Starts the stopped server, and tries again each second until it runs.
void SoakRun::startServerAgain()
{
    if (!serverDown)
        return;
    if (pg->startAgain() && pg->isRunning()) {
        serverDown = false;
        note(-1, QStringLiteral("PostgreSQL server started again"));
        if (openOutage >= 0)
            history.outages[openOutage].toMs = now();
        openOutage = -1;
        return;
    }
    note(-1, QStringLiteral("PostgreSQL server did not start: %1").arg(pg->error()));
    QTimer::singleShot(1000, this, [this] { startServerAgain(); });
}

bool SoakRun::lockFile()
{
    if (sqlitePath.isEmpty())
        return false;
    const int ms = 300 + pick(3000);
    QProcess::startDetached(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--hold-sqlite-lock"), sqlitePath, QString::number(ms)});
    ++faultCounts[QStringLiteral("store locked")];
    history.outages.append({now(), now() + ms, QStringLiteral("SQLite write lock held")});
    note(-1, QStringLiteral("SQLite write lock held by another process for %1 ms").arg(ms));
    return true;
}

} // namespace SoakBench
