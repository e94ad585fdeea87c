// The record store on both backends, SQLite and a private PostgreSQL server:
// import, claims, every state move, release, status, report, schema versions,
// store URLs, and claimant processes racing for one pool.

#include "harness/pgserver.h"
#include "productname.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "storeschema.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace
{

const QStringList backends = {QStringLiteral("sqlite"), QStringLiteral("postgresql")};

// A distinct valid record: the sample record of a product with its bytes 13
// to 16, which no product decoding reads, set from n.
QByteArray poolRecord(int kind, const QByteArray &name, int n)
{
    QByteArray record = makeSampleRecord(kind, name);
    for (int i = 0; i < 4; ++i)
        record[13 + i] = char((n >> (8 * i)) & 0xFF);
    return record;
}

QByteArray xg(int n, const QByteArray &name = "VRL-XG1")
{
    return poolRecord(InterfaceXg, name, n);
}

QByteArray gigabit(int n)
{
    return poolRecord(InterfaceGigabit, "VRL-GB1", n);
}

QVector<ImportItem> items(const QVector<QByteArray> &records)
{
    QVector<ImportItem> list;
    for (const auto &record : records)
        list << ImportItem{QStringLiteral("r%1.mpcx").arg(list.size()), record};
    return list;
}

int storedCount(RecordStore &store)
{
    int total = 0;
    for (const auto &count : store.status().counts)
        total += count.count;
    return total;
}

// A connection of the test's own, beside the store, for what the store's API
// does not show (events, the schema version).
class RawDb
{
public:
    explicit RawDb(const QString &urlText) : name(QStringLiteral("raw-%1").arg(++count))
    {
        const StoreUrl url = StoreUrl::parse(urlText);
        auto db = QSqlDatabase::addDatabase(
            url.backend == StoreUrl::Backend::Sqlite ? "QSQLITE" : "QPSQL", name);
        db.setDatabaseName(url.backend == StoreUrl::Backend::Sqlite ? url.path : url.database);
        db.setHostName(url.host);
        db.setPort(url.port);
        db.setUserName(url.user);
        db.open();
    }
    ~RawDb() { QSqlDatabase::removeDatabase(name); }
    QVariant value(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(name));
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }
    bool exec(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(name));
        return query.exec(sql);
    }

private:
    static int count;
    QString name;
};
int RawDb::count = 0;

enum class Start { Missing, Available, Claimed, Installed, Uncertain, Retired };

} // namespace

Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(RecordState)
Q_DECLARE_METATYPE(StoreFailure)
Q_DECLARE_METATYPE(StoreUrl::Backend)

class tst_RecordStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void url_data();
    void url();
    void defaultPath_data();
    void defaultPath();
    void allowedMoves_data();
    void allowedMoves();
    void reportCsv();
    void reportJsonLines();

    void importFiles_data();
    void importFiles();
    void claimNext_data();
    void claimNext();
    void moves_data();
    void moves();
    void status_data();
    void status();
    void report_data();
    void report();
    void newerSchema_data();
    void newerSchema();
    void postgresqlSocket();

    void poolRace_data();
    void poolRace();
    void recordRace_data();
    void recordRace();
    void killedClaimant_data();
    void killedClaimant();

private:
    void addBackendRows();
    void openNew(RecordStore &store, QString *url = nullptr, bool viaSocket = false);
    QProcess *claimer(const QStringList &args);

    std::unique_ptr<PgServer> pg;
    QTemporaryDir dir;
    int stores = 0;
    std::vector<std::unique_ptr<QProcess>> processes;
};

// Opens a new empty store of the current row's backend, failing the test
// (PostgreSQL rows included: they never skip) when it cannot be made.
#define OPEN_NEW(...)                                                                              \
    do {                                                                                           \
        openNew(__VA_ARGS__);                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (0)

void tst_RecordStore::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
}

void tst_RecordStore::cleanupTestCase()
{
    for (auto &process : processes) {
        process->kill();
        process->waitForFinished();
    }
    processes.clear();
    pg.reset();
}

void tst_RecordStore::addBackendRows()
{
    QTest::addColumn<QString>("backend");
    for (const auto &backend : backends)
        QTest::newRow(qPrintable(backend)) << backend;
}

void tst_RecordStore::openNew(RecordStore &store, QString *url, bool viaSocket)
{
    QFETCH(QString, backend);
    const QString name = QStringLiteral("store%1").arg(++stores);
    QString text;
    if (backend == QLatin1String("sqlite")) {
        text = QStringLiteral("sqlite:") + dir.filePath(name + QStringLiteral(".sqlite"));
    } else {
        QString error;
        text = pg->createDatabase(name, &error, viaSocket);
        if (text.isEmpty())
            QFAIL(qPrintable(QStringLiteral("PostgreSQL cannot be used: ") + error));
    }
    StoreActor actor;
    actor.station = QStringLiteral("station-A");
    actor.user = QStringLiteral("tester");
    actor.toolVersion = QStringLiteral("1.0.0");
    store.setActor(actor);
    const StoreResult opened = store.open(text);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    if (url)
        *url = text;
}

QProcess *tst_RecordStore::claimer(const QStringList &args)
{
    processes.emplace_back(new QProcess);
    QProcess *process = processes.back().get();
    process->start(QStringLiteral(STORECLAIMER), args);
    return process;
}

void tst_RecordStore::url_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<StoreUrl::Backend>("backend");
    QTest::addColumn<QString>("pathOrHost");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("redacted");

    const auto sqlite = StoreUrl::Backend::Sqlite;
    const auto pgsql = StoreUrl::Backend::Postgresql;
    QTest::newRow("plain path") << "/var/lib/vorla/records.sqlite" << true << sqlite
                                << "/var/lib/vorla/records.sqlite"
                                << ""
                                << "" << 5432 << ""
                                << "sqlite:/var/lib/vorla/records.sqlite";
    QTest::newRow("sqlite prefix, relative")
        << "sqlite:line/records.sqlite" << true << sqlite << "line/records.sqlite"
        << ""
        << "" << 5432 << ""
        << "sqlite:line/records.sqlite";
    QTest::newRow("password") << "postgresql://line:s3cr%40t@db.example:5433/vorla" << true << pgsql
                              << "db.example"
                              << "line"
                              << "s3cr@t" << 5433 << "vorla"
                              << "postgresql://line@db.example:5433/vorla";
    QTest::newRow("default port") << "postgresql://line@db/vorla" << true << pgsql << "db"
                                  << "line"
                                  << "" << 5432 << "vorla"
                                  << "postgresql://line@db:5432/vorla";
    QTest::newRow("socket folder as host=")
        << "postgresql://postgres@:5433/vorla?host=/tmp/pg%20dir" << true << pgsql << "/tmp/pg dir"
        << "postgres"
        << "" << 5433 << "vorla"
        << "postgresql://postgres@:5433/vorla?host=%2Ftmp%2Fpg%20dir";
    QTest::newRow("socket folder percent-encoded")
        << "postgresql://postgres:pw@%2Ftmp%2Fpg:5433/vorla" << true << pgsql << "/tmp/pg"
        << "postgres"
        << "pw" << 5433 << "vorla"
        << "postgresql://postgres@:5433/vorla?host=%2Ftmp%2Fpg";
    QTest::newRow("port out of range, with password")
        << "postgresql://a:hunter2@h:70000/db" << false << pgsql << ""
        << ""
        << "hunter2" << 0 << ""
        << "";
    QTest::newRow("no database") << "postgresql://a:hunter2@h:5432/" << false << pgsql << ""
                                 << ""
                                 << "hunter2" << 0 << ""
                                 << "";
    QTest::newRow("unknown parameter")
        << "postgresql://a@h/db?sslmode=require" << false << pgsql << ""
        << ""
        << "" << 0 << ""
        << "";
    QTest::newRow("no host") << "postgresql://a@:5432/db" << false << pgsql << ""
                             << ""
                             << "" << 0 << ""
                             << "";
    QTest::newRow("empty") << "" << false << sqlite << ""
                           << ""
                           << "" << 0 << ""
                           << "";
    QTest::newRow("sqlite without path") << "sqlite:" << false << sqlite << ""
                                         << ""
                                         << "" << 0 << ""
                                         << "";
}

void tst_RecordStore::url()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(StoreUrl::Backend, backend);
    QFETCH(QString, password);

    const StoreUrl url = StoreUrl::parse(text);
    QCOMPARE(url.isValid(), valid);
    QCOMPARE(url.backend, backend);
    if (!password.isEmpty()) {
        QVERIFY(!url.redacted().contains(password));
        QVERIFY(!url.error.contains(password));
    }
    if (!valid)
        return;
    QFETCH(QString, pathOrHost);
    QFETCH(QString, user);
    QFETCH(int, port);
    QFETCH(QString, database);
    QFETCH(QString, redacted);
    QCOMPARE(backend == StoreUrl::Backend::Sqlite ? url.path : url.host, pathOrHost);
    QCOMPARE(url.user, user);
    QCOMPARE(url.password, password);
    QCOMPARE(url.port, port);
    QCOMPARE(url.database, database);
    QCOMPARE(url.redacted(), redacted);
    // What is shown can be opened again to the same place.
    const StoreUrl again = StoreUrl::parse(url.redacted());
    QCOMPARE(again.isValid(), true);
    QCOMPARE(backend == StoreUrl::Backend::Sqlite ? again.path : again.host, pathOrHost);
}

void tst_RecordStore::defaultPath_data()
{
    QTest::addColumn<QString>("xdgStateHome"); // below the temporary folder; "rel" stays relative
    QTest::addColumn<QString>("expected");     // below the temporary folder

    QTest::newRow("XDG_STATE_HOME") << "/state"
                                    << "/state/vorla-mpc/records.sqlite";
    QTest::newRow("unset") << ""
                           << "/home/.local/state/vorla-mpc/records.sqlite";
    QTest::newRow("relative, ignored") << "rel"
                                       << "/home/.local/state/vorla-mpc/records.sqlite";
}

void tst_RecordStore::defaultPath()
{
    QFETCH(QString, xdgStateHome);
    QFETCH(QString, expected);
    QTemporaryDir base;
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    qputenv("HOME", QFile::encodeName(base.path() + "/home"));
    if (xdgStateHome.startsWith('/'))
        qputenv("XDG_STATE_HOME", QFile::encodeName(base.path() + xdgStateHome));
    else if (xdgStateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", xdgStateHome.toLocal8Bit());
    QString error;
    const QString path = defaultStorePath(&error);
    qputenv("HOME", oldHome);
    if (oldState.isNull())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", oldState);

    QCOMPARE(path, base.path() + expected);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QFileInfo(path).dir().exists());
}

void tst_RecordStore::allowedMoves_data()
{
    QTest::addColumn<RecordState>("from");
    QTest::addColumn<RecordState>("to");
    QTest::addColumn<bool>("allowed");

    const QVector<QPair<RecordState, RecordState>> allowed = {
        {RecordState::Available, RecordState::Claimed},
        {RecordState::Available, RecordState::Retired},
        {RecordState::Claimed, RecordState::Installed},
        {RecordState::Claimed, RecordState::Available},
        {RecordState::Claimed, RecordState::Uncertain},
        {RecordState::Claimed, RecordState::Retired},
        {RecordState::Uncertain, RecordState::Installed},
        {RecordState::Uncertain, RecordState::Available},
        {RecordState::Uncertain, RecordState::Retired},
    };
    const RecordState states[] = {RecordState::Available, RecordState::Claimed,
                                  RecordState::Installed, RecordState::Uncertain,
                                  RecordState::Retired};
    for (auto from : states) {
        for (auto to : states) {
            QTest::newRow(qPrintable(recordStateName(from) + " -> " + recordStateName(to)))
                << from << to << allowed.contains(qMakePair(from, to));
        }
    }
}

void tst_RecordStore::allowedMoves()
{
    QFETCH(RecordState, from);
    QFETCH(RecordState, to);
    QFETCH(bool, allowed);
    QCOMPARE(isAllowedMove(from, to), allowed);
    RecordState parsed = RecordState::Retired;
    QVERIFY(recordStateFromName(recordStateName(from), &parsed));
    QCOMPARE(parsed, from);
}

namespace
{

QVector<ReportRow> sampleRows()
{
    ReportRow first;
    first.time = QDateTime(QDate(2026, 3, 1), QTime(8, 15, 30, 250), Qt::UTC);
    first.station = "line-1";
    first.unit = "SN-001";
    first.address = "192.168.10.10";
    first.port = 4660;
    first.product = "VRL-XG1";
    first.sha256 = "ab01";
    first.result = "installed";
    ReportRow second;
    second.time = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    second.station = "line 2, hall B";
    second.unit = "SN \"7\"\nrework";
    second.product = "VRL-GB1";
    second.sha256 = "cd02";
    second.result = "uncertain";
    return {first, second};
}

} // namespace

void tst_RecordStore::reportCsv()
{
    QCOMPARE(::reportCsv(sampleRows()),
             QString("time,station,unit,address,port,product,sha256,result\r\n"
                     "2026-03-01T08:15:30.250Z,line-1,SN-001,192.168.10.10,4660,VRL-XG1,ab01,"
                     "installed\r\n"
                     "2026-03-01T09:00:00.000Z,\"line 2, hall B\",\"SN \"\"7\"\"\nrework\",,,"
                     "VRL-GB1,cd02,uncertain\r\n"));
    QCOMPARE(::reportCsv({}), QString("time,station,unit,address,port,product,sha256,result\r\n"));
}

void tst_RecordStore::reportJsonLines()
{
    QCOMPARE(
        ::reportJsonLines(sampleRows()),
        QString("{\"address\":\"192.168.10.10\",\"port\":4660,\"product\":\"VRL-XG1\","
                "\"result\":\"installed\",\"sha256\":\"ab01\",\"station\":\"line-1\","
                "\"time\":\"2026-03-01T08:15:30.250Z\",\"unit\":\"SN-001\"}\n"
                "{\"address\":\"\",\"port\":null,\"product\":\"VRL-GB1\","
                "\"result\":\"uncertain\",\"sha256\":\"cd02\",\"station\":\"line 2, hall B\","
                "\"time\":\"2026-03-01T09:00:00.000Z\",\"unit\":\"SN \\\"7\\\"\\nrework\"}\n"));
}

void tst_RecordStore::importFiles_data()
{
    // files: NAME=CONTENT with CONTENT xg:N, gb:N (valid records), short,
    // unknown (22 bytes of no product) or fifo; args: what is imported, below
    // the row's folder ("." for the folder itself).
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("skipBad");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("already");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<int>("stored");

    const QStringList bad = {"a.mpcx=xg:1", "short.mpc=short", "odd.mpc=unknown", "pipe.mpc=fifo"};
    const QStringList badArgs = {"a.mpcx", "short.mpc", "odd.mpc", "pipe.mpc", "missing.mpc"};
    const QStringList reasons = {"short.mpc: not 22 bytes (21)", "odd.mpc: unknown product",
                                 "pipe.mpc: not 22 bytes (0)",
                                 "missing.mpc: no such file or folder"};
    for (const auto &backend : backends) {
        const auto row = [&](const char *name) {
            return &(QTest::newRow(qPrintable(backend + "/" + name)) << backend);
        };
        *row("good") << QStringList{"a.mpcx=xg:1", "b.mpcx=xg:2", "c.mpc=gb:3"}
                     << QStringList{"a.mpcx", "b.mpcx", "c.mpc"} << false << 1 << true << 3 << 0
                     << QStringList() << 3;
        *row("same record twice") << QStringList{"a.mpcx=xg:1", "copy.mpcx=xg:1", "b.mpcx=xg:2"}
                                  << QStringList{"a.mpcx", "copy.mpcx", "b.mpcx"} << false << 1
                                  << true << 2 << 1 << QStringList() << 2;
        *row("imported again") << QStringList{"a.mpcx=xg:1", "b.mpcx=xg:2"}
                               << QStringList{"a.mpcx", "b.mpcx"} << false << 2 << true << 0 << 2
                               << QStringList() << 2;
        *row("folder walked") << QStringList{"a.mpcx=xg:1", "sub/b.mpc=gb:2",
                                             "sub/deep/c.MPCX=xg:3", "notes.txt=xg:4"}
                              << QStringList{"."} << false << 1 << true << 3 << 0 << QStringList()
                              << 3;
        *row("refused: all or nothing")
            << bad << badArgs << false << 1 << false << 0 << 0 << reasons << 0;
        *row("refused: skip bad") << bad << badArgs << true << 1 << true << 1 << 0 << reasons << 1;
    }
}

void tst_RecordStore::importFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, args);
    QFETCH(bool, skipBad);
    QFETCH(int, times);
    QFETCH(bool, ok);
    QFETCH(int, added);
    QFETCH(int, already);
    QFETCH(QStringList, refused);
    QFETCH(int, stored);

    RecordStore store;
    OPEN_NEW(store);
    QTemporaryDir folder;
    for (const auto &entry : files) {
        const QString name = entry.section('=', 0, 0);
        const QString content = entry.section('=', 1);
        const QString path = folder.filePath(name);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        if (content == "fifo") {
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            continue;
        }
        QByteArray bytes;
        if (content.startsWith("xg:"))
            bytes = xg(content.mid(3).toInt());
        else if (content.startsWith("gb:"))
            bytes = gigabit(content.mid(3).toInt());
        else if (content == "short")
            bytes = xg(0).left(21);
        else
            bytes = QByteArray(22, '\0');
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QStringList paths;
    for (const auto &arg : args)
        paths << folder.filePath(arg);

    ImportOptions options;
    options.orderName = "order-7";
    options.skipBad = skipBad;
    ImportResult result;
    for (int i = 0; i < times; ++i)
        result = store.importFiles(paths, options);
    QCOMPARE(result.ok(), ok);
    if (!ok)
        QCOMPARE(result.failure, StoreFailure::Refused);
    QCOMPARE(result.added, added);
    QCOMPARE(result.alreadyThere, already);
    QStringList reasons;
    for (const auto &refusal : result.refused)
        reasons << QFileInfo(refusal.path).fileName() + ": " + refusal.reason;
    reasons.sort();
    refused.sort();
    QCOMPARE(reasons, refused);
    QCOMPARE(storedCount(store), stored);

    // a.mpcx is in every row: in the store exactly when the import went through.
    const RecordLookup a = store.findRecordBytes(xg(1));
    QVERIFY(a.ok());
    QCOMPARE(a.found, stored > 0);
    if (a.found) {
        QCOMPARE(a.record.bytes, xg(1));
        QCOMPARE(a.record.product, QString("VRL-XG1"));
        QCOMPARE(a.record.family, QString("xg"));
        QCOMPARE(a.record.fileName, QString("a.mpcx"));
        QCOMPARE(a.record.orderName, QString("order-7"));
        QCOMPARE(a.record.state, RecordState::Available);
        QVERIFY(qAbs(a.record.importedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    }
}

void tst_RecordStore::claimNext_data()
{
    addBackendRows();
}

void tst_RecordStore::claimNext()
{
    RecordStore store;
    OPEN_NEW(store);
    QVERIFY(
        store
            .importRecords(items({xg(1), xg(2), xg(3), xg(4, "VRL-XG2"), gigabit(5), gigabit(6)}),
                           ImportOptions())
            .ok());
    EventDetails unit;
    const auto forUnit = [&](const QString &name) {
        unit.unit = name;
        unit.address = "127.0.0.1";
        unit.port = 4660;
        return unit;
    };

    // Narrowed to one product; a dry run names the record a claim then takes.
    const RecordLookup next = store.nextAvailable("xg", "VRL-XG2");
    QVERIFY(next.found);
    QCOMPARE(next.record.state, RecordState::Available);
    const ClaimResult narrowed = store.claimNext("xg", "VRL-XG2", forUnit("u1"));
    QVERIFY2(narrowed.ok(), qPrintable(narrowed.error));
    QCOMPARE(narrowed.record.sha256, next.record.sha256);
    QVERIFY(narrowed.claimId > 0);
    QCOMPARE(narrowed.record.bytes, xg(4, "VRL-XG2"));
    const RecordLookup shown = store.findRecord(narrowed.record.sha256);
    QCOMPARE(shown.record.state, RecordState::Claimed);
    QCOMPARE(shown.record.unit, QString("u1"));
    QCOMPARE(shown.record.station, QString("station-A"));
    QCOMPARE(shown.record.claimId, narrowed.claimId);
    QCOMPARE(store.claimNext("xg", "VRL-XG2", forUnit("u2")).failure, StoreFailure::NoneLeft);
    QVERIFY(!store.nextAvailable("xg", "VRL-XG2").found);

    // One unit, one record.
    const ClaimResult second = store.claimNext("xg", "", forUnit("u1"));
    QCOMPARE(second.failure, StoreFailure::Refused);
    QVERIFY2(second.error.contains(narrowed.record.sha256), qPrintable(second.error));
    QCOMPARE(store.recordForUnit("u1").record.sha256, narrowed.record.sha256);
    QVERIFY(!store.recordForUnit("u9").found);

    QSet<QString> taken;
    QVector<qint64> claims;
    for (const char *name : {"u2", "u3", "u4"}) {
        const ClaimResult claim = store.claimNext("xg", "", forUnit(name));
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        QCOMPARE(claim.record.product, QString("VRL-XG1"));
        taken << claim.record.sha256;
        claims << claim.claimId;
    }
    QCOMPARE(taken.size(), 3);
    const ClaimResult dry = store.claimNext("xg", "", forUnit("u5"));
    QCOMPARE(dry.failure, StoreFailure::NoneLeft);
    QVERIFY2(dry.error.contains("no record left"), qPrintable(dry.error));
    QCOMPARE(store.status().available.value("gigabit"), 2);

    // A failed write gives its record back; its claim cannot be finished twice.
    QVERIFY(store.finishClaim(claims.first(), ClaimEnd::Failed, forUnit("u2")).ok());
    QCOMPARE(store.finishClaim(claims.first(), ClaimEnd::Installed, forUnit("u2")).failure,
             StoreFailure::NotFound);
    QVERIFY(!store.recordForUnit("u2").found);
    const ClaimResult again = store.claimNext("xg", "", forUnit("u5"));
    QVERIFY2(again.ok(), qPrintable(again.error));
    QVERIFY(taken.contains(again.record.sha256));
    QVERIFY(again.claimId != claims.first());
}

void tst_RecordStore::moves_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<Start>("start");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<StoreFailure>("failure");
    QTest::addColumn<RecordState>("end");

    const auto ok = StoreFailure::None;
    const auto refused = StoreFailure::Refused;
    const auto notFound = StoreFailure::NotFound;
    struct Row {
        const char *name;
        Start start;
        const char *operation;
        StoreFailure failure;
        RecordState end;
    };
    const Row rows[] = {
        {"available: claim", Start::Available, "claim", ok, RecordState::Claimed},
        {"new: claim enters it", Start::Missing, "claim", ok, RecordState::Claimed},
        {"claimed: claim", Start::Claimed, "claim", refused, RecordState::Claimed},
        {"installed: claim", Start::Installed, "claim", refused, RecordState::Installed},
        {"uncertain: claim", Start::Uncertain, "claim", refused, RecordState::Uncertain},
        {"retired: claim", Start::Retired, "claim", refused, RecordState::Retired},
        {"installed: forced claim", Start::Installed, "force", ok, RecordState::Claimed},
        {"uncertain: forced claim", Start::Uncertain, "force", ok, RecordState::Claimed},
        {"claimed: installed", Start::Claimed, "finish-installed", ok, RecordState::Installed},
        {"claimed: failed", Start::Claimed, "finish-failed", ok, RecordState::Available},
        {"claimed: uncertain", Start::Claimed, "finish-uncertain", ok, RecordState::Uncertain},
        {"installed: finished again", Start::Installed, "finish-installed", notFound,
         RecordState::Installed},
        {"uncertain: found installed", Start::Uncertain, "mark-installed", ok,
         RecordState::Installed},
        {"claimed: found installed", Start::Claimed, "mark-installed", ok, RecordState::Installed},
        {"installed: found installed", Start::Installed, "mark-installed", ok,
         RecordState::Installed},
        {"available: found installed", Start::Available, "mark-installed", refused,
         RecordState::Available},
        {"retired: found installed", Start::Retired, "mark-installed", refused,
         RecordState::Retired},
        {"claimed: release", Start::Claimed, "release", ok, RecordState::Available},
        {"uncertain: release", Start::Uncertain, "release", ok, RecordState::Available},
        {"claimed: retire", Start::Claimed, "retire", ok, RecordState::Retired},
        {"uncertain: retire", Start::Uncertain, "retire", ok, RecordState::Retired},
        {"available: retire", Start::Available, "retire", ok, RecordState::Retired},
        {"available: release", Start::Available, "release", refused, RecordState::Available},
        {"installed: release", Start::Installed, "release", refused, RecordState::Installed},
        {"installed: retire", Start::Installed, "retire", refused, RecordState::Installed},
        {"retired: release", Start::Retired, "release", refused, RecordState::Retired},
        {"unknown record: release", Start::Missing, "release", notFound, RecordState::Available},
    };
    for (const auto &backend : backends) {
        for (const auto &row : rows)
            QTest::newRow(qPrintable(backend + "/" + row.name))
                << backend << row.start << QString(row.operation) << row.failure << row.end;
    }
}

void tst_RecordStore::moves()
{
    QFETCH(Start, start);
    QFETCH(QString, operation);
    QFETCH(StoreFailure, failure);
    QFETCH(RecordState, end);

    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    const QByteArray record = xg(1);
    const QString sha = recordSha256(record);
    EventDetails first;
    first.unit = "unit-1";
    qint64 claimId = 0;
    const auto claim = [&] {
        const ClaimResult claimed = store.claimRecord(record, "a.mpcx", first, false);
        QVERIFY2(claimed.ok(), qPrintable(claimed.error));
        claimId = claimed.claimId;
    };
    switch (start) {
    case Start::Missing:
        break;
    case Start::Available:
        QVERIFY(store.importRecords(items({record}), ImportOptions()).ok());
        break;
    case Start::Retired:
        QVERIFY(store.importRecords(items({record}), ImportOptions()).ok());
        QVERIFY(store.release(sha, "damaged", true).ok());
        break;
    case Start::Claimed:
    case Start::Installed:
    case Start::Uncertain:
        claim();
        if (start != Start::Claimed)
            QVERIFY(store
                        .finishClaim(claimId,
                                     start == Start::Installed ? ClaimEnd::Installed
                                                               : ClaimEnd::Uncertain,
                                     first)
                        .ok());
        break;
    }

    EventDetails second;
    second.unit = "unit-2";
    StoreResult result;
    bool forced = false;
    if (operation == "claim" || operation == "force") {
        const ClaimResult claimed =
            store.claimRecord(record, "a.mpcx", second, operation == "force");
        result = claimed;
        forced = claimed.forced;
    } else if (operation.startsWith("finish-")) {
        const ClaimEnd how = operation == "finish-installed" ? ClaimEnd::Installed
                             : operation == "finish-failed"  ? ClaimEnd::Failed
                                                             : ClaimEnd::Uncertain;
        result = store.finishClaim(claimId, how, first);
    } else if (operation == "mark-installed") {
        result = store.markInstalled(sha, first);
    } else {
        result = store.release(sha, "looked at the unit", operation == "retire");
    }
    QVERIFY2(result.failure == failure, qPrintable(result.error));
    QCOMPARE(result.error.isEmpty(), failure == StoreFailure::None);

    const RecordLookup after = store.findRecord(sha);
    QVERIFY(after.ok());
    QCOMPARE(after.found, start != Start::Missing || operation == "claim");
    if (!after.found)
        return;
    QCOMPARE(after.record.state, end);
    // A record in the pool belongs to no unit; one claimed or in a unit says which.
    if (end == RecordState::Available)
        QCOMPARE(after.record.unit, QString());
    if (end == RecordState::Claimed || end == RecordState::Installed ||
        end == RecordState::Uncertain)
        QVERIFY(!after.record.unit.isEmpty());
    QCOMPARE(forced, operation == "force" && failure == StoreFailure::None);
    store.close();
    RawDb raw(url);
    QCOMPARE(raw.value(QString("SELECT COUNT(*) FROM events WHERE kind = 'force' AND sha256 = '%1'")
                           .arg(sha))
                 .toInt(),
             forced ? 1 : 0);
}

void tst_RecordStore::status_data()
{
    addBackendRows();
}

void tst_RecordStore::status()
{
    RecordStore store;
    OPEN_NEW(store);
    QVERIFY(
        store.importRecords(items({xg(1), xg(2), xg(3), gigabit(4), gigabit(5)}), ImportOptions())
            .ok());
    EventDetails details;
    details.unit = "u1";
    QVERIFY(
        store.finishClaim(store.claimNext("xg", "", details).claimId, ClaimEnd::Installed, details)
            .ok());
    details.unit = "u2";
    const ClaimResult open = store.claimNext("xg", "", details);
    QVERIFY(open.ok());
    details.unit = "u3";
    QVERIFY(store
                .finishClaim(store.claimNext("gigabit", "", details).claimId, ClaimEnd::Uncertain,
                             details)
                .ok());

    const StoreStatus status = store.status();
    QVERIFY2(status.ok(), qPrintable(status.error));
    QCOMPARE(status.schemaVersion, StoreSchema::CurrentVersion);
    QStringList counts;
    for (const auto &count : status.counts)
        counts << QString("%1 %2 %3 %4")
                      .arg(count.family, count.product, recordStateName(count.state))
                      .arg(count.count);
    QCOMPARE(counts, QStringList({"gigabit VRL-GB1 available 1", "gigabit VRL-GB1 uncertain 1",
                                  "xg VRL-XG1 available 1", "xg VRL-XG1 claimed 1",
                                  "xg VRL-XG1 installed 1"}));
    QCOMPARE(status.available.value("xg"), 1);
    QCOMPARE(status.available.value("gigabit"), 1);
    QCOMPARE(status.claims.size(), 1);
    const OpenClaim claim = status.claims.first();
    QCOMPARE(claim.sha256, open.record.sha256);
    QCOMPARE(claim.unit, QString("u2"));
    QCOMPARE(claim.station, QString("station-A"));
    QCOMPARE(claim.claimId, open.claimId);
    QVERIFY(claim.ageSeconds >= 0 && claim.ageSeconds < 60);
    QCOMPARE(status.staleClaims(0).size(), 1);
    QCOMPARE(status.staleClaims(3600).size(), 0);
}

void tst_RecordStore::report_data()
{
    addBackendRows();
}

void tst_RecordStore::report()
{
    RecordStore store;
    OPEN_NEW(store);
    QVERIFY(store.importRecords(items({xg(1), xg(2), xg(3)}), ImportOptions()).ok());
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QStringList expected = {"u1 installed 0", "u2 failed 4", "u3 uncertain 5",
                                  "u3 already-installed -1"};
    QStringList shas;
    for (const char *unit : {"u1", "u2", "u3"}) {
        EventDetails details;
        details.unit = unit;
        details.address = "127.0.0.1";
        details.port = 4661;
        const ClaimResult claim = store.claimNext("xg", "", details);
        QVERIFY(claim.ok());
        shas << claim.record.sha256;
        const ClaimEnd end = shas.size() == 1   ? ClaimEnd::Installed
                             : shas.size() == 2 ? ClaimEnd::Failed
                                                : ClaimEnd::Uncertain;
        details.exitCode = shas.size() == 1 ? 0 : shas.size() + 2;
        details.eepromBefore = QByteArray(128, '\xFF');
        details.eepromAfter = QByteArray(128, '\x01');
        details.ramSettings = QByteArray(80, '\x02');
        QVERIFY(store.finishClaim(claim.claimId, end, details).ok());
    }
    EventDetails found;
    found.unit = "u3";
    QVERIFY(store.markInstalled(shas.last(), found).ok());
    shas << shas.last();

    const ReportResult report = store.report(before);
    QVERIFY2(report.ok(), qPrintable(report.error));
    QCOMPARE(report.rows.size(), 4);
    for (int i = 0; i < report.rows.size(); ++i) {
        const ReportRow &row = report.rows.at(i);
        QCOMPARE(row.unit + " " + row.result, expected.at(i).section(' ', 0, 1));
        QCOMPARE(row.sha256, shas.at(i));
        QCOMPARE(row.station, QString("station-A"));
        QCOMPARE(row.product, QString("VRL-XG1"));
        QVERIFY(row.time >= before);
        if (row.result != "already-installed") {
            QCOMPARE(row.address, QString("127.0.0.1"));
            QCOMPARE(row.port, 4661);
        }
    }
    QCOMPARE(store.report().rows.size(), 4);
    QCOMPARE(store.report(QDateTime::currentDateTimeUtc().addSecs(3600)).rows.size(), 0);

    // The station's table: newest first, cut to the limit, the same result words.
    QSqlQuery recent = store.recentUnits("station-A", 3);
    QVERIFY2(recent.isActive(), qPrintable(recent.lastError().text()));
    for (int i = 3; i > 0; --i) {
        QVERIFY(recent.next());
        QCOMPARE(recent.value(1).toString() + " " + recent.value(4).toString(),
                 expected.at(i).section(' ', 0, 1));
        QCOMPARE(recent.value(2).toString(), QString("VRL-XG1"));
        QCOMPARE(recent.value(3).toString(), shas.at(i).left(12));
    }
    QVERIFY(!recent.next());
    QSqlQuery other = store.recentUnits("station-B", 10);
    QVERIFY(other.isActive());
    QVERIFY(!other.next());
}

void tst_RecordStore::newerSchema_data()
{
    addBackendRows();
}

void tst_RecordStore::newerSchema()
{
    QFETCH(QString, backend);
    QString url;
    {
        RecordStore store;
        OPEN_NEW(store, &url);
        QCOMPARE(store.schemaVersion(), StoreSchema::CurrentVersion);
        QVERIFY(store.importRecords(items({xg(1)}), ImportOptions()).ok());
    }
    const int newer = StoreSchema::CurrentVersion + 1;
    const QString readVersion =
        backend == "sqlite" ? "PRAGMA user_version" : "SELECT version FROM store_version";
    {
        RawDb raw(url);
        QVERIFY(raw.exec(backend == "sqlite"
                             ? QString("PRAGMA user_version = %1").arg(newer)
                             : QString("UPDATE store_version SET version = %1").arg(newer)));
    }
    RecordStore store;
    const StoreResult opened = store.open(url);
    QCOMPARE(opened.failure, StoreFailure::Database);
    QVERIFY2(opened.error.contains(QString("schema version %1, newer").arg(newer)),
             qPrintable(opened.error));
    QVERIFY(!store.isOpen());
    QCOMPARE(store.schemaVersion(), newer);
    RawDb raw(url);
    QCOMPARE(raw.value(readVersion).toInt(), newer);
    QCOMPARE(raw.value("SELECT COUNT(*) FROM records").toInt(), 1);
}

// The server's Unix socket, named by ?host= in the URL.
void tst_RecordStore::postgresqlSocket()
{
    QString error;
    const QString url = pg->createDatabase(QString("socket%1").arg(++stores), &error, true);
    if (url.isEmpty())
        QFAIL(qPrintable("PostgreSQL cannot be used: " + error));
    QVERIFY(url.contains("?host=/"));
    RecordStore store;
    const StoreResult opened = store.open(url);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QCOMPARE(store.importRecords(items({xg(1)}), ImportOptions()).added, 1);
}

void tst_RecordStore::poolRace_data()
{
    addBackendRows();
}

void tst_RecordStore::poolRace()
{
    constexpr int Records = 50;
    constexpr int Claimants = 8;
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVector<QByteArray> pool;
    QSet<QString> expected;
    for (int n = 0; n < Records; ++n) {
        pool << xg(n);
        expected << recordSha256(pool.last());
    }
    QCOMPARE(store.importRecords(items(pool), ImportOptions()).added, Records);

    const QString startMs = QString::number(QDateTime::currentMSecsSinceEpoch() + 1500);
    QVector<QProcess *> claimants;
    for (int i = 0; i < Claimants; ++i)
        claimants << claimer({url, "next", "xg", startMs});
    QStringList all;
    for (QProcess *process : claimants) {
        QVERIFY(process->waitForFinished(120000));
        const QByteArray err = process->readAllStandardError();
        QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0,
                 err.constData());
        QStringList lines = QString::fromLatin1(process->readAllStandardOutput()).split('\n');
        lines.removeAll(QString());
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.takeLast(), QString("none left"));
        all << lines;
    }
    // Every record handed out exactly once, none lost.
    QCOMPARE(all.size(), Records);
    QSet<QString> unique;
    for (const auto &sha : all)
        unique << sha;
    QCOMPARE(unique, expected);
    const StoreStatus status = store.status();
    QCOMPARE(status.counts.size(), 1);
    QCOMPARE(status.counts.first().state, RecordState::Installed);
    QCOMPARE(status.counts.first().count, Records);
}

void tst_RecordStore::recordRace_data()
{
    addBackendRows();
}

void tst_RecordStore::recordRace()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    // Rounds with a new record each, to give the race more than one chance.
    for (int round = 0; round < 3; ++round) {
        const QByteArray record = xg(100 + round);
        const QString startMs = QString::number(QDateTime::currentMSecsSinceEpoch() + 1000);
        QProcess *one = claimer({url, "record", record.toHex(), startMs});
        QProcess *two = claimer({url, "record", record.toHex(), startMs});
        QVERIFY(one->waitForFinished(60000));
        QVERIFY(two->waitForFinished(60000));
        QMultiMap<int, QString> outcomes;
        for (QProcess *process : {one, two})
            outcomes.insert(process->exitCode(),
                            QString::fromLatin1(process->readAllStandardOutput() +
                                                process->readAllStandardError()));
        QVERIFY2(outcomes.count(0) == 1 && outcomes.count(3) == 1,
                 qPrintable(QStringList(outcomes.values()).join(" | ")));
        QVERIFY(outcomes.value(0).startsWith("won " + recordSha256(record)));
        QVERIFY(outcomes.value(3).contains("is claimed"));
        QCOMPARE(store.findRecordBytes(record).record.state, RecordState::Claimed);
    }
}

void tst_RecordStore::killedClaimant_data()
{
    addBackendRows();
}

void tst_RecordStore::killedClaimant()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2), xg(3)}), ImportOptions()).ok());

    QProcess *holder = claimer({url, "hold", "xg"});
    QVERIFY(holder->waitForStarted());
    while (!holder->canReadLine() && holder->state() == QProcess::Running)
        holder->waitForReadyRead(100);
    const QString held = QString::fromLatin1(holder->readLine()).trimmed();
    QVERIFY2(held.size() == 64, qPrintable(holder->readAllStandardError()));
    ::kill(holder->processId(), SIGKILL);
    QVERIFY(holder->waitForFinished());
    QCOMPARE(holder->exitStatus(), QProcess::CrashExit);

    const RecordLookup after = store.findRecord(held);
    QCOMPARE(after.record.state, RecordState::Claimed);
    QCOMPARE(after.record.unit, QString("held-unit"));
    // Never handed out again.
    for (int i = 0; i < 2; ++i) {
        EventDetails details;
        details.unit = QString("u%1").arg(i);
        const ClaimResult claim = store.claimNext("xg", "", details);
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        QVERIFY(claim.record.sha256 != held);
    }
    QCOMPARE(store.claimNext("xg", "", EventDetails()).failure, StoreFailure::NoneLeft);
    // Shown as a claim that nobody will finish.
    const QVector<OpenClaim> stale = store.status().staleClaims(0);
    const auto it = std::find_if(stale.begin(), stale.end(),
                                 [&](const OpenClaim &claim) { return claim.sha256 == held; });
    QVERIFY(it != stale.end());
    QVERIFY(it->station.startsWith("claimer-"));
}

QTEST_GUILESS_MAIN(tst_RecordStore)
#include "tst_recordstore.moc"
