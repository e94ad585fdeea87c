// What a record store adds to a batch: `vorla-mpc batch --jobs 8` over 64
// and 1,000 simulated units, with the records taken from an SQLite store,
// from a PostgreSQL store and from files without a store, run alternately
// so that a busy moment of the machine falls on all three. Each store run
// starts from a new store holding the batch's records (imported untimed).

#include "batchbench.h"

#include "kamosimulator.h"
#include "pgserver.h"
#include "samplerecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Family = KamoSimulator::Family;

constexpr double SqliteAddedTargetMs = 2.0;
constexpr double PostgresAddedTargetMs = 3.0;

struct BatchSetup {
    std::vector<std::unique_ptr<KamoSimulator>> units;
    QString recordFolder;
    QString fileManifest;  // address, port, file: no store
    QString storeManifest; // address, port, unit: the store's pool serves
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// count blank XG units, a record file for each and the two manifests.
bool setUp(const QString &folder, int count, BatchSetup *setup)
{
    setup->recordFolder = folder + QStringLiteral("/records");
    QDir().mkpath(setup->recordFolder);
    QByteArray files("address,port,file\n");
    QByteArray pool("address,port,unit\n");
    for (int i = 0; i < count; ++i) {
        const QString path = setup->recordFolder + QStringLiteral("/unit%1.mpcx").arg(i);
        if (!writeFile(path, makeSampleRecord(2, "BATCHXG", quint32(i + 1))))
            return false;
        setup->units.emplace_back(new KamoSimulator(Family::Xg, true));
        if (!setup->units.back()->start(QHostAddress(QHostAddress::LocalHost), 0))
            return false;
        const QByteArray port = QByteArray::number(setup->units.back()->port());
        files += "127.0.0.1," + port + "," + QFile::encodeName(path) + "\n";
        pool += "127.0.0.1," + port + ",SN" + QByteArray::number(i) + "\n";
    }
    setup->fileManifest = folder + QStringLiteral("/files.csv");
    setup->storeManifest = folder + QStringLiteral("/pool.csv");
    return writeFile(setup->fileManifest, files) && writeFile(setup->storeManifest, pool);
}

// Milliseconds of one batch as a whole process; negative when it failed.
double batchMs(const QString &cli, const QString &manifest, const QString &store)
{
    QStringList arguments{QStringLiteral("batch"),  manifest,
                          QStringLiteral("--jobs"), QStringLiteral("8"),
                          QStringLiteral("--yes"),  QStringLiteral("-q")};
    if (!store.isEmpty())
        arguments << QStringLiteral("--store") << store;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto start = Clock::now();
    process.start(cli, arguments);
    process.waitForFinished(-1);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? ms : -1;
}

// A new store of the batch's records, made by the program timed (so that
// another build's gets a store of its own schema); its URL, empty when it
// could not be made.
QString newStore(const QString &cli, PgServer &server, const QString &folder,
                 const QString &backend, const BatchSetup &setup, int serial)
{
    const QString name = QStringLiteral("batch%1").arg(serial);
    QString url;
    if (backend == QLatin1String("sqlite")) {
        url = QStringLiteral("sqlite:") + folder + QLatin1Char('/') + name + ".sqlite";
    } else {
        QString error;
        url = server.createDatabase(name, &error);
        if (url.isEmpty()) {
            std::fprintf(stderr, "vorla-storebench: %s\n", qPrintable(error));
            return QString();
        }
    }
    const int imported = QProcess::execute(cli, {QStringLiteral("pool"), QStringLiteral("import"),
                                                 QStringLiteral("-q"), QStringLiteral("--store"),
                                                 url, setup.recordFolder});
    return imported == 0 ? url : QString();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void printBackend(const char *name, double ms, double plainMs, int units, double targetMs)
{
    const double added = (ms - plainMs) / units;
    std::printf("  %-28s %9.1f ms %7.2f ms/unit  adds %5.2f ms/unit (target <= %.0f): %s  "
                "%5.2fx no store\n",
                name, ms, ms / units, added, targetMs, added <= targetMs ? "met" : "MISSED",
                ms / plainMs);
}

} // namespace

void benchBatchStores(PgServer &server, const QString &folder, int runs64, int runs1000)
{
    // VORLA_BENCH_MPC names another build's program, for a figure before a change.
    QString cli = QString::fromLocal8Bit(qgetenv("VORLA_BENCH_MPC"));
    if (cli.isEmpty())
        cli = QDir(QCoreApplication::applicationDirPath())
                  .filePath(QStringLiteral("../cli/vorla-mpc"));
    int serial = 0;
    for (const auto &size : {std::make_pair(64, runs64), std::make_pair(1000, runs1000)}) {
        const int count = size.first;
        const QString here = folder + QStringLiteral("/batch%1").arg(count);
        BatchSetup setup;
        if (!setUp(here, count, &setup)) {
            std::printf("batch of %d: could not set up its units\n", count);
            continue;
        }
        std::vector<double> plain, sqlite, postgres;
        bool failed = false;
        for (int run = 0; run < size.second && !failed; ++run) {
            const auto reset = [&setup] {
                for (auto &unit : setup.units)
                    unit->resetDevice(Family::Xg, true);
            };
            reset();
            plain.push_back(batchMs(cli, setup.fileManifest, QString()));
            for (const char *backend : {"sqlite", "postgresql"}) {
                const QString url =
                    newStore(cli, server, here, QLatin1String(backend), setup, ++serial);
                reset();
                const double ms = url.isEmpty() ? -1 : batchMs(cli, setup.storeManifest, url);
                (QLatin1String(backend) == QLatin1String("sqlite") ? sqlite : postgres)
                    .push_back(ms);
            }
            failed = std::min({plain.back(), sqlite.back(), postgres.back()}) < 0;
        }
        if (failed) {
            std::printf("batch of %d units: a run failed (see above)\n", count);
            continue;
        }
        const double none = median(plain);
        std::printf("batch of %d simulated units, --jobs 8, whole process, median of %d:\n", count,
                    size.second);
        std::printf("  %-28s %9.1f ms %7.2f ms/unit\n", "no store", none, none / count);
        printBackend("SQLite store", median(sqlite), none, count, SqliteAddedTargetMs);
        printBackend("PostgreSQL store", median(postgres), none, count, PostgresAddedTargetMs);
        std::fflush(stdout);
    }
}
