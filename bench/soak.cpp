// vorla-soak: many vorla-mpc processes (stations, a batch, single writes)
// against one record store and simulated units on 127.0.0.1, while faults
// from a seed hit them: lost, refused and unstored replies, units pulled,
// processes killed, the PostgreSQL server stopped, the SQLite file locked.
// Everything that happens is kept, and at the end the checker (soakcheck.h)
// reads the whole history. Prints the seed, the counts and one verdict line;
// exit 0 when every invariant holds, 1 on a violation, 2 when the soak
// could not run.

#include "samplerecord.h"
#include "soakrun.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace
{

const char *usageText =
    "usage: vorla-soak [--backend sqlite|postgresql] [--duration SECONDS] [--seed N]\n"
    "                  [--stations N] [--batch-units N] [--writers N]\n"
    "                  [--faults-per-minute N] [--timeout MS] [--program PATH]\n"
    "                  [--unstored-disable] [--history FILE]\n"
    "Runs vorla-mpc stations, a batch and single writes against one record store and\n"
    "simulated units on 127.0.0.1 while faults are injected from the seed, then checks\n"
    "the whole history, which it keeps as JSON in FILE (default:\n"
    "soak-history-SEED-BACKEND.json here). Exit 0: every invariant held; 1: a\n"
    "violation; 2: no soak.\n";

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

} // namespace

namespace SoakBench
{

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

// Fixtures with simulated units on 127.0.0.1, and the work started there.
bool SoakRun::startLine()
{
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
        !addFixtures(FixtureKind::Write, o.writers))
        return false;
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
    return true;
}

// After the loop: every unit taken out, the store read, the checker run.
int SoakRun::finish()
{
    for (size_t f = 0; f < fixtures.size(); ++f)
        removeUnit(int(f));
    for (const UnitState &u : units)
        history.units.append({u.serial, u.xg, u.eeprom});
    for (Soak::Outage &outage : history.outages)
        if (outage.toMs < 0)
            outage.toMs = now();
    if (store.open(storeUrl).ok())
        settleLots();
    store.close();
    if (!unsettledLots.isEmpty()) {
        std::fprintf(stderr, "vorla-soak: %d lots of records could not be imported at the end\n",
                     unsettledLots.size());
        return 2;
    }
    QString error;
    if (!collectStore(&error)) {
        std::fprintf(stderr, "vorla-soak: the store cannot be read at the end: %s\n",
                     qPrintable(error));
        return 2;
    }
    // Runs that printed no run id are named from the store's events, so
    // that the kept history says which run each claim belongs to.
    Soak::nameRuns(history);
    const QVector<Soak::Violation> violations = Soak::check(history);
    report(violations);
    return violations.isEmpty() ? 0 : 1;
}

int SoakRun::run()
{
    clock.start();
    startedAt = QDateTime::currentDateTimeUtc();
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
    if (!startLine()) {
        std::fprintf(stderr, "vorla-soak: cannot bind a simulated unit on 127.0.0.1\n");
        return 2;
    }
    scheduleFault();
    QTimer topUpTimer;
    QObject::connect(&topUpTimer, &QTimer::timeout, this, [this] { topUp(); });
    topUpTimer.start(2000);
    QTimer::singleShot(o.durationS * 1000, this, [this] { wind(); });
    const int loop = QCoreApplication::exec();
    topUpTimer.stop();
    return loop != 0 ? 2 : finish();
}

} // namespace SoakBench

using namespace SoakBench;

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
        } else if (a == QLatin1String("--history")) {
            o.historyPath = v;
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
