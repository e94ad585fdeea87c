// vorla-storebench: how fast the record store hands out records and takes
// them in. Claims per second on SQLite and on a private PostgreSQL server,
// with 1 and 8 concurrent claimers (threads, each with its own connection, as
// stations would be), the import of 100,000 record files into SQLite
// (target: under 10 s), and the yield report over 1,000,000 events on both
// (target: under 2 s). Nothing is sent over the network but to the private
// server on 127.0.0.1 and its Unix socket.

#include "pgserver.h"
#include "recordstore.h"
#include "samplerecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int ImportRecords = 100000;
constexpr double ImportTargetSeconds = 10.0;
constexpr int ClaimPool = 1000;
constexpr int YieldEvents = 1000000;
constexpr int YieldRecords = 1000;
constexpr double YieldTargetSeconds = 2.0;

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
    static const QByteArray base = makeSampleRecord(2, "BENCHXG");
    QByteArray bytes = base;
    for (int i = 0; i < 4; ++i)
        bytes[13 + i] = char((n >> (8 * i)) & 0xFF);
    return bytes;
}

// The same records from memory: the store's own share of the import.
double importMemorySeconds(const QString &folder)
{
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
double claimsPerSecond(const QString &url, int claimers)
{
    {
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
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> claimed{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < claimers; ++t) {
        threads.emplace_back([&, t] {
            RecordStore store;
            if (!store.open(url).ok()) {
                failed = true;
                ++ready;
                return;
            }
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int n = 0;; ++n) {
                EventDetails details;
                details.unit = QStringLiteral("bench-%1-%2").arg(t).arg(n);
                const ClaimResult claim = store.claimNext(QStringLiteral("xg"), QString(), details);
                if (claim.failure == StoreFailure::NoneLeft)
                    return;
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
    const auto start = Clock::now();
    go = true;
    for (auto &thread : threads)
        thread.join();
    const double seconds = secondsSince(start);
    if (failed || claimed != ClaimPool)
        fail(QStringLiteral("claims: %1 of %2").arg(claimed.load()).arg(ClaimPool));
    return ClaimPool / seconds;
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
        QSqlDatabase db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
        db.setDatabaseName(sqlite ? parsed.path : parsed.database);
        db.setHostName(parsed.host);
        db.setPort(parsed.port);
        db.setUserName(parsed.user);
        if (!db.open())
            fail(db.lastError().text());
        // 2026-12-01T00:00:00Z, one event every half second.
        const QString at =
            sqlite ? QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', 1796083200 + i / 2.0, "
                                    "'unixepoch')")
                   : QStringLiteral("to_char(to_timestamp(1796083200 + i / 2.0) AT TIME ZONE "
                                    "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
        const QString numbers =
            sqlite
                ? QStringLiteral("(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                                 "s WHERE i < %1) SELECT i FROM s)")
                      .arg(YieldEvents)
                : QStringLiteral("(SELECT i FROM generate_series(1, %1) AS g(i))").arg(YieldEvents);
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
            sqlite ? QStringLiteral("ANALYZE") : QStringLiteral("ANALYZE events")};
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
    const auto start = Clock::now();
    EventFilter filter;
    filter.kinds = QStringList{QStringLiteral("attempt"), QStringLiteral("result"),
                               QStringLiteral("found-installed")};
    filter.brief = true; // as pool report --kind yield reads them
    const EventList events = store.events(filter);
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary directory"));

    const bool importOnly = app.arguments().contains(QStringLiteral("--import-only"));
    const bool yieldOnly = app.arguments().contains(QStringLiteral("--yield-only"));
    // A durable server (fsync on), as a station's would be.
    PgServer server(true);
    if (!server.isRunning())
        fail(QStringLiteral("PostgreSQL: ") + server.error());

    int stores = 0;
    std::printf("pool report --kind yield over %d events:\n", YieldEvents);
    for (const char *backend : {"sqlite", "postgresql"}) {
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

    std::printf("import of %d records from memory into SQLite: %.2f s\n", ImportRecords,
                importMemorySeconds(dir.path()));
    const double seconds = importSeconds(dir.path());
    std::printf("import of %d record files into SQLite: %.2f s (target under %.0f s): %s\n",
                ImportRecords, seconds, ImportTargetSeconds,
                seconds < ImportTargetSeconds ? "met" : "MISSED");
    return 0;
}
