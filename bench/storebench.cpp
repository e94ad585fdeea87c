// vorla-storebench: how fast the record store hands out records and takes
// them in. Claims per second on SQLite and on a private PostgreSQL server,
// with 1 and 8 concurrent claimers (threads, each with its own connection, as
// stations would be), the import of 100,000 record files into SQLite
// (target: under 10 s), and the yield report over 1,000,000 events on both
// (target: under 2 s).
// Beside floors in the same run (plain C programs built with the bench that
// do the same database work; see floors/): PostgreSQL claims against the
// same statements sent with libpq (target: at least 0.9 of them), the
// PostgreSQL import of 100,000 records against COPY (at most 2 times), a
// write with an SQLite store against one without (at most 1.15 times) and
// against that plus the same store work by a libsqlite3 program (at most 1.1
// times), and a port nobody listens on, reported with --timeout 5000 (under
// 50 ms).
// Nothing is sent over the network but to the private server on 127.0.0.1
// and its Unix socket, and to the simulator and a closed port on 127.0.0.1.

#include "batchbench.h"
#include "eventchain.h"
#include "eventreports.h"
#include "kamosimulator.h"
#include "pgserver.h"
#include "recordstore.h"
#include "samplerecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The record count for both SQLite imports, from files and from memory.
constexpr int ImportRecords = 100000;
constexpr double ImportTargetSeconds = 10.0;
// Each claim run imports exactly this many and fails unless every one is claimed.
constexpr int ClaimPool = 1000;
// The yield history: a million events spread over a thousand records, each record getting every
// thousandth event.
constexpr int YieldEvents = 1000000;
constexpr int YieldRecords = 1000;
constexpr double YieldTargetSeconds = 2.0;

// Ends the whole bench with exit code 1 after printing the message.
[[noreturn]] void fail(const QString &text)
{
    std::fprintf(stderr, "vorla-storebench: %s\n", qPrintable(text));
    std::exit(1);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Distinct valid XG records: the bytes no product decoding reads carry n.
QByteArray record(int n)
{
    // Made once; every call copies it and writes n little-endian into bytes 13 to 16, so any two n
    // give different bytes.
    static const QByteArray base = makeSampleRecord(2, "BENCHXG");
    QByteArray bytes = base;
    for (int i = 0; i < 4; ++i)
        bytes[13 + i] = char((n >> (8 * i)) & 0xFF);
    return bytes;
}

// The same records from memory: the store's own share of the import.
double importMemorySeconds(const QString &folder)
{
    // The items are built before the clock starts, so only importRecords is timed; the store is a
    // fresh file made with Create.
    QVector<ImportItem> items;
    items.reserve(ImportRecords);
    for (int n = 0; n < ImportRecords; ++n)
        items << ImportItem{QStringLiteral("%1.mpcx").arg(n), record(n)};
    RecordStore store;
    const StoreResult opened =
        store.open(QStringLiteral("sqlite:") + folder + "/memory.sqlite", OpenMode::Create);
    if (!opened.ok())
        fail(opened.error);
    const auto start = Clock::now();
    const ImportResult result = store.importRecords(items, ImportOptions());
    const double seconds = secondsSince(start);
    if (!result.ok() || result.added != ImportRecords)
        fail(QStringLiteral("import: %1 added, %2").arg(result.added).arg(result.error));
    return seconds;
}

double importSeconds(const QString &folder)
{
    // The files are written before the clock starts; names are padded to six digits, so record 42
    // is 000042.mpcx.
    QDir().mkpath(folder + "/records");
    for (int n = 0; n < ImportRecords; ++n) {
        QFile file(
            QStringLiteral("%1/records/%2.mpcx").arg(folder).arg(n, 6, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(record(n)) != 22)
            fail(QStringLiteral("cannot write %1").arg(file.fileName()));
    }
    RecordStore store;
    const StoreResult opened =
        store.open(QStringLiteral("sqlite:") + folder + "/import.sqlite", OpenMode::Create);
    if (!opened.ok())
        fail(opened.error);
    const auto start = Clock::now();
    const ImportResult result = store.importFiles({folder + "/records"}, ImportOptions());
    const double seconds = secondsSince(start);
    if (!result.ok() || result.added != ImportRecords)
        fail(QStringLiteral("import: %1 added, %2").arg(result.added).arg(result.error));
    return seconds;
}

// Fills a new store with the pool, then lets claimers take records until none
// is left. Returns claims per second.
// Claims per second until the pool is dry. The clock stops at the last
// claim: each claimer's store then seals the chain as it closes, which a
// running station does in its heartbeat, off the claims' path; that time
// goes to sealMs.
double claimsPerSecond(const QString &url, int claimers, double *sealMs = nullptr)
{
    {
        // The filling store lives only in this block and is closed before any claimer opens the
        // URL.
        RecordStore store;
        const StoreResult opened = store.open(url, OpenMode::Create);
        if (!opened.ok())
            fail(opened.error);
        QVector<ImportItem> items;
        for (int n = 0; n < ClaimPool; ++n)
            items << ImportItem{QStringLiteral("%1.mpcx").arg(n), record(n)};
        if (store.importRecords(items, ImportOptions()).added != ClaimPool)
            fail(QStringLiteral("pool import failed"));
    }
    // ready and go hold every claimer at the start line until all have opened their stores;
    // lastClaim holds a steady-clock tick count.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> claimed{0};
    std::atomic<bool> failed{false};
    std::atomic<Clock::rep> lastClaim{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < claimers; ++t) {
        threads.emplace_back([&, t] {
            RecordStore store;
            if (!store.open(url).ok()) {
                // A claimer that cannot open still counts as ready, so the wait below ends; failed
                // then stops the bench after the join.
                failed = true;
                ++ready;
                return;
            }
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int n = 0;; ++n) {
                EventDetails details;
                // Each claim names a unit unique to its thread and turn, as bench-1-7.
                details.unit = QStringLiteral("bench-%1-%2").arg(t).arg(n);
                const ClaimResult claim = store.claimNext(QStringLiteral("xg"), QString(), details);
                // Running dry ends the thread after raising lastClaim to this moment: the
                // compare-exchange loop retries until it stores now or finds a later time stored
                // by another claimer, so lastClaim ends as the latest moment any claimer found the
                // pool empty.
                if (claim.failure == StoreFailure::NoneLeft) {
                    const Clock::rep now = Clock::now().time_since_epoch().count();
                    Clock::rep seen = lastClaim;
                    while (seen < now && !lastClaim.compare_exchange_weak(seen, now)) {
                    }
                    return;
                }
                // Any other failure is printed and stops this claimer; the count check after the
                // join then ends the bench.
                if (!claim.ok()) {
                    std::fprintf(stderr, "vorla-storebench: %s\n", qPrintable(claim.error));
                    failed = true;
                    return;
                }
                ++claimed;
            }
        });
    }
    while (ready < claimers)
        std::this_thread::yield();
    // The clock starts only once every claimer has opened its connection, so connecting is not
    // timed.
    const auto start = Clock::now();
    go = true;
    for (auto &thread : threads)
        thread.join();
    // Joining also waits for each claimer's store to close as its lambda returns, which is what
    // sealMs measures beyond end.
    const Clock::time_point joined = Clock::now();
    if (failed || claimed != ClaimPool)
        fail(QStringLiteral("claims: %1 of %2").arg(claimed.load()).arg(ClaimPool));
    const Clock::time_point end{Clock::duration(lastClaim.load())};
    if (sealMs)
        *sealMs = std::chrono::duration<double, std::milli>(joined - end).count();
    // All ClaimPool claims over the span from go to the last empty find: 1000 claims in 0.25 s
    // give 4000 per second.
    return ClaimPool / std::chrono::duration<double>(end - start).count();
}

// Fills a new store with YieldRecords records and YieldEvents events (four
// of five attempts, one of five an installation) over four stations and
// about six days, in one statement of the database itself.
void fillHistory(const QString &url)
{
    {
        RecordStore store;
        const StoreResult opened = store.open(url, OpenMode::Create);
        if (!opened.ok())
            fail(opened.error);
        QVector<ImportItem> items;
        for (int n = 0; n < YieldRecords; ++n)
            items << ImportItem{QStringLiteral("%1.mpcx").arg(n), record(n)};
        ImportOptions options;
        options.orderName = QStringLiteral("4711");
        if (store.importRecords(items, options).added != YieldRecords)
            fail(QStringLiteral("history import failed"));
    }
    const StoreUrl parsed = StoreUrl::parse(url);
    const bool sqlite = parsed.backend == StoreUrl::Backend::Sqlite;
    const QString name = QStringLiteral("bench-fill");
    {
        // The events go in through a separate named Qt SQL connection of the matching driver,
        // built from the parsed URL; the block ends before removeDatabase, as Qt wants no
        // QSqlDatabase of that name still alive then.
        QSqlDatabase db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
        db.setDatabaseName(sqlite ? parsed.path : parsed.database);
        db.setHostName(parsed.host);
        db.setPort(parsed.port);
        db.setUserName(parsed.user);
        // The history's chain: SQLite's triggers call the store's functions.
        if (!db.open() || (sqlite && !EventChain::registerSqlite(db)))
            fail(db.lastError().text());
        // 2026-12-01T00:00:00Z, one event every half second.
        const QString at =
            sqlite ? QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', 1796083200 + i / 2.0, "
                                    "'unixepoch')")
                   : QStringLiteral("to_char(to_timestamp(1796083200 + i / 2.0) AT TIME ZONE "
                                    "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
        // Both forms yield i from 1 to YieldEvents, one row per event; with i / 2.0 seconds added
        // to the start, the million events cover 500,000 s, about 5.8 days.
        const QString numbers =
            sqlite
                ? QStringLiteral("(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                                 "s WHERE i < %1) SELECT i FROM s)")
                      .arg(YieldEvents)
                : QStringLiteral("(SELECT i FROM generate_series(1, %1) AS g(i))").arg(YieldEvents);
        // bench_sha numbers the records by import_seq - 1 and the join picks record i % 1000.
        // Every fifth event is a result with to_state installed; the rest are attempts, exit 4 and
        // unreachable when i is a multiple of 7, else exit 0 and done. For i = 14: an attempt on
        // record 14 by station-2 for unit U3, unreachable; i = 35 is a result.
        const QStringList statements = {
            QStringLiteral("CREATE TEMP TABLE bench_sha AS SELECT import_seq - 1 AS n, sha256 "
                           "FROM records"),
            QStringLiteral(
                "INSERT INTO events (at, kind, sha256, to_state, station, operator_name, run_id, "
                "unit, exit_code, result, elapsed_ms) SELECT %1, CASE WHEN i % 5 = 0 THEN "
                "'result' ELSE 'attempt' END, m.sha256, CASE WHEN i % 5 = 0 THEN 'installed' END, "
                "'station-' || (i % 4), 'op', 'bench', 'U' || (i / 4), CASE WHEN i % 5 = 0 THEN "
                "NULL WHEN i % 7 = 0 THEN 4 ELSE 0 END, CASE WHEN i % 5 = 0 THEN NULL WHEN i % 7 = "
                "0 THEN 'unreachable' ELSE 'done' END, 2000 FROM %2 n JOIN bench_sha m ON m.n = "
                "i % %3")
                .arg(at, numbers)
                .arg(YieldRecords),
            // Chained at once, as a line's heartbeats would have: not in the timed reads.
            sqlite ? QStringLiteral("SELECT 1") : QStringLiteral("SELECT vorla_seal_chain()"),
            sqlite ? QStringLiteral("ANALYZE") : QStringLiteral("ANALYZE events")};
        // Statements run in list order and any error ends the bench; ANALYZE comes last so the
        // timed reads plan with the filled tables' statistics.
        QSqlQuery query(db);
        for (const QString &sql : statements)
            if (!query.exec(sql))
                fail(query.lastError().text());
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// pool report --kind yield over the whole history: read, compute, format.
double yieldSeconds(const QString &url, int *rows)
{
    RecordStore store;
    const StoreResult opened = store.open(url);
    if (!opened.ok())
        fail(opened.error);
    // The clock covers reading, computing and formatting; the split printed below is of reading
    // and computing alone.
    const auto start = Clock::now();
    EventFilter filter;
    filter.kinds = QStringList{QStringLiteral("attempt"), QStringLiteral("result"),
                               QStringLiteral("found-installed")};
    filter.brief = true; // as pool report --kind yield reads them
    const EventList events = store.events(filter);
    // Exactly the filled million must come back, or the bench ends.
    if (!events.ok() || events.rows.size() != YieldEvents)
        fail(QStringLiteral("yield: %1 events, %2").arg(events.rows.size()).arg(events.error));
    const double readSeconds = secondsSince(start);
    const QVector<YieldRow> yield = yieldRows(events.rows);
    std::printf("    read %.2f s, computed %.2f s\n", readSeconds,
                secondsSince(start) - readSeconds);
    const QString csv = yieldCsv(yield);
    const double seconds = secondsSince(start);
    *rows = yield.size();
    if (csv.isEmpty())
        fail(QStringLiteral("yield: no report"));
    return seconds;
}

// --- Side by side with the floors ---

constexpr double ClaimFloorTarget = 0.9;   // claims per second, store / same statements
constexpr double ImportFloorTarget = 2.0;  // seconds, store / COPY
constexpr double SqliteWriteTarget = 1.15; // whole process, write with store / without
constexpr double SqliteFloorTarget = 1.1;  // write with store / (without + libsqlite3 store work)
constexpr double ClosedPortTargetMs = 50;

QString floorProgram(const char *name)
{
    // A floor sits next to the bench's own executable; empty when absent or not executable, which
    // callers report as not built.
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(name));
    return QFileInfo(path).isExecutable() ? path : QString();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count the upper middle; of 21 runs, index 10.
    return values.empty() ? 0 : values[values.size() / 2];
}

void printRatio(const char *what, double ratio, const char *relation, double target)
{
    // ">=" asks for at least the target, any other relation for at most: 0.95 against ">=" 0.9
    // reads met.
    const bool met =
        QLatin1String(relation) == QLatin1String(">=") ? ratio >= target : ratio <= target;
    std::printf("  %-52s %6.2f  (target %s %.2f): %s\n", what, ratio, relation, target,
                met ? "met" : "MISSED");
    // Flushed so each row shows at once even when stdout is a pipe.
    std::fflush(stdout);
}

// libpq's connection string of a database on the private server.
QString conninfo(const PgServer &server, const QString &name)
{
    // TCP to the private server's port as user postgres; no password is given.
    return QStringLiteral("host=127.0.0.1 port=%1 user=postgres dbname=%2")
        .arg(server.port())
        .arg(name);
}

// A new PostgreSQL store holding the claim pool; its URL.
QString newPool(PgServer &server, const QString &name)
{
    // A new database on the private server, given the store's schema by OpenMode::Create and
    // filled with ClaimPool records; the bench ends unless all are added.
    QString error;
    const QString url = server.createDatabase(name, &error);
    if (url.isEmpty())
        fail(error);
    RecordStore store;
    const StoreResult opened = store.open(url, OpenMode::Create);
    if (!opened.ok())
        fail(opened.error);
    QVector<ImportItem> items;
    for (int n = 0; n < ClaimPool; ++n)
        items << ImportItem{QStringLiteral("%1.mpcx").arg(n), record(n)};
    const ImportResult imported = store.importRecords(items, ImportOptions());
    if (imported.added != ClaimPool)
        fail(QStringLiteral("pool import failed: %1").arg(imported.error));
    return url;
}

// Claims per second of the floor program over a new pool.
double floorClaimsPerSecond(PgServer &server, const QString &name, int claimers, const char *mode)
{
    // The pool is made by the store itself, so the floor claims from the same tables.
    newPool(server, name);
    QProcess floor;
    floor.start(floorProgram("vorla-floor-pgclaim"),
                {conninfo(server, name), QString::number(claimers), QLatin1String(mode)});
    // Up to ten minutes for the floor program; a timeout or non-zero exit ends the bench with its
    // error output.
    if (!floor.waitForFinished(600000) || floor.exitCode() != 0)
        fail(QStringLiteral("vorla-floor-pgclaim: ") +
             QString::fromLocal8Bit(floor.readAllStandardError()));
    // The floor prints the claim count and the seconds, as "1000 0.5", which gives 2000 claims per
    // second.
    const QList<QByteArray> out = floor.readAllStandardOutput().trimmed().split(' ');
    if (out.size() != 2 || out.at(0).toInt() != ClaimPool)
        fail(QStringLiteral("vorla-floor-pgclaim made %1 claims").arg(QString(out.value(0))));
    return ClaimPool / out.at(1).toDouble();
}

void claimsAgainstFloor(PgServer &server, int rounds, int *stores)
{
    if (floorProgram("vorla-floor-pgclaim").isEmpty()) {
        std::printf("PostgreSQL claims against libpq: floor not built (libpq-dev, pkg-config)\n");
        return;
    }
    std::printf("PostgreSQL claims per second against a libpq program (pool of %d, durable "
                "server, median of %d rounds):\n",
                ClaimPool, rounds);
    // Each round uses three new databases, numbered through stores so no name repeats in the run:
    // one the store fills and claims itself, one for the floor's same statements and one for its
    // single statement.
    for (int claimers : {1, 8}) {
        std::vector<double> store, same, single, seal;
        for (int round = 0; round < rounds; ++round) {
            QString error;
            const QString url =
                server.createDatabase(QStringLiteral("fclaims%1").arg(++*stores), &error);
            if (url.isEmpty())
                fail(error);
            double sealMs = 0;
            store.push_back(claimsPerSecond(url, claimers, &sealMs)); // fills its own pool
            seal.push_back(sealMs);
            same.push_back(floorClaimsPerSecond(server, QStringLiteral("fclaims%1").arg(++*stores),
                                                claimers, "same"));
            single.push_back(floorClaimsPerSecond(
                server, QStringLiteral("fclaims%1").arg(++*stores), claimers, "single"));
        }
        std::printf("  %d station(s): store %.0f, same statements %.0f, single statement %.0f "
                    "claims/s (the store's chain sealed at close in %.0f ms)\n",
                    claimers, median(store), median(same), median(single), median(seal));
        // Medians over the rounds are compared, not single rounds.
        printRatio(
            qPrintable(QStringLiteral("store / same statements, %1 station(s)").arg(claimers)),
            median(store) / median(same), ">=", ClaimFloorTarget);
    }
}

void importAgainstCopy(PgServer &server, const QString &folder, int *stores)
{
    const QString copy = floorProgram("vorla-floor-pgcopy");
    if (copy.isEmpty()) {
        std::printf("PostgreSQL import against COPY: floor not built (libpq-dev, pkg-config)\n");
        return;
    }
    QVector<ImportItem> items;
    items.reserve(ImportRecords);
    // The COPY input holds per record its sha, its bytes in hex, BENCHXG, xg and the file name,
    // tab-separated, one line each; it is written before any timing.
    QByteArray rows;
    for (int n = 0; n < ImportRecords; ++n) {
        items << ImportItem{QStringLiteral("%1.mpcx").arg(n), record(n)};
        rows += recordSha256(record(n)).toLatin1() + "\t" + record(n).toHex() + "\tBENCHXG\txg\t" +
                items.last().fileName.toLatin1() + '\n';
    }
    const QString rowsPath = folder + QStringLiteral("/copy-rows.tsv");
    {
        QFile file(rowsPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(rows) != rows.size())
            fail(QStringLiteral("cannot write %1").arg(rowsPath));
    }
    // Each call names and creates a new database and gives it the store's schema; its RecordStore
    // closes as the lambda returns.
    const auto newStore = [&](QString *name) {
        *name = QStringLiteral("fimport%1").arg(++*stores);
        QString error;
        const QString url = server.createDatabase(*name, &error);
        if (url.isEmpty())
            fail(error);
        RecordStore store;
        if (!store.open(url, OpenMode::Create).ok())
            fail(QStringLiteral("cannot make %1").arg(url));
        return url;
    };
    QString name;
    const QString url = newStore(&name);
    double storeSeconds = 0;
    {
        // Only importRecords into the first new store is timed.
        RecordStore store;
        if (!store.open(url).ok())
            fail(QStringLiteral("cannot open %1").arg(url));
        const auto start = Clock::now();
        const ImportResult result = store.importRecords(items, ImportOptions());
        storeSeconds = secondsSince(start);
        if (!result.ok() || result.added != ImportRecords)
            fail(QStringLiteral("import: %1 added, %2").arg(result.added).arg(result.error));
    }
    // A second, empty store of the same schema receives the COPY.
    newStore(&name);
    QProcess floor;
    floor.start(copy, {conninfo(server, name), rowsPath});
    if (!floor.waitForFinished(600000) || floor.exitCode() != 0)
        fail(QStringLiteral("vorla-floor-pgcopy: ") +
             QString::fromLocal8Bit(floor.readAllStandardError()));
    // Output is "COUNT SECONDS"; the count must be all 100,000 records.
    const QList<QByteArray> out = floor.readAllStandardOutput().trimmed().split(' ');
    if (out.size() != 2 || out.at(0).toInt() != ImportRecords)
        fail(QStringLiteral("vorla-floor-pgcopy added %1").arg(QString(out.value(0))));
    const double copySeconds = out.at(1).toDouble();
    std::printf("PostgreSQL import of %d records: store %.2f s, COPY %.2f s\n", ImportRecords,
                storeSeconds, copySeconds);
    printRatio("store / COPY", storeSeconds / copySeconds, "<=", ImportFloorTarget);
}

// Milliseconds from start to exit of each of runs processes (prepare() before each).
std::vector<double> processMs(const QString &program, const QStringList &arguments, int runs,
                              const std::function<void()> &prepare, int expectedExit)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        // prepare runs before the clock starts; all three standard streams go to the null device
        // so no pipe has to be read.
        prepare();
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        const auto start = Clock::now();
        process.start(program, arguments);
        // Up to a minute per process; an abnormal end or any exit code other than the expected one
        // ends the bench.
        process.waitForFinished(60000);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != expectedExit)
            fail(QStringLiteral("%1 %2: exit %3, not %4")
                     .arg(program, arguments.join(QLatin1Char(' ')))
                     .arg(process.exitCode())
                     .arg(expectedExit));
    }
    return ms;
}

void sqliteWriteAndClosedPort(const QString &folder, int runs)
{
    // vorla-mpc is looked for in ../cli relative to the bench's directory; without it both the
    // write and the closed-port rows are skipped.
    const QString cli =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/vorla-mpc"));
    if (!QFileInfo(cli).isExecutable()) {
        std::printf("vorla-mpc not built: no write or closed-port rows\n");
        return;
    }
    const QString file = folder + QStringLiteral("/bench.mpcx");
    const QByteArray bytes = makeSampleRecord(2, "BENCHXG");
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != 22)
            fail(QStringLiteral("cannot write %1").arg(file));
    }
    KamoSimulator unit(KamoSimulator::Family::Xg, true);
    if (!unit.start(QHostAddress(QHostAddress::LocalHost), 0))
        fail(QStringLiteral("no simulator"));
    const QString path = folder + QStringLiteral("/write.sqlite");
    const QString store = QStringLiteral("sqlite:") + path;
    const QStringList write{QStringLiteral("write"),      QStringLiteral("--yes"),
                            QStringLiteral("--json"),     QStringLiteral("-a"),
                            QStringLiteral("127.0.0.1"),  QStringLiteral("-p"),
                            QString::number(unit.port()), file};
    // Every run writes a blank unit; with the store, a store that has seen
    // writes before (the record imported again, untimed), as a line's has.
    const auto freshStore = [&] {
        // The unit is reset and the SQLite file with its -wal and -shm files removed; the record
        // is then imported again by vorla-mpc itself, all before the clock starts.
        unit.resetDevice(KamoSimulator::Family::Xg, true);
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        QProcess::execute(cli, {QStringLiteral("pool"), QStringLiteral("import"),
                                QStringLiteral("-q"), QStringLiteral("--store"), store, file});
    };
    std::vector<double> without, with, floor;
    // Alternated, so that a busy moment of the machine falls on both.
    for (int i = 0; i < runs; ++i) {
        const auto plain = processMs(
            cli, write, 1, [&] { unit.resetDevice(KamoSimulator::Family::Xg, true); }, 0);
        const auto stored =
            processMs(cli, write + QStringList{QStringLiteral("--store"), store}, 1, freshStore, 0);
        without.push_back(plain.front());
        with.push_back(stored.front());
    }
    const QString floorWrite = floorProgram("vorla-floor-sqlitewrite");
    // The floor is given the store's path, the record's sha and its bytes in hex, with the same
    // fresh store before each run.
    if (!floorWrite.isEmpty())
        floor =
            processMs(floorWrite, {path, recordSha256(bytes), QString::fromLatin1(bytes.toHex())},
                      runs, freshStore, 0);
    std::printf("vorla-mpc write of a blank XG unit, whole process, median of %d: without a store "
                "%.1f ms, with an SQLite store %.1f ms\n",
                runs, median(without), median(with));
    if (!floor.empty()) {
        // The floor's own start and exit are no store work: the same program
        // refusing its arguments at once is taken off.
        const double idle = median(processMs(
            floorWrite, {}, runs, [] {}, 2));
        // The idle runs must exit 2. The difference is clamped at 0: a floor of 12 ms whole and 3
        // ms idle gives 9 ms of work, and 40 ms without a store then makes (40 + 9) / 40 = 1.225.
        const double work = std::max(0.0, median(floor) - idle);
        std::printf("  the same store work by a libsqlite3 program: %.1f ms (%.1f ms whole, %.1f "
                    "ms its start and exit)\n",
                    work, median(floor), idle);
        printRatio("floor: (write without + store work) / without",
                   (median(without) + work) / median(without), "<=", SqliteWriteTarget);
        // The store's write against the floor's estimate of the same process with the store work
        // added.
        printRatio("write with store / floor", median(with) / (median(without) + work),
                   "<=", SqliteFloorTarget);
    }
    printRatio("write with store / without", median(with) / median(without),
               "<=", SqliteWriteTarget);

    // A port nobody listens on: bound and closed again.
    quint16 closed = 0;
    {
        // A UDP socket bound to port 0 receives a free number from the system; the number is
        // released when the socket leaves this block, and the read below is pointed at it
        // expecting exit 4.
        QUdpSocket socket;
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        closed = socket.localPort();
    }
    const auto refused = processMs(
        cli,
        {QStringLiteral("read"), QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
         QStringLiteral("-p"), QString::number(closed), QStringLiteral("--timeout"),
         QStringLiteral("5000")},
        runs, [] {}, 4);
    // Unlike printRatio, this target is met only strictly below it.
    const double ms = median(refused);
    std::printf("  %-52s %6.1f ms (target under %.0f ms): %s\n",
                "read of a closed port, --timeout 5000, whole process", ms, ClosedPortTargetMs,
                ms < ClosedPortTargetMs ? "met" : "MISSED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary directory"));

    // Each flag narrows the run: --claims-only and --batch-only return after their section,
    // --floors-only stops after the floors, --yield-only skips the floors and stops after the
    // yield rows, and --import-only skips floors, yield and claims, leaving the two SQLite
    // imports.
    const bool importOnly = app.arguments().contains(QStringLiteral("--import-only"));
    const bool yieldOnly = app.arguments().contains(QStringLiteral("--yield-only"));
    const bool floorsOnly = app.arguments().contains(QStringLiteral("--floors-only"));
    const bool batchOnly = app.arguments().contains(QStringLiteral("--batch-only"));
    const bool claimsOnly = app.arguments().contains(QStringLiteral("--claims-only"));
    // A durable server (fsync on), as a station's would be.
    PgServer server(true);
    // The bench ends here if the server did not start, whatever the flags.
    if (!server.isRunning())
        fail(QStringLiteral("PostgreSQL: ") + server.error());

    // Counts the databases made, so every section's database name is new.
    int stores = 0;
    if (claimsOnly) {
        claimsAgainstFloor(server, 3, &stores);
        return 0;
    }
    if (batchOnly) {
        benchBatchStores(server, dir.path(), 5, 1);
        return 0;
    }
    if (!importOnly && !yieldOnly) {
        sqliteWriteAndClosedPort(dir.path(), 21);
        claimsAgainstFloor(server, 3, &stores);
        importAgainstCopy(server, dir.path(), &stores);
    }
    if (floorsOnly)
        return 0;
    std::printf("pool report --kind yield over %d events:\n", YieldEvents);
    for (const char *backend : {"sqlite", "postgresql"}) {
        // With --import-only the loop ends before any store is made.
        if (importOnly)
            break;
        const QString name = QStringLiteral("yield%1").arg(++stores);
        QString url;
        if (QLatin1String(backend) == QLatin1String("sqlite")) {
            url = QStringLiteral("sqlite:") + dir.filePath(name + ".sqlite");
        } else {
            QString error;
            url = server.createDatabase(name, &error);
            if (url.isEmpty())
                fail(error);
        }
        // Filling is not timed; yieldSeconds opens the filled store again for the timed report.
        fillHistory(url);
        int rows = 0;
        const double seconds = yieldSeconds(url, &rows);
        std::printf("  %-10s %.2f s, %d rows (target under %.0f s): %s\n", backend, seconds, rows,
                    YieldTargetSeconds, seconds < YieldTargetSeconds ? "met" : "MISSED");
        std::fflush(stdout);
    }
    if (yieldOnly)
        return 0;

    std::printf("claims per second (pool of %d, each claimer its own connection)\n", ClaimPool);
    for (const char *backend : {"sqlite", "postgresql"}) {
        if (importOnly)
            break;
        // Every backend and claimer count gets a fresh store filled with its own pool.
        for (int claimers : {1, 8}) {
            const QString name = QStringLiteral("claims%1").arg(++stores);
            QString url;
            if (QLatin1String(backend) == QLatin1String("sqlite")) {
                url = QStringLiteral("sqlite:") + dir.filePath(name + ".sqlite");
            } else {
                QString error;
                url = server.createDatabase(name, &error);
                if (url.isEmpty())
                    fail(error);
            }
            std::printf("  %-10s %d claimer(s): %8.0f claims/s\n", backend, claimers,
                        claimsPerSecond(url, claimers));
            std::fflush(stdout);
        }
    }

    // From memory first, then from files, each into its own new SQLite file in the temporary
    // directory.
    std::printf("import of %d records from memory into SQLite: %.2f s\n", ImportRecords,
                importMemorySeconds(dir.path()));
    const double seconds = importSeconds(dir.path());
    std::printf("import of %d record files into SQLite: %.2f s (target under %.0f s): %s\n",
                ImportRecords, seconds, ImportTargetSeconds,
                seconds < ImportTargetSeconds ? "met" : "MISSED");
    return 0;
}
