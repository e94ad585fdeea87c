// vorla-storebench: how fast the record store hands out records and takes
// them in. Claims per second on SQLite and on a private PostgreSQL server,
// with 1 and 8 concurrent claimers (threads, each with its own connection, as
// stations would be), and the import of 100,000 record files into SQLite
// (target: under 10 s). Nothing is sent over the network but to the private
// server on 127.0.0.1 and its Unix socket.

#include "pgserver.h"
#include "recordstore.h"
#include "samplerecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary directory"));

    const bool importOnly = app.arguments().contains(QStringLiteral("--import-only"));
    // A durable server (fsync on), as a station's would be.
    PgServer server(true);
    if (!server.isRunning())
        fail(QStringLiteral("PostgreSQL: ") + server.error());

    std::printf("claims per second (pool of %d, each claimer its own connection)\n", ClaimPool);
    int stores = 0;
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
