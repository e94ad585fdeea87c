// vorla-reportbench: the record store's reports over a history of 1,000,000
// events, on SQLite and on a private PostgreSQL server, as an operator runs
// them: vorla-mpc pool report --kind yield and pool history SERIAL as whole
// processes, their output to /dev/null. Each figure beside its target: the
// yield under 2 s with a peak memory under 100 MB, a unit's history under
// 50 ms. The history is 250,000 units of four events each, one record each,
// at a station, an operator and an order of their own; the SQLite store is
// kept in the build folder and made again only when missing.
// --mpc PROGRAM times another build of vorla-mpc (its own schema's store is
// made for it); --runs N (3) runs of each; --postgresql URL an empty
// database of one's own server instead of a private one. Nothing is sent
// over the network but to that server, the private one on 127.0.0.1.

#include "eventchain.h"
#include "pgserver.h"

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
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

constexpr int HistoryEvents = 1000000;
constexpr int EventsPerUnit = 4;
constexpr double YieldTargetSeconds = 2.0;
constexpr double MemoryTargetMb = 100.0;
constexpr double HistoryTargetMs = 50.0;
const char HistoryUnit[] = "U123457";

[[noreturn]] void fail(const QString &text)
{
    std::fprintf(stderr, "vorla-reportbench: %s\n", qPrintable(text));
    std::exit(1);
}

QString runMpc(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        fail(QStringLiteral("%1 %2: %3")
                 .arg(program, arguments.join(QLatin1Char(' ')),
                      QString::fromLocal8Bit(process.readAllStandardError())));
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The store's schema version as the program makes it, after pool init.
int initStore(const QString &program, const QString &url)
{
    const QString out = runMpc(program, {QStringLiteral("pool"), QStringLiteral("init"),
                                         QStringLiteral("--json"), QStringLiteral("--store"), url});
    return QJsonDocument::fromJson(out.toUtf8()).object().value(QStringLiteral("schema")).toInt();
}

// Records and events in the database's own statements: a unit's record, a
// first attempt (one unit in ten fails its read-back), the claim's end, then
// a rework that passes or a look that finds the record installed.
QStringList fillStatements(bool sqlite)
{
    const QString numbers =
        sqlite ? QStringLiteral("(WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s "
                                "WHERE i < %1) SELECT i FROM s)")
                     .arg(HistoryEvents - 1)
               : QStringLiteral("(SELECT i FROM generate_series(0, %1) AS g(i))")
                     .arg(HistoryEvents - 1);
    const QString units =
        sqlite ? QStringLiteral("(WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s "
                                "WHERE k < %1) SELECT k FROM s)")
                     .arg(HistoryEvents / EventsPerUnit - 1)
               : QStringLiteral("(SELECT k FROM generate_series(0, %1) AS g(k))")
                     .arg(HistoryEvents / EventsPerUnit - 1);
    // Concatenated: printf's own % is no place of QString::arg().
    const auto sha = [sqlite](const QString &number) {
        return sqlite ? QStringLiteral("printf('%064x', ") + number + QLatin1Char(')')
                      : QStringLiteral("lpad(to_hex(") + number + QStringLiteral("), 64, '0')");
    };
    // 2026-12-01T00:00:00Z, one event every half second.
    const QString at =
        sqlite ? QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', 1796083200 + i / 2.0, 'unixepoch')")
               : QStringLiteral("to_char(to_timestamp(1796083200 + i / 2.0) AT TIME ZONE 'UTC', "
                                "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
    const QString k = QStringLiteral("(i / %1)").arg(EventsPerUnit);
    const QString j = QStringLiteral("(i % %1)").arg(EventsPerUnit);
    const QString bad = QStringLiteral("(%1 % 10 = 0)").arg(k);
    return {
        QStringLiteral("INSERT INTO records (sha256, bytes, product, family, file_name, "
                       "order_name, imported_at, state, unit, changed_at, import_seq) SELECT %1, "
                       "%2, 'BENCHXG', 'xg', 'r.mpcx', 'order-' || (k / 50000), "
                       "'2026-11-30T00:00:00.000Z', 'installed', 'U' || k, "
                       "'2026-11-30T00:00:00.000Z', k FROM %3 n")
            .arg(sha(QStringLiteral("k")),
                 sqlite ? QStringLiteral("x'00'") : QStringLiteral("'\\x00'::bytea"), units),
        QStringLiteral(
            "INSERT INTO events (at, kind, sha256, from_state, to_state, station, operator_name, "
            "run_id, unit, exit_code, result, elapsed_ms) SELECT %1, "
            "CASE %2 WHEN 0 THEN 'attempt' WHEN 1 THEN 'result' WHEN 2 THEN 'attempt' "
            "ELSE CASE WHEN %3 THEN 'result' ELSE 'found-installed' END END, %4, "
            "CASE WHEN %2 IN (1, 3) THEN 'claimed' END, "
            "CASE WHEN %2 = 1 AND %3 THEN 'available' WHEN %2 IN (1, 3) THEN 'installed' END, "
            "'station-' || (%5 % 4), 'op-' || (%5 % 3), 'bench', 'U' || %5, "
            "CASE WHEN %2 = 0 AND %3 THEN 7 WHEN %2 IN (0, 2) THEN 0 END, "
            "CASE WHEN %2 = 0 AND %3 THEN 'verify-failed' WHEN %2 = 0 THEN 'done' "
            "WHEN %2 = 2 AND %3 THEN 'done' WHEN %2 = 2 THEN 'skipped' END, 2000 FROM %6 n")
            .arg(at, j, bad, sha(k), k, numbers),
        QStringLiteral("ANALYZE")};
}

// A made-up history's records enter in their last state: past the guard of
// a record's moves (PostgreSQL), as maintenance would.
QStringList guardedFill(bool sqlite)
{
    QStringList statements = fillStatements(sqlite);
    if (!sqlite) {
        // A store of an older program (--mpc) may have no guard.
        const QString each = QStringLiteral(
            "DO $$BEGIN IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'records_guard') THEN "
            "ALTER TABLE records %1 TRIGGER records_guard; END IF; END$$");
        statements.prepend(each.arg(QLatin1String("DISABLE")));
        statements.append(each.arg(QLatin1String("ENABLE")));
    }
    return statements;
}

void fillHistory(const QString &url, const QString &sqlitePath)
{
    const bool sqlite = !sqlitePath.isEmpty();
    const QString name = QStringLiteral("bench-fill");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
        if (sqlite) {
            db.setDatabaseName(sqlitePath);
        } else {
            const QUrl parsed(url);
            db.setDatabaseName(parsed.path().mid(1));
            db.setHostName(parsed.host());
            db.setPort(parsed.port());
            db.setUserName(parsed.userName());
        }
        // The history's chain: SQLite's triggers call the store's functions.
        if (!db.open() || (sqlite && !EventChain::registerSqlite(db)))
            fail(db.lastError().text());
        QSqlQuery query(db);
        for (const QString &sql : guardedFill(sqlite))
            if (!query.exec(sql))
                fail(query.lastError().text() + QStringLiteral(": ") + sql);
        // Chained at once, as a line's heartbeats would have: not in the
        // first timed command's close.
        if (!sqlite && !query.exec(QStringLiteral("SELECT vorla_seal_chain()")))
            fail(query.lastError().text());
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A new store of the program's schema, filled; the SQLite one is kept in
// the build folder by schema version.
QString sqliteStore(const QString &program, const QString &folder)
{
    const QString fresh = folder + QStringLiteral("/reportbench-new.sqlite");
    QFile::remove(fresh);
    const int schema = initStore(program, QStringLiteral("sqlite:") + fresh);
    const QString kept =
        QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("reportbench-history-v%1.sqlite").arg(schema));
    if (!QFileInfo::exists(kept)) {
        std::printf("  filling %s\n", qPrintable(kept));
        std::fflush(stdout);
        fillHistory(QString(), fresh);
        if (!QFile::rename(fresh, kept) && !QFile::copy(fresh, kept))
            fail(QStringLiteral("cannot keep %1").arg(kept));
    }
    return QStringLiteral("sqlite:") + kept;
}

struct Measured {
    double seconds = 0;
    double cpuSeconds = 0; // its own, user and system: what a busy machine does not stretch
    double peakMb = 0;
};

// One run of the program as a process, its output to /dev/null.
Measured runOnce(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        texts.push_back(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        fail(QStringLiteral("cannot start %1").arg(program));
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("%1 %2 failed").arg(program, arguments.join(QLatin1Char(' '))));
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.peakMb = usage.ru_maxrss / 1024.0;
    return m;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median times and the largest peak memory of runs.
Measured measure(const QString &program, const QStringList &arguments, int runs)
{
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    Measured worst;
    for (int run = 0; run < runs; ++run) {
        const Measured m = runOnce(program, arguments);
        seconds.push_back(m.seconds);
        cpuSeconds.push_back(m.cpuSeconds);
        worst.peakMb = std::max(worst.peakMb, m.peakMb);
    }
    worst.seconds = median(seconds);
    worst.cpuSeconds = median(cpuSeconds);
    return worst;
}

void printFigure(const char *backend, const char *what, double value, const char *unit,
                 double target)
{
    std::printf("  %-10s %-34s %9.2f %-2s (target under %.0f %s): %s\n", backend, what, value, unit,
                target, unit, value < target ? "met" : "MISSED");
    std::fflush(stdout);
}

void benchStore(const char *backend, const QString &program, const QString &url, int runs)
{
    const Measured yield =
        measure(program,
                {QStringLiteral("pool"), QStringLiteral("report"), QStringLiteral("--kind"),
                 QStringLiteral("yield"), QStringLiteral("--store"), url},
                runs);
    printFigure(backend, "pool report --kind yield", yield.seconds, "s", YieldTargetSeconds);
    printFigure(backend, "pool report --kind yield, cpu", yield.cpuSeconds, "s",
                YieldTargetSeconds);
    printFigure(backend, "pool report --kind yield, peak", yield.peakMb, "MB", MemoryTargetMb);
    const Measured history = measure(program,
                                     {QStringLiteral("pool"), QStringLiteral("history"),
                                      QLatin1String(HistoryUnit), QStringLiteral("--store"), url},
                                     runs);
    printFigure(backend, "pool history SERIAL", history.seconds * 1000, "ms", HistoryTargetMs);
    printFigure(backend, "pool history SERIAL, cpu", history.cpuSeconds * 1000, "ms",
                HistoryTargetMs);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int mpcAt = args.indexOf(QStringLiteral("--mpc"));
    const QString program =
        mpcAt > 0 && mpcAt + 1 < args.size()
            ? QFileInfo(args.at(mpcAt + 1)).absoluteFilePath()
            : QDir(app.applicationDirPath()).filePath(QStringLiteral("../cli/vorla-mpc"));
    const int runsAt = args.indexOf(QStringLiteral("--runs"));
    const int runs =
        runsAt > 0 && runsAt + 1 < args.size() ? qMax(1, args.at(runsAt + 1).toInt()) : 3;
    if (!QFileInfo(program).isExecutable())
        fail(QStringLiteral("%1 is not built").arg(program));
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary directory"));

    QFile load(QStringLiteral("/proc/loadavg"));
    load.open(QIODevice::ReadOnly);
    std::printf("%s over %d events, median of %d runs; load %s\n", qPrintable(program),
                HistoryEvents, runs, load.readAll().trimmed().constData());
    benchStore("sqlite", program, sqliteStore(program, dir.path()), runs);

    // --postgresql URL: an empty database of a server of one's own, kept
    // after the run for a look at the plans.
    const int pgAt = args.indexOf(QStringLiteral("--postgresql"));
    std::unique_ptr<PgServer> server;
    QString url = pgAt > 0 && pgAt + 1 < args.size() ? args.at(pgAt + 1) : QString();
    if (url.isEmpty()) {
        server.reset(new PgServer(true));
        if (!server->isRunning())
            fail(QStringLiteral("PostgreSQL: ") + server->error());
        QString error;
        url = server->createDatabase(QStringLiteral("reports"), &error);
        if (url.isEmpty())
            fail(error);
    }
    initStore(program, url);
    std::printf("  filling the PostgreSQL store\n");
    std::fflush(stdout);
    fillHistory(url, QString());
    benchStore("postgresql", program, url, runs);
    return 0;
}
