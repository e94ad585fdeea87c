// The soak's processes and units: units in and out of fixtures, stations,
// batches and writes of vorla-mpc started, read and restarted, and the end.

#include "soakrun.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

namespace SoakBench
{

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
    history.stays.append({unit.serial, fx.name, now(), -1, false, {}});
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
    // Each stay's own snapshot: a later stay may overwrite what this one left.
    stay.eeprom = unit.eeprom;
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
        // When it arrived, not when its process ended: a station's lines
        // span its whole life.
        QJsonObject object = doc.object();
        object.insert(QStringLiteral("_soak_ms"), double(now()));
        const QString run = object.value(QStringLiteral("run")).toString();
        if (c.runId.isEmpty() && !run.isEmpty())
            c.runId = run;
        c.lines.append(object);
        if (c.kind == QLatin1String("station") &&
            object.value(QStringLiteral("event")).toString() == QLatin1String("result"))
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
    for (const QByteArray &line : p->readAllStandardError().split('\n')) {
        if (line.isEmpty())
            continue;
        errors << QString::fromLocal8Bit(line);
        // An operator who reads that the serial was not taken while the unit
        // is still there scans it again.
        if (line.contains("serial not taken"))
            scanAgain(command);
    }
    // The last lines tell how it ended; a long story is cut.
    if (errors.size() > 20)
        errors = errors.mid(errors.size() - 20);
}

void SoakRun::scanAgain(int command)
{
    for (Fixture &fx : fixtures)
        if (fx.process == command && fx.station && fx.unit >= 0 && !fx.swapping)
            fx.station->write((units[size_t(fx.unit)].serial + QLatin1Char('\n')).toLatin1());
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

// The end: no more faults or commands; stations are told to stop, the rest
// finish their work.
void SoakRun::wind()
{
    ending = true;
    history.windMs = now();
    note(-1, QStringLiteral("winding down"));
    for (size_t f = 0; f < fixtures.size(); ++f)
        if (fixtures[f].unit >= 0)
            fixtures[f].sim->setPresent(true);
    if (pg && !pg->isRunning()) {
        serverDown = true;
        startServerAgain();
    }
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

} // namespace SoakBench
