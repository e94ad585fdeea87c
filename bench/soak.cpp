// vorla-soak: many vorla-mpc processes (stations, a batch, single writes)
// against one record store and simulated units on 127.0.0.1, while faults
// from a seed hit them: lost, refused and unstored replies, units pulled,
// processes killed, the PostgreSQL server stopped, the SQLite file locked.
// Everything that happens is kept, and at the end the checker (soakcheck.h)
// reads the whole history. Prints the seed, the counts and one verdict line;
// exit 0 when every invariant holds, 1 on a violation, 2 when the soak
// could not run.

#include "devicemap.h"
#include "kamosimulator.h"
#include "pgserver.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "soakcheck.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;

namespace
{

struct Options {
    QString backend = QStringLiteral("sqlite");
    int durationS = 60;
    quint64 seed = 0;
    bool seedGiven = false;
    int stations = 4;
    int batchUnits = 4;
    int writers = 2;
    double faultsPerMinute = 40;
    int timeoutMs = 300;
    QString program; // vorla-mpc
    bool unstoredDisable = false;
};

const char *usageText =
    "usage: vorla-soak [--backend sqlite|postgresql] [--duration SECONDS] [--seed N]\n"
    "                  [--stations N] [--batch-units N] [--writers N]\n"
    "                  [--faults-per-minute N] [--timeout MS] [--program PATH]\n"
    "                  [--unstored-disable]\n"
    "Runs vorla-mpc stations, a batch and single writes against one record store and\n"
    "simulated units on 127.0.0.1 while faults are injected from the seed, then checks\n"
    "the whole history. Exit 0: every invariant held; 1: a violation; 2: no soak.\n";

int usage(const QString &why)
{
    std::fprintf(stderr, "vorla-soak: %s\n%s", qPrintable(why), usageText);
    return 2;
}

// Another process that holds the SQLite file's write lock for a while.
int holdSqliteLock(const QString &path, int ms)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open())
        return 1;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return 1;
    QThread::msleep(ulong(ms));
    q.exec(QStringLiteral("COMMIT"));
    return 0;
}

enum class FixtureKind { Station, Batch, Write };

struct Fixture {
    FixtureKind kind = FixtureKind::Write;
    QString name; // "127.0.0.1:PORT"
    std::unique_ptr<KamoSimulator> sim;
    int unit = -1;      // index into units, -1: empty
    int generation = 0; // counts unit changes: a glitch's end applies to its own unit
    bool swapping = false;
    int process = -1; // index into commands of the process working here (stations)
    QProcess *station = nullptr;
};

struct UnitState {
    QString serial;
    bool xg = true;
    QByteArray eeprom; // while out of a fixture
    int fixture = -1;  // where it is, -1: on the shelf
    int stay = -1;     // its open stay
};

class SoakRun : public QObject
{
public:
    // Two streams from the seed: the faults' schedule stays the same
    // whatever the units' timing draws, and the other way round.
    explicit SoakRun(const Options &o) : o(o), rng(o.seed), unitRng(o.seed ^ 0x9e3779b97f4a7c15ULL)
    {
    }

    int run();

private:
    qint64 now() const { return clock.elapsed(); }
    // Draws for the faults.
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // Draws for the units and the pace of the line.
    double unitUniform() { return std::uniform_real_distribution<double>(0, 1)(unitRng); }
    int unitPick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(unitRng); }
    int fixtureIndex(const QString &name) const
    {
        for (size_t f = 0; f < fixtures.size(); ++f)
            if (fixtures[f].name == name)
                return int(f);
        return -1;
    }
    void note(int fixture, const QString &text)
    {
        history.notes.append(
            {now(), fixture < 0 ? QString() : fixtures[size_t(fixture)].name, text});
    }

    bool setUpStore(QString *error);
    bool importLot(const QString &family, int count, QString *error);
    void settleLots();
    void topUp();

    void insertUnit(int f);
    void removeUnit(int f);
    int startCommand(const QString &kind, const QStringList &arguments, int fixture,
                     const QMap<QString, QString> &units);
    void readOutput(int command);
    void readErrors(int command);
    void finished(int command, int exitCode, QProcess::ExitStatus status);

    void startStation(int f);
    void stationResult(int f);
    void waitForEmptyFixture(int f, int generation, qint64 since);
    void startBatch();
    void startWrite(int f);

    void scheduleFault();
    void injectFault();
    bool deviceFault();
    bool intrude();
    void pullUnit(int f);
    bool signalProcess(bool kill);
    bool stopServer();
    bool lockFile();

    void wind();
    bool collectStore(QString *error);
    void report(const QVector<Soak::Violation> &violations);

    Options o;
    std::mt19937_64 rng;
    std::mt19937_64 unitRng;
    QElapsedTimer clock;
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/vorla-soak-XXXXXX")};
    std::unique_ptr<PgServer> pg;
    bool serverDown = false;
    QString storeUrl;
    QString sqlitePath;
    RecordStore store; // the soak's own imports and top-ups

    std::vector<Fixture> fixtures;
    std::vector<UnitState> units;
    std::vector<QProcess *> processes; // by command index
    std::vector<QByteArray> pendingOutput;
    std::vector<int> batchFixtures;
    bool batchRunning = false;
    bool ending = false;
    int running = 0;
    int lotNumber = 0;
    quint32 recordNumber = 0;
    QMap<QString, QVector<ImportItem>> unsettledLots; // by lot name: to import again
    QMap<QString, int> faultCounts;
    int faultsInjected = 0;

    Soak::History history;
};

QString fixtureName(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

bool SoakRun::setUpStore(QString *error)
{
    if (o.backend == QLatin1String("postgresql")) {
        pg.reset(new PgServer(false));
        if (!pg->isRunning()) {
            *error = pg->error();
            return false;
        }
        storeUrl = pg->createDatabase(QStringLiteral("soak"), error);
        if (storeUrl.isEmpty())
            return false;
    } else {
        sqlitePath = dir.filePath(QStringLiteral("soak.sqlite"));
        storeUrl = QStringLiteral("sqlite:") + sqlitePath;
    }
    StoreActor actor = StoreActor::fromEnvironment();
    actor.station = QStringLiteral("soak");
    store.setActor(actor);
    const StoreResult opened = store.open(storeUrl, OpenMode::Create);
    if (!opened.ok()) {
        *error = opened.error;
        return false;
    }
    for (const QString &family : {QStringLiteral("xg"), QStringLiteral("gigabit")})
        if (!importLot(family, 300, error))
            return false;
    store.close();
    return true;
}

// A lot of new records of one family; one that the store could not take is
// imported again later (the import is one transaction: all or none).
bool SoakRun::importLot(const QString &family, int count, QString *error)
{
    const QString lot = QStringLiteral("lot%1").arg(++lotNumber);
    QVector<ImportItem> items;
    for (int i = 0; i < count; ++i) {
        const bool xg = family == QLatin1String("xg");
        const QByteArray bytes =
            makeSampleRecord(xg ? 2 : 1, xg ? "SOAKXG" : "SOAK1G", ++recordNumber);
        items.append(
            {QStringLiteral("%1/%2.%3").arg(lot).arg(recordNumber).arg(xg ? "mpcx" : "mpc"),
             bytes});
    }
    unsettledLots.insert(lot, items);
    const ImportResult r = store.importRecords(items, ImportOptions{lot, false});
    if (!r.ok()) {
        *error = r.error;
        return false;
    }
    for (const ImportItem &item : items)
        history.imported << recordSha256(item.bytes);
    unsettledLots.remove(lot);
    note(-1, QStringLiteral("imported %1 %2 records (%3)").arg(count).arg(family, lot));
    return true;
}

// Keeps the pool from running dry; a store that cannot be reached now is
// tried again at the next round.
void SoakRun::topUp()
{
    if (ending)
        return;
    // Open for this round only: a server stop then cuts no connection of ours.
    if (!store.open(storeUrl).ok())
        return;
    settleLots();
    const StoreStatus status = store.status();
    QString error;
    if (status.ok())
        for (const QString &family : {QStringLiteral("xg"), QStringLiteral("gigabit")})
            if (status.available.value(family) < 150 && !importLot(family, 300, &error))
                note(-1, QStringLiteral("import failed, to be tried again: %1").arg(error));
    store.close();
}

// Lots whose import failed are imported again: then every record of them
// is in the store, whether the failed import had committed or not.
void SoakRun::settleLots()
{
    for (auto it = unsettledLots.begin(); it != unsettledLots.end();) {
        const ImportResult r = store.importRecords(it.value(), ImportOptions{it.key(), false});
        if (!r.ok() || r.added + r.alreadyThere != it.value().size()) {
            ++it;
            continue;
        }
        for (const ImportItem &item : it.value())
            history.imported << recordSha256(item.bytes);
        note(-1, QStringLiteral("imported %1 again").arg(it.key()));
        it = unsettledLots.erase(it);
    }
}

void SoakRun::insertUnit(int f)
{
    Fixture &fx = fixtures[size_t(f)];
    // Now and then a unit from the shelf comes back (rework, a second
    // station); otherwise a factory-new one.
    std::vector<int> shelf;
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].fixture < 0)
            shelf.push_back(int(i));
    int u;
    if (!shelf.empty() && unitUniform() < 0.2) {
        u = shelf[size_t(unitPick(int(shelf.size())))];
    } else {
        UnitState fresh;
        fresh.serial = QStringLiteral("SK-%1").arg(units.size() + 1, 5, 10, QLatin1Char('0'));
        fresh.xg = unitUniform() < 0.7;
        fresh.eeprom = KamoSimulator::initialEeprom(fresh.xg ? Family::Xg : Family::Gigabit, true);
        units.push_back(fresh);
        u = int(units.size()) - 1;
    }
    UnitState &unit = units[size_t(u)];
    // A unit powers up with write enable off; its EEPROM is what it kept.
    // Faults armed at the fixture wait for the next unit's transactions.
    fx.sim->swapUnit(unit.xg ? Family::Xg : Family::Gigabit, unit.eeprom);
    fx.sim->setPresent(true);
    fx.unit = u;
    ++fx.generation;
    unit.fixture = f;
    unit.stay = history.stays.size();
    history.stays.append({unit.serial, fx.name, now(), -1, false});
    if (fx.kind == FixtureKind::Station && fx.station && fx.station->state() == QProcess::Running)
        fx.station->write((unit.serial + QLatin1Char('\n')).toLatin1());
}

void SoakRun::removeUnit(int f)
{
    Fixture &fx = fixtures[size_t(f)];
    if (fx.unit < 0)
        return;
    fx.sim->setPresent(false);
    UnitState &unit = units[size_t(fx.unit)];
    unit.eeprom = fx.sim->eeprom();
    Soak::Stay &stay = history.stays[unit.stay];
    stay.toMs = now();
    stay.writeEnabledAtEnd = fx.sim->writeEnabled();
    unit.fixture = -1;
    unit.stay = -1;
    fx.unit = -1;
    ++fx.generation;
}

int SoakRun::startCommand(const QString &kind, const QStringList &arguments, int fixture,
                          const QMap<QString, QString> &unitsThere)
{
    Soak::Command c;
    c.id = history.commands.size() + 1;
    c.kind = kind;
    c.arguments = arguments;
    c.startMs = now();
    c.units = unitsThere;
    if (fixture >= 0)
        c.fixtures << fixtures[size_t(fixture)].name;
    for (auto it = unitsThere.cbegin(); it != unitsThere.cend(); ++it)
        if (!c.fixtures.contains(it.key()))
            c.fixtures << it.key();
    const int index = history.commands.size();
    history.commands.append(c);

    auto *p = new QProcess(this);
    processes.push_back(p);
    pendingOutput.emplace_back();
    p->setProgram(o.program);
    p->setArguments(arguments);

    if (kind != QLatin1String("station"))
        p->setStandardInputFile(QProcess::nullDevice());
    QObject::connect(p, &QProcess::readyReadStandardOutput, this,
                     [this, index] { readOutput(index); });
    QObject::connect(p, &QProcess::readyReadStandardError, this,
                     [this, index] { readErrors(index); });
    QObject::connect(
        p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        [this, index](int code, QProcess::ExitStatus status) { finished(index, code, status); });
    ++running;
    p->start();
    if (!p->waitForStarted(10000)) {
        std::fprintf(stderr, "vorla-soak: cannot start %s\n", qPrintable(o.program));
        QCoreApplication::exit(2);
        return index;
    }
    history.commands[index].pid = p->processId();
    return index;
}

void SoakRun::readOutput(int command)
{
    QProcess *p = processes[size_t(command)];
    QByteArray &pending = pendingOutput[size_t(command)];
    pending += p->readAllStandardOutput();
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            continue;
        Soak::Command &c = history.commands[command];
        c.lines.append(doc.object());
        if (c.kind == QLatin1String("station") &&
            doc.object().value(QStringLiteral("event")).toString() == QLatin1String("result"))
            for (size_t f = 0; f < fixtures.size(); ++f)
                if (fixtures[f].process == command)
                    stationResult(int(f));
    }
}

void SoakRun::readErrors(int command)
{
    QProcess *p = processes[size_t(command)];
    if (!p)
        return;
    QStringList &errors = history.commands[command].errors;
    for (const QByteArray &line : p->readAllStandardError().split('\n'))
        if (!line.isEmpty())
            errors << QString::fromLocal8Bit(line);
    // The last lines tell how it ended; a long story is cut.
    if (errors.size() > 20)
        errors = errors.mid(errors.size() - 20);
}

void SoakRun::finished(int command, int exitCode, QProcess::ExitStatus status)
{
    readOutput(command);
    readErrors(command);
    Soak::Command &c = history.commands[command];
    c.endMs = now();
    c.killed = status == QProcess::CrashExit;
    c.exitCode = c.killed ? -1 : exitCode;
    --running;
    processes[size_t(command)]->deleteLater();
    processes[size_t(command)] = nullptr;
    if (c.kind == QLatin1String("station")) {
        for (size_t f = 0; f < fixtures.size(); ++f)
            if (fixtures[f].process == command) {
                fixtures[f].process = -1;
                fixtures[f].station = nullptr;
                if (!ending)
                    QTimer::singleShot(300, this, [this, f] { startStation(int(f)); });
            }
    } else if (c.kind == QLatin1String("batch")) {
        batchRunning = false;
        if (!ending)
            QTimer::singleShot(100, this, [this] { startBatch(); });
    } else if (c.kind == QLatin1String("write")) {
        for (size_t f = 0; f < fixtures.size(); ++f)
            if (fixtures[f].process == command) {
                fixtures[f].process = -1;
                if (!ending)
                    QTimer::singleShot(50, this, [this, f] { startWrite(int(f)); });
            }
    }
    if (ending && running == 0)
        QCoreApplication::exit(0);
}

// One station per fixture, restarted whenever it ends; a unit in the
// fixture is named to it at once (the barcode scanner).
void SoakRun::startStation(int f)
{
    if (ending)
        return;
    Fixture &fx = fixtures[size_t(f)];
    const QStringList args{QStringLiteral("station"),
                           QStringLiteral("--yes"),
                           QStringLiteral("--json"),
                           QStringLiteral("--store"),
                           storeUrl,
                           QStringLiteral("-a"),
                           QStringLiteral("127.0.0.1"),
                           QStringLiteral("-p"),
                           QString::number(fx.sim->port()),
                           QStringLiteral("--unit-prompt"),
                           QStringLiteral("--poll-ms"),
                           QStringLiteral("50"),
                           QStringLiteral("--timeout"),
                           QString::number(o.timeoutMs),
                           QStringLiteral("--warn-below"),
                           QStringLiteral("0")};
    fx.process = startCommand(QStringLiteral("station"), args, f, {});
    fx.station = processes[size_t(fx.process)];
    if (fx.unit >= 0 && !fx.swapping)
        fx.station->write((units[size_t(fx.unit)].serial + QLatin1Char('\n')).toLatin1());
}

// The station is done with its unit: out with it, and once the station saw
// the fixture empty, the next one in.
void SoakRun::stationResult(int f)
{
    Fixture &fx = fixtures[size_t(f)];
    if (fx.swapping)
        return;
    fx.swapping = true;
    const int generation = fx.generation;
    QTimer::singleShot(20 + unitPick(200), this, [this, f, generation] {
        Fixture &fixture = fixtures[size_t(f)];
        if (fixture.generation != generation) {
            fixture.swapping = false;
            return;
        }
        removeUnit(f);
        waitForEmptyFixture(f, fixture.generation, now());
    });
}

void SoakRun::waitForEmptyFixture(int f, int generation, qint64 since)
{
    Fixture &fx = fixtures[size_t(f)];
    if (fx.generation != generation)
        return;
    // A station that is not running (killed) sees the new unit when it starts.
    // A station busy with the store (an SQLite lock waits up to 15 s) polls
    // late; one that never polls is given up on after 20 s.
    const bool seen = fx.sim->requestsWhileAbsent() > 0 || !fx.station || now() - since > 20000;
    if (!seen && !ending) {
        QTimer::singleShot(
            30, this, [this, f, generation, since] { waitForEmptyFixture(f, generation, since); });
        return;
    }
    fx.swapping = false;
    if (!ending)
        insertUnit(f);
}

void SoakRun::startBatch()
{
    if (ending || batchRunning || batchFixtures.empty())
        return;
    QMap<QString, QString> there;
    QByteArray manifest("address,port,unit\n");
    for (int f : batchFixtures) {
        removeUnit(f);
        insertUnit(f);
        const Fixture &fx = fixtures[size_t(f)];
        there.insert(fx.name, units[size_t(fx.unit)].serial);
        manifest += "127.0.0.1," + QByteArray::number(fx.sim->port()) + "," +
                    units[size_t(fx.unit)].serial.toLatin1() + "\n";
    }
    const QString path =
        dir.filePath(QStringLiteral("batch-%1.csv").arg(history.commands.size() + 1));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(manifest) != manifest.size())
        return;
    file.close();
    batchRunning = true;
    startCommand(QStringLiteral("batch"),
                 {QStringLiteral("batch"), QStringLiteral("--yes"), QStringLiteral("--json"),
                  QStringLiteral("--store"), storeUrl, QStringLiteral("--jobs"),
                  QString::number(batchFixtures.size()), QStringLiteral("--timeout"),
                  QString::number(o.timeoutMs), path},
                 -1, there);
}

void SoakRun::startWrite(int f)
{
    if (ending)
        return;
    removeUnit(f);
    insertUnit(f);
    Fixture &fx = fixtures[size_t(f)];
    const QString serial = units[size_t(fx.unit)].serial;
    QMap<QString, QString> there;
    there.insert(fx.name, serial);
    fx.process = startCommand(
        QStringLiteral("write"),
        {QStringLiteral("write"), QStringLiteral("--yes"), QStringLiteral("--json"),
         QStringLiteral("--store"), storeUrl, QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
         QStringLiteral("-p"), QString::number(fx.sim->port()), QStringLiteral("--unit"), serial,
         QStringLiteral("--timeout"), QString::number(o.timeoutMs)},
        f, there);
}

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

void SoakRun::injectFault()
{
    if (ending)
        return;
    const double r = uniform();
    bool injected = false;
    if (r < 0.5) {
        injected = deviceFault();
    } else if (r < 0.6) {
        std::vector<int> candidates;
        for (size_t f = 0; f < fixtures.size(); ++f)
            if (fixtures[f].unit >= 0 && !fixtures[f].swapping && fixtures[f].sim->isPresent())
                candidates.push_back(int(f));
        if (!candidates.empty()) {
            pullUnit(candidates[size_t(pick(int(candidates.size())))]);
            injected = true;
        }
    } else if (r < 0.72) {
        injected = signalProcess(true);
    } else if (r < 0.82) {
        injected = signalProcess(false);
    } else if (r < 0.85) {
        injected = intrude();
    } else if (pg) {
        injected = stopServer();
    } else {
        injected = lockFile();
    }
    if (injected)
        ++faultsInjected;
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
void SoakRun::pullUnit(int f)
{
    Fixture &fx = fixtures[size_t(f)];
    const int generation = fx.generation;
    const int ms = 100 + pick(1500);
    fx.sim->setPresent(false);
    ++faultCounts[QStringLiteral("unit pulled")];
    note(f, QStringLiteral("unit %1 pulled for %2 ms").arg(units[size_t(fx.unit)].serial).arg(ms));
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
    QTimer::singleShot(ms, this, [this] {
        if (pg->startAgain())
            note(-1, QStringLiteral("PostgreSQL server started again"));
        else
            note(-1, QStringLiteral("PostgreSQL server did not start: %1").arg(pg->error()));
        serverDown = !pg->isRunning();
    });
    return true;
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
    note(-1, QStringLiteral("SQLite write lock held by another process for %1 ms").arg(ms));
    return true;
}

// The end: no more faults or commands; stations are told to stop, the rest
// finish their work.
void SoakRun::wind()
{
    ending = true;
    note(-1, QStringLiteral("winding down"));
    for (size_t f = 0; f < fixtures.size(); ++f)
        if (fixtures[f].unit >= 0)
            fixtures[f].sim->setPresent(true);
    if (pg && !pg->isRunning())
        serverDown = !pg->startAgain();
    for (size_t i = 0; i < processes.size(); ++i)
        if (processes[i] && history.commands[int(i)].kind == QLatin1String("station"))
            processes[i]->terminate();
    // Whatever still runs after a minute is killed, and says so in the history.
    QTimer::singleShot(60000, this, [this] {
        for (size_t i = 0; i < processes.size(); ++i)
            if (processes[i]) {
                history.commands[int(i)].signalSent = QStringLiteral("SIGKILL");
                processes[i]->kill();
            }
    });
    if (running == 0)
        QCoreApplication::exit(0);
}

bool SoakRun::collectStore(QString *error)
{
    RecordStore final;
    const StoreResult opened = final.open(storeUrl);
    if (!opened.ok()) {
        *error = opened.error;
        return false;
    }
    // Every record the store knows of: those imported here, and any other
    // an import event names.
    EventList events = final.events(EventFilter());
    if (!events.ok()) {
        *error = events.error;
        return false;
    }
    QStringList shas = history.imported;
    QSet<QString> seen;
    for (const QString &sha : shas)
        seen.insert(sha);
    for (const EventRow &e : events.rows) {
        history.events.append({e.id, e.time.toUTC().toString(Qt::ISODateWithMs), e.kind, e.sha256,
                               e.unit, e.fromState, e.toState, e.runId, e.error});
        if (!e.sha256.isEmpty() && !seen.contains(e.sha256)) {
            seen.insert(e.sha256);
            shas << e.sha256;
        }
    }
    for (const QString &sha : shas) {
        const RecordLookup r = final.findRecord(sha);
        if (!r.ok()) {
            *error = r.error;
            return false;
        }
        if (!r.found)
            continue;
        history.records.append({sha, recordStateName(r.record.state), r.record.unit,
                                r.record.ownerPid, r.record.ownerHost});
    }
    return true;
}

void SoakRun::report(const QVector<Soak::Violation> &violations)
{
    QMap<QString, int> byKind;
    QMap<QString, QMap<QString, int>> results; // by command kind, then result word
    for (const Soak::Command &c : history.commands) {
        ++byKind[c.kind];
        for (const QJsonObject &line : c.lines)
            if (line.value(QStringLiteral("event")).toString() == QLatin1String("result"))
                ++results[c.kind][line.value(QStringLiteral("result")).toString()];
    }
    int killed = 0;
    for (const Soak::Command &c : history.commands)
        killed += c.killed ? 1 : 0;
    QStringList kinds;
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        kinds << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    QStringList words;
    int unitResults = 0;
    for (auto kind = results.cbegin(); kind != results.cend(); ++kind) {
        QStringList parts;
        int sum = 0;
        for (auto it = kind.value().cbegin(); it != kind.value().cend(); ++it) {
            parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
            sum += it.value();
        }
        unitResults += sum;
        words << QStringLiteral("%1 %2: %3")
                     .arg(kind.key())
                     .arg(sum)
                     .arg(parts.join(QStringLiteral(", ")));
    }
    QStringList faults;
    for (auto it = faultCounts.cbegin(); it != faultCounts.cend(); ++it)
        faults << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    QMap<QString, int> states;
    for (const Soak::StoreRecord &r : history.records)
        ++states[r.state];
    QStringList stateList;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        stateList << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    std::printf("processes: %d (%s), %d killed by a signal\n", history.commands.size(),
                qPrintable(kinds.join(QStringLiteral(", "))), killed);
    std::printf("unit results: %d\n", unitResults);
    for (const QString &w : words)
        std::printf("  %s\n", qPrintable(w));
    std::printf("units: %zu, stays in fixtures: %d\n", this->units.size(), history.stays.size());
    std::printf("faults: %d in %.1f min = %.1f a minute (%s)\n", faultsInjected, o.durationS / 60.0,
                faultsInjected * 60.0 / qMax(1, o.durationS),
                qPrintable(faults.join(QStringLiteral(", "))));
    std::printf("records: %d imported; store: %s\n", history.imported.size(),
                qPrintable(stateList.join(QStringLiteral(", "))));
    for (const Soak::Violation &v : violations) {
        Soak::Violation shown = v;
        if (shown.story.size() > 80) {
            const int cut = shown.story.size() - 80;
            shown.story = shown.story.mid(0, 40) +
                          QStringList{QStringLiteral("... %1 lines left out ...").arg(cut)} +
                          shown.story.mid(shown.story.size() - 40);
        }
        std::printf("%s", qPrintable(Soak::describe(shown)));
    }
    if (violations.isEmpty())
        std::printf("verdict: PASS, 0 violations (seed %llu, %s)\n",
                    static_cast<unsigned long long>(o.seed), qPrintable(o.backend));
    else
        std::printf("verdict: FAIL, %d violation%s (seed %llu, %s)\n", violations.size(),
                    violations.size() == 1 ? "" : "s", static_cast<unsigned long long>(o.seed),
                    qPrintable(o.backend));
    std::fflush(stdout);
}

int SoakRun::run()
{
    clock.start();
    if (!dir.isValid())
        return usage(QStringLiteral("cannot create a temporary folder"));
    history.host = QSysInfo::machineHostName();
    std::printf("vorla-soak: seed %llu, backend %s, %d s, %d stations, a batch of %d units, %d "
                "single writers, %.0f faults a minute\n",
                static_cast<unsigned long long>(o.seed), qPrintable(o.backend), o.durationS,
                o.stations, o.batchUnits, o.writers, o.faultsPerMinute);
    std::fflush(stdout);
    QString error;
    if (!setUpStore(&error)) {
        std::fprintf(stderr, "vorla-soak: the store cannot be set up: %s\n", qPrintable(error));
        return 2;
    }
    const auto addFixtures = [this](FixtureKind kind, int count) {
        for (int i = 0; i < count; ++i) {
            Fixture fx;
            fx.kind = kind;
            fx.sim.reset(new KamoSimulator(Family::Xg, true));
            if (!fx.sim->start(QHostAddress(QHostAddress::LocalHost), 0))
                return false;
            fx.sim->setPresent(false);
            fx.name = fixtureName(fx.sim->port());
            fixtures.push_back(std::move(fx));
        }
        return true;
    };
    if (!addFixtures(FixtureKind::Station, o.stations) ||
        !addFixtures(FixtureKind::Batch, o.batchUnits) ||
        !addFixtures(FixtureKind::Write, o.writers)) {
        std::fprintf(stderr, "vorla-soak: cannot bind a simulated unit on 127.0.0.1\n");
        return 2;
    }
    for (size_t f = 0; f < fixtures.size(); ++f) {
        switch (fixtures[f].kind) {
        case FixtureKind::Station:
            insertUnit(int(f));
            startStation(int(f));
            break;
        case FixtureKind::Batch:
            batchFixtures.push_back(int(f));
            break;
        case FixtureKind::Write:
            startWrite(int(f));
            break;
        }
    }
    startBatch();
    scheduleFault();
    QTimer topUpTimer;
    QObject::connect(&topUpTimer, &QTimer::timeout, this, [this] { topUp(); });
    topUpTimer.start(2000);
    QTimer::singleShot(o.durationS * 1000, this, [this] { wind(); });
    const int loop = QCoreApplication::exec();
    topUpTimer.stop();
    if (loop != 0)
        return 2;

    // Every unit as it is now: those in fixtures are taken out.
    for (size_t f = 0; f < fixtures.size(); ++f)
        removeUnit(int(f));
    for (const UnitState &u : units)
        history.units.append({u.serial, u.xg, u.eeprom});
    if (store.open(storeUrl).ok())
        settleLots();
    store.close();
    if (!unsettledLots.isEmpty()) {
        std::fprintf(stderr, "vorla-soak: %d lots of records could not be imported at the end\n",
                     unsettledLots.size());
        return 2;
    }
    if (!collectStore(&error)) {
        std::fprintf(stderr, "vorla-soak: the store cannot be read at the end: %s\n",
                     qPrintable(error));
        return 2;
    }
    const QVector<Soak::Violation> violations = Soak::check(history);
    report(violations);
    return violations.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--hold-sqlite-lock") == 0) {
        QCoreApplication app(argc, argv);
        return holdSqliteLock(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    Options o;
    o.program =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/vorla-mpc"));
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::printf("%s", usageText);
            return 0;
        }
        if (a == QLatin1String("--unstored-disable")) {
            o.unstoredDisable = true;
            continue;
        }
        if (i + 1 >= args.size())
            return usage(QStringLiteral("%1 needs a value, or is no option").arg(a));
        const QString v = args.at(++i);
        bool ok = true;
        if (a == QLatin1String("--backend")) {
            o.backend = v;
            ok = v == QLatin1String("sqlite") || v == QLatin1String("postgresql");
        } else if (a == QLatin1String("--duration")) {
            o.durationS = v.toInt(&ok);
            ok = ok && o.durationS > 0;
        } else if (a == QLatin1String("--seed")) {
            o.seed = v.toULongLong(&ok);
            o.seedGiven = true;
        } else if (a == QLatin1String("--stations")) {
            o.stations = v.toInt(&ok);
            ok = ok && o.stations >= 0 && o.stations <= 32;
        } else if (a == QLatin1String("--batch-units")) {
            o.batchUnits = v.toInt(&ok);
            ok = ok && o.batchUnits >= 0 && o.batchUnits <= 64;
        } else if (a == QLatin1String("--writers")) {
            o.writers = v.toInt(&ok);
            ok = ok && o.writers >= 0 && o.writers <= 32;
        } else if (a == QLatin1String("--faults-per-minute")) {
            o.faultsPerMinute = v.toDouble(&ok);
            ok = ok && o.faultsPerMinute >= 0;
        } else if (a == QLatin1String("--timeout")) {
            o.timeoutMs = v.toInt(&ok);
            ok = ok && o.timeoutMs >= 50;
        } else if (a == QLatin1String("--program")) {
            o.program = v;
        } else {
            return usage(QStringLiteral("unknown option %1").arg(a));
        }
        if (!ok)
            return usage(QStringLiteral("%1 %2 cannot be used").arg(a, v));
    }
    if (!o.seedGiven)
        o.seed = std::random_device()() ^ (quint64(QDateTime::currentMSecsSinceEpoch()) << 20);
    if (!QFileInfo(o.program).isExecutable())
        return usage(QStringLiteral("%1 is not there: build vorla-mpc, or name it with --program")
                         .arg(o.program));
    // Every event of the soak's commands names the same operator.
    qputenv("VORLA_MPC_OPERATOR", "soak");
    SoakRun soak(o);
    return soak.run();
}
