// The record store on both backends, SQLite and a private PostgreSQL server:
// import, claims, every state move, release, status, report, schema versions,
// store URLs, and claimant processes racing for one pool.

#include "eventreports.h"
#include "harness/pgserver.h"
#include "harness/rawdb.h"
#include "importorder.h"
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
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUuid>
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

// A 100/1000M record whose product field is empty (all NUL) or blank (spaces):
// it still decodes as a gigabit record, but names no product.
QByteArray unnamed(bool blank)
{
    if (blank)
        return makeSampleRecord(InterfaceGigabit, "       ");
    QByteArray record = gigabit(1);
    record.replace(ProductField::GigabitOffset, ProductField::Size,
                   QByteArray(ProductField::Size, '\0'));
    return record;
}

QVector<ImportItem> items(const QVector<QByteArray> &records)
{
    QVector<ImportItem> list;
    for (const auto &record : records)
        list << ImportItem{QStringLiteral("r%1.mpcx").arg(list.size()), record};
    return list;
}

EventDetails forUnit(const QString &unit)
{
    EventDetails details;
    details.unit = unit;
    return details;
}

int storedCount(RecordStore &store)
{
    int total = 0;
    for (const auto &count : store.status().counts)
        total += count.count;
    return total;
}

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
    void yieldCsv();

    void importFiles_data();
    void importFiles();
    void importOrder_data();
    void importOrder();
    void folderOrder_data();
    void folderOrder();
    void unnamedRecord_data();
    void unnamedRecord();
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
    void postgresqlPassword();
    void openModes_data();
    void openModes();
    void identity_data();
    void identity();
    void migrateVersion1();
    void failedWrite_data();
    void failedWrite();
    void corruptRecord_data();
    void corruptRecord();
    void claimLiveness_data();
    void claimLiveness();
    void lateResult_data();
    void lateResult();
    void reserve_data();
    void reserve();
    void firstInFirstOut_data();
    void firstInFirstOut();
    void largeImport_data();
    void largeImport();
    void shaPrefix_data();
    void shaPrefix();
    void history_data();
    void history();

    void poolRace_data();
    void poolRace();
    void recordRace_data();
    void recordRace();
    void killedClaimant_data();
    void killedClaimant();
    void liveClaimHolders_data();
    void liveClaimHolders();
    void holds_data();
    void holds();
    void heartbeatRenewsClaims_data();
    void heartbeatRenewsClaims();
    void reopenAfterLoss();
    void reserveRace_data();
    void reserveRace();

private:
    void addBackendRows();
    void openNew(RecordStore &store, QString *url = nullptr, bool viaSocket = false);
    QProcess *claimer(const QStringList &args);
    QString newUrl(); // the current row's backend, nothing made yet
    QString holdOne(const QString &url, const QString &unit, QProcess **process);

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
    // Reports show local time: one fixed zone (UTC+1, no daylight saving).
    qputenv("TZ", "CET-1");
    tzset();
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
    const StoreResult opened = store.open(text, OpenMode::Create);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    if (url)
        *url = text;
}

QString tst_RecordStore::newUrl()
{
    QFETCH(QString, backend);
    const QString name = QStringLiteral("store%1").arg(++stores);
    // Characters that mean something in an SQLite URI name the file all the same.
    if (backend == QLatin1String("sqlite"))
        return QStringLiteral("sqlite:") + dir.filePath(name + QStringLiteral(" #?%20.sqlite"));
    QString error;
    const QString url = pg->createDatabase(name, &error);
    if (url.isEmpty())
        qWarning("PostgreSQL cannot be used: %s", qPrintable(error));
    return url;
}

// A claimer process that holds one xg record; its SHA-256.
QString tst_RecordStore::holdOne(const QString &url, const QString &unit, QProcess **process)
{
    QProcess *holder = claimer({url, "hold", "xg", unit});
    *process = holder;
    if (!holder->waitForStarted())
        return QString();
    while (!holder->canReadLine() && holder->state() == QProcess::Running)
        holder->waitForReadyRead(100);
    return QString::fromLatin1(holder->readLine()).trimmed();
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
    // A password is refused, never repeated; libpq reads it from ~/.pgpass.
    QTest::newRow("password") << "postgresql://line:s3cr%40t@db.example:5433/vorla" << false
                              << pgsql << ""
                              << ""
                              << "s3cr@t" << 0 << ""
                              << "";
    QTest::newRow("unencoded @ in the user")
        << "postgresql://li@ne:s3cret@db/vorla" << false << pgsql << ""
        << ""
        << "ne:s3cret" << 0 << ""
        << "";
    QTest::newRow("space in the host") << "postgresql://line@db host/vorla" << false << pgsql << ""
                                       << ""
                                       << "db host" << 0 << ""
                                       << "";
    QTest::newRow("encoded user") << "postgresql://l%40ne@db/vorla" << true << pgsql << "db"
                                  << "l@ne"
                                  << "" << 5432 << "vorla"
                                  << "postgresql://l%40ne@db:5432/vorla";
    QTest::newRow("default port") << "postgresql://line@db/vorla" << true << pgsql << "db"
                                  << "line"
                                  << "" << 5432 << "vorla"
                                  << "postgresql://line@db:5432/vorla";
    QTest::newRow("socket folder as host=")
        << "postgresql://postgres@:5433/vorla?host=/tmp/pg%20dir" << true << pgsql << "/tmp/pg dir"
        << "postgres"
        << "" << 5433 << "vorla"
        << "postgresql://postgres@:5433/vorla?host=%2Ftmp%2Fpg%20dir";
    QTest::newRow("several servers: the one that takes writes")
        << "postgresql://line@:5432/vorla?host=db1,db2" << true << pgsql << "db1,db2"
        << "line"
        << "" << 5432 << "vorla"
        << "postgresql://line@:5432/vorla?host=db1,db2&target_session_attrs=read-write";
    QTest::newRow("several servers, any of them")
        << "postgresql://line@:5432/vorla?host=db1,db2&target_session_attrs=any" << true << pgsql
        << "db1,db2"
        << "line"
        << "" << 5432 << "vorla"
        << "postgresql://line@:5432/vorla?host=db1,db2&target_session_attrs=any";
    QTest::newRow("unknown session attribute")
        << "postgresql://line@db/vorla?target_session_attrs=writable" << false << pgsql << ""
        << ""
        << "" << 0 << ""
        << "";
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
    QFETCH(QString, password); // a secret part of the text that no message may show

    const StoreUrl url = StoreUrl::parse(text);
    QCOMPARE(url.isValid(), valid);
    QCOMPARE(url.backend, backend);
    if (!password.isEmpty()) {
        QVERIFY(!url.redacted().contains(password));
        QVERIFY2(!url.error.contains(password), qPrintable(url.error));
        QVERIFY(!url.error.contains(QUrl::toPercentEncoding(password)));
    }
    if (text.contains("s3cr"))
        QVERIFY2(url.error.contains("~/.pgpass") || url.error.contains("percent-encode"),
                 qPrintable(url.error));
    if (!valid)
        return;
    QFETCH(QString, pathOrHost);
    QFETCH(QString, user);
    QFETCH(int, port);
    QFETCH(QString, database);
    QFETCH(QString, redacted);
    QCOMPARE(backend == StoreUrl::Backend::Sqlite ? url.path : url.host, pathOrHost);
    QCOMPARE(url.user, user);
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
        {RecordState::Installed, RecordState::Retired},
        {RecordState::Installed, RecordState::Available},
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
    first.operatorName = "J\u00fcrgen";
    first.dbUser = "line1";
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
             QString("time (CET-1),station,unit,address,port,product,sha256,result,operator,"
                     "db_user\r\n"
                     "2026-03-01 09:15:30,line-1,SN-001,192.168.10.10,4660,VRL-XG1,"
                     "ab01,installed,J\u00fcrgen,line1\r\n"
                     "2026-03-01 10:00:00,\"line 2, hall B\",\"SN \"\"7\"\"\nrework\",,,"
                     "VRL-GB1,cd02,uncertain,,\r\n"));
    QCOMPARE(::reportCsv({}), QString("time (CET-1),station,unit,address,port,product,sha256,"
                                      "result,operator,db_user\r\n"));
}

void tst_RecordStore::reportJsonLines()
{
    QCOMPARE(
        ::reportJsonLines(sampleRows()),
        QString(
            "{\"address\":\"192.168.10.10\",\"db_user\":\"line1\",\"operator\":\"J\u00fcrgen\","
            "\"port\":4660,\"product\":\"VRL-XG1\",\"result\":\"installed\",\"sha256\":\"ab01\","
            "\"station\":\"line-1\","
            "\"time\":\"2026-03-01T09:15:30.250+01:00\",\"unit\":\"SN-001\"}\n"
            "{\"address\":\"\",\"db_user\":null,\"operator\":null,\"port\":null,\"product\":\"VRL-"
            "GB1\","
            "\"result\":\"uncertain\",\"sha256\":\"cd02\",\"station\":\"line 2, hall B\","
            "\"time\":\"2026-03-01T10:00:00.000+01:00\",\"unit\":\"SN \\\"7\\\"\\nrework\"}\n"));
}

// A small fixed history of two stations (UTC times; the zone is UTC+1).
void tst_RecordStore::yieldCsv()
{
    qint64 id = 0;
    const auto at = [](int hour, int minute) {
        return QDateTime(QDate(2026, 3, 1), QTime(hour, minute), Qt::UTC);
    };
    const auto attempt = [&](const QDateTime &time, const QString &unit, const QString &sha,
                             const QString &product, const QString &order, const QString &station,
                             int exitCode, const QString &result) {
        EventRow e;
        e.id = ++id;
        e.time = time;
        e.kind = "attempt";
        e.unit = unit;
        e.sha256 = sha;
        e.product = product;
        e.orderName = order;
        e.station = station;
        e.exitCode = exitCode;
        e.result = result;
        return e;
    };
    const auto installed = [&](const QDateTime &time, const QString &sha, const QString &product,
                               const QString &order, const QString &station) {
        EventRow e = attempt(time, QString(), sha, product, order, station, -1, QString());
        e.kind = "result";
        e.fromState = "claimed";
        e.toState = "installed";
        return e;
    };
    const QVector<EventRow> events = {
        attempt(at(8, 10), "SN-1", "aa", "P1", "O1", "S1", 0, "done"),
        installed(at(8, 10), "aa", "P1", "O1", "S1"),
        // SN-2: unreachable, then its record failed the read-back, then passed an hour later.
        attempt(at(8, 20), "SN-2", "", "", "", "S1", 4, "unreachable"),
        attempt(at(8, 40), "SN-2", "bb", "P1", "O1", "S1", 7, "verify-failed"),
        attempt(at(9, 5), "SN-2", "bb", "P1", "O1", "S1", 0, "done"),
        installed(at(9, 5), "bb", "P1", "O1", "S1"),
        attempt(at(9, 10), "SN-3", "", "", "", "S2", 4, "unreachable"),
        attempt(at(9, 50), "SN-6", "", "", "", "S2", 7, "verify-failed"),
        attempt(at(9, 15), "SN-4", "cc", "P2", "O2", "S1", 5, "mismatch"),
        // Not installation attempts.
        attempt(at(9, 20), "SN-5", "", "", "", "S1", 0, "dry-run"),
        attempt(at(9, 25), "SN-1", "aa", "P1", "O1", "S1", 0, "skipped"),
        // A unit without a name is a unit of its own.
        attempt(at(9, 30), "", "dd", "P1", "O1", "S1", 0, "done"),
    };
    QCOMPARE(::yieldCsv(yieldRows(events)),
             QString("hour (CET-1),product,order,station,units,first_pass,after_rework,failed,"
                     "failures,records_spent\r\n"
                     "2026-03-01 09:00:00,P1,O1,S1,1,1,0,0,,1\r\n"
                     "2026-03-01 10:00:00,,,S2,2,0,0,2,unreachable: 1; "
                     "verify-failed: 1,0\r\n"
                     "2026-03-01 10:00:00,P1,O1,S1,2,1,1,0,,1\r\n"
                     "2026-03-01 10:00:00,P2,O2,S1,1,0,0,1,mismatch: 1,0\r\n"));
    QCOMPARE(::yieldCsv({}), QString("hour (CET-1),product,order,station,units,first_pass,"
                                     "after_rework,failed,failures,records_spent\r\n"));
    // SN-1 is cleared and gets its own record back: it counts in the hour of
    // that last attempt, and the record is spent once.
    QVector<EventRow> reworked = events;
    reworked << installed(at(9, 40), "aa", "P1", "O1", "S1")
             << attempt(at(9, 40), "SN-1", "aa", "P1", "O1", "S1", 0, "done");
    QCOMPARE(::yieldCsv(yieldRows(reworked)),
             QString("hour (CET-1),product,order,station,units,first_pass,after_rework,failed,"
                     "failures,records_spent\r\n"
                     "2026-03-01 09:00:00,P1,O1,S1,0,0,0,0,,1\r\n"
                     "2026-03-01 10:00:00,,,S2,2,0,0,2,unreachable: 1; "
                     "verify-failed: 1,0\r\n"
                     "2026-03-01 10:00:00,P1,O1,S1,3,2,1,0,,1\r\n"
                     "2026-03-01 10:00:00,P2,O2,S1,1,0,0,1,mismatch: 1,0\r\n"));
}

void tst_RecordStore::importFiles_data()
{
    // files: NAME=CONTENT with CONTENT xg:N, gb:N (valid records), short,
    // unknown (22 bytes of no product), empty or blank (a gigabit record
    // without a product name) or fifo; args: what is imported, below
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
        *row("refused: no product name")
            << QStringList{"a.mpcx=xg:1", "empty.mpc=empty", "blank.mpc=blank"}
            << QStringList{"a.mpcx", "empty.mpc", "blank.mpc"} << false << 1 << false << 0 << 0
            << QStringList{"empty.mpc: no product name", "blank.mpc: no product name"} << 0;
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
        else if (content == "empty" || content == "blank")
            bytes = unnamed(content == "blank");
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

void tst_RecordStore::importOrder_data()
{
    // files: NAME=N, the name with the record xg(N) (one N: copies of one record).
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("order");

    const bool oneFirst = recordSha256(xg(1)) < recordSha256(xg(2));
    QTest::newRow("digits as numbers") << QStringList{"rec-10=1", "rec-2=2", "rec-1=3", "rec-9=4"}
                                       << QStringList{"rec-1", "rec-2", "rec-9", "rec-10"};
    QTest::newRow("numbers past 64 bits")
        << QStringList{"lot-100000000000000000000=1", "lot-99999999999999999999=2"}
        << QStringList{"lot-99999999999999999999", "lot-100000000000000000000"};
    QTest::newRow("several numbers")
        << QStringList{"r2-10=1", "r10-1=2", "r2-9=3"} << QStringList{"r2-9", "r2-10", "r10-1"};
    QTest::newRow("leading zeros: then by SHA-256")
        << QStringList{"rec-002=1", "rec-2=2", "rec-1=3"}
        << (oneFirst ? QStringList{"rec-1", "rec-002", "rec-2"}
                     : QStringList{"rec-1", "rec-2", "rec-002"});
    QTest::newRow("leading zeros, one record: then by name")
        << QStringList{"rec-2=1", "rec-02=1"} << QStringList{"rec-02", "rec-2"};
    QTest::newRow("copies: the smaller number first")
        << QStringList{"rec-10=1", "rec-2=1"} << QStringList{"rec-2", "rec-10"};
    QTest::newRow("mixed case") << QStringList{"Rec-3=1", "rec-1=2", "REC-2=3", "b=4", "A=5"}
                                << QStringList{"A", "b", "rec-1", "REC-2", "Rec-3"};
    QTest::newRow("same name but case: then by SHA-256")
        << QStringList{"Rec=1", "rec=2"}
        << (oneFirst ? QStringList{"Rec", "rec"} : QStringList{"rec", "Rec"});
    QTest::newRow("no digits") << QStringList{"beta=1", "alpha-b=2", "Alpha=3", "gamma=4"}
                               << QStringList{"Alpha", "alpha-b", "beta", "gamma"};
    QTest::newRow("digits before letters")
        << QStringList{"rec-a=1", "rec-1=2", "rec-=3"} << QStringList{"rec-", "rec-1", "rec-a"};
    QTest::newRow("folders") << QStringList{"b/rec-1=1", "a/rec-10=2", "a/rec-9=3"}
                             << QStringList{"a/rec-9", "a/rec-10", "b/rec-1"};
}

void tst_RecordStore::importOrder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, order);
    QVector<ImportItem> list;
    for (const QString &file : files)
        list << ImportItem{file.section('=', 0, 0), xg(file.section('=', 1).toInt())};
    sortForImport(list);
    QStringList names;
    for (const ImportItem &item : list)
        names << item.fileName;
    QCOMPARE(names, order);
}

void tst_RecordStore::folderOrder_data()
{
    addBackendRows();
}

// A folder's records go into the pool in natural name order, and of copies of
// one record the first in that order names it.
void tst_RecordStore::folderOrder()
{
    RecordStore store;
    OPEN_NEW(store);
    QTemporaryDir folder;
    const QVector<QPair<QString, int>> files = {
        {"rec-10.mpcx", 1}, {"rec-9.mpcx", 2}, {"rec-2.mpcx", 3}, {"rec-11.mpcx", 2}};
    for (const auto &file : files) {
        QFile out(folder.filePath(file.first));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(xg(file.second));
    }
    const ImportResult imported = store.importFiles({folder.path()}, ImportOptions());
    QVERIFY2(imported.ok(), qPrintable(imported.error));
    QCOMPARE(imported.added, 3);
    QCOMPARE(imported.alreadyThere, 1);
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        const ClaimResult claim = store.claimNext("xg", "", forUnit(QStringLiteral("u%1").arg(i)));
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        names << claim.record.fileName;
    }
    QCOMPARE(names, QStringList({"rec-2.mpcx", "rec-9.mpcx", "rec-10.mpcx"}));
}

void tst_RecordStore::unnamedRecord_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("blank");
    for (const auto &backend : backends) {
        QTest::newRow(qPrintable(backend + "/empty")) << backend << false;
        QTest::newRow(qPrintable(backend + "/blank")) << backend << true;
    }
}

// A record without a product name is refused by import and by a claim of
// its bytes, as a write refuses it: the store never holds or hands it out.
void tst_RecordStore::unnamedRecord()
{
    QFETCH(bool, blank);
    RecordStore store;
    OPEN_NEW(store);
    const QByteArray record = unnamed(blank);
    QCOMPARE(record.size(), 22);
    QCOMPARE(validateRecord(record).family, QString("gigabit"));

    const ImportResult imported = store.importRecords(
        {ImportItem{"nameless.mpcx", record}, ImportItem{"a.mpcx", xg(1)}}, ImportOptions());
    QCOMPARE(imported.failure, StoreFailure::Refused);
    QCOMPARE(imported.refused.size(), 1);
    QCOMPARE(imported.refused.first().path, QString("nameless.mpcx"));
    QCOMPARE(imported.refused.first().reason, QString("no product name"));
    QCOMPARE(imported.added, 0);
    QCOMPARE(storedCount(store), 0);

    const ClaimResult claim = store.claimRecord(record, "nameless.mpcx", forUnit("u1"), false);
    QCOMPARE(claim.failure, StoreFailure::Refused);
    QCOMPARE(claim.error, QString("nameless.mpcx: no product name"));
    QCOMPARE(claim.claimId, qint64(0));
    // Not entered either, and not even when forced.
    QCOMPARE(store.claimRecord(record, "nameless.mpcx", forUnit("u1"), true).failure,
             StoreFailure::Refused);
    QVERIFY(!store.findRecordBytes(record).found);
    QCOMPARE(storedCount(store), 0);
    QVERIFY(!store.recordForUnit("u1").found);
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
        // This process's own claim is live: a writer may be at work.
        {"claimed: release", Start::Claimed, "release", refused, RecordState::Claimed},
        {"claimed: forced release", Start::Claimed, "force-release", ok, RecordState::Available},
        {"claimed: found installed by another run", Start::Claimed, "mark-installed-other", refused,
         RecordState::Claimed},
        {"uncertain: found installed by another run", Start::Uncertain, "mark-installed-other", ok,
         RecordState::Installed},
        {"uncertain: release", Start::Uncertain, "release", ok, RecordState::Available},
        {"claimed: retire", Start::Claimed, "retire", refused, RecordState::Claimed},
        {"uncertain: retire", Start::Uncertain, "retire", ok, RecordState::Retired},
        {"available: retire", Start::Available, "retire", ok, RecordState::Retired},
        {"available: release", Start::Available, "release", refused, RecordState::Available},
        {"installed: release", Start::Installed, "release", refused, RecordState::Installed},
        // The unit was scrapped: its record goes with it.
        {"installed: retire", Start::Installed, "retire", ok, RecordState::Retired},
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
    } else if (operation == "mark-installed-other") {
        RecordStore other;
        StoreActor actor = StoreActor::fromEnvironment();
        actor.runId = StoreActor::newRunId();
        other.setActor(actor);
        QVERIFY(other.open(url).ok());
        result = other.markInstalled(sha, first);
    } else {
        result = store.release(sha, "looked at the unit", operation == "retire", EventDetails(),
                               operation == "force-release");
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
    const StoreResult opened = store.open(url, OpenMode::Create);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QCOMPARE(store.importRecords(items({xg(1)}), ImportOptions()).added, 1);
}

// The password of a store URL comes from PGPASSWORD or a password file,
// never from the URL.
void tst_RecordStore::postgresqlPassword()
{
    QString error;
    const QString name = QString("password%1").arg(++stores);
    const QString trusted = pg->createDatabase(name, &error);
    if (trusted.isEmpty())
        QFAIL(qPrintable("PostgreSQL cannot be used: " + error));
    QVERIFY2(pg->addPasswordRole("liner", "s3cret", &error), qPrintable(error));
    const QString url = QString("postgresql://liner@127.0.0.1:%1/%2").arg(pg->port()).arg(name);
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8()); // no ~/.pgpass of the machine's
    qunsetenv("PGPASSWORD");
    qunsetenv("PGPASSFILE");

    RecordStore store;
    StoreResult opened = store.open(url, OpenMode::Create);
    QCOMPARE(opened.failure, StoreFailure::Database);
    QVERIFY2(opened.error.contains("password") && !opened.error.contains('\n'),
             qPrintable(opened.error));

    qputenv("PGPASSWORD", "s3cret");
    opened = store.open(url, OpenMode::Create);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    store.close();
    qunsetenv("PGPASSWORD");

    QFile passwords(dir.filePath("pgpass"));
    QVERIFY(passwords.open(QIODevice::WriteOnly));
    passwords.write(QString("127.0.0.1:%1:*:liner:s3cret\n").arg(pg->port()).toUtf8());
    passwords.close();
    QVERIFY(passwords.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    qputenv("PGPASSFILE", passwords.fileName().toUtf8());
    opened = store.open(url);
    qunsetenv("PGPASSFILE");
    qputenv("HOME", home);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QVERIFY(!store.storeId().isEmpty());
}

void tst_RecordStore::openModes_data()
{
    addBackendRows();
}

// Only Create makes a store; Existing leaves a missing one missing.
void tst_RecordStore::openModes()
{
    QFETCH(QString, backend);
    const QString url = newUrl();
    QVERIFY(!url.isEmpty());
    const StoreUrl parsed = StoreUrl::parse(url);
    RecordStore store;
    StoreResult opened = store.open(url);
    QCOMPARE(opened.failure, StoreFailure::Database);
    QVERIFY2(opened.error.startsWith("no record store at ") &&
                 opened.error.contains("pool init or pool import makes one"),
             qPrintable(opened.error));
    QVERIFY(!store.isOpen());
    if (backend == "sqlite") {
        QVERIFY(!QFileInfo::exists(parsed.path));
        // An empty file is no store either.
        QFile empty(parsed.path);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QCOMPARE(store.open(url).failure, StoreFailure::Database);
        QCOMPARE(QFileInfo(parsed.path).size(), 0);
    } else {
        RawDb raw(url);
        QVERIFY(raw.value("SELECT to_regclass('records') IS NULL").toBool());
        QVERIFY(raw.value("SELECT to_regclass('store_version') IS NULL").toBool());
    }

    opened = store.open(url, OpenMode::Create);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QVERIFY(store.created());
    const QString id = store.storeId();
    QVERIFY2(!QUuid::fromString(id).isNull(), qPrintable(id));
    QCOMPARE(store.status().storeId, id);
    QVERIFY(store.importRecords(items({xg(1)}), ImportOptions()).ok());
    store.close();
    if (backend == "sqlite") {
        // Closing leaves the checkpoint to the next opener: the record is
        // still in the kept log, not in the main file.
        QVERIFY(QFileInfo::exists(parsed.path + "-wal"));
        const QString alone = parsed.path + ".alone";
        QVERIFY(QFile::copy(parsed.path, alone));
        RawDb raw("sqlite:" + alone);
        QCOMPARE(raw.value("SELECT COUNT(*) FROM records").toInt(), 0);
    }

    opened = store.open(url);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QCOMPARE(storedCount(store), 1);
    QVERIFY(!store.created());
    QCOMPARE(store.storeId(), id);
    QVERIFY(store.checkIdentity().ok());
    RecordStore again;
    QVERIFY(again.open(url, OpenMode::Create).ok());
    QVERIFY(!again.created());
    QCOMPARE(again.storeId(), id);
}

void tst_RecordStore::identity_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    for (const auto &backend : backends)
        QTest::newRow(qPrintable(backend + "/new store id")) << backend << "id"
                                                             << "its store id is";
    QTest::newRow("sqlite/file deleted") << "sqlite"
                                         << "delete"
                                         << "is gone";
    QTest::newRow("sqlite/file replaced") << "sqlite"
                                          << "replace"
                                          << "is another file now";
}

// A store that changed under an open connection takes no claim.
void tst_RecordStore::identity()
{
    QFETCH(QString, change);
    QFETCH(QString, message);
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2)}), ImportOptions()).ok());
    EventDetails details;
    details.unit = "u1";
    const ClaimResult held = store.claimNext("xg", "", details);
    QVERIFY(held.ok());
    const QString path = StoreUrl::parse(url).path;
    if (change == "id") {
        RawDb raw(url);
        QVERIFY(raw.exec("UPDATE store_info SET store_id = 'another'"));
    } else if (change == "delete") {
        QVERIFY(QFile::remove(path));
    } else {
        RecordStore other;
        QVERIFY(other.open("sqlite:" + path + ".new", OpenMode::Create).ok());
        other.close();
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(path + ".new", path));
    }
    const StoreResult checked = store.checkIdentity();
    QCOMPARE(checked.failure, StoreFailure::Database);
    QVERIFY2(checked.error.startsWith("the record store changed under this run: ") &&
                 checked.error.contains(message),
             qPrintable(checked.error));
    details.unit = "u2";
    const ClaimResult next = store.claimNext("xg", "", details);
    QCOMPARE(next.failure, StoreFailure::Database);
    QVERIFY2(next.error.contains(message), qPrintable(next.error));
    QCOMPARE(store.claimRecord(xg(2), "b.mpcx", details, false).failure, StoreFailure::Database);
    QCOMPARE(store.reserveRecords("xg", "", 1, details).failure, StoreFailure::Database);
    QCOMPARE(store.finishClaim(held.claimId, ClaimEnd::Installed, details).failure,
             StoreFailure::Database);
    QCOMPARE(store.markInstalled(held.record.sha256, details).failure, StoreFailure::Database);
    if (change == "delete")
        QVERIFY(!QFileInfo::exists(path));
}

// A store made by the first schema gains its id and claim owners, and keeps
// its records and claims.
void tst_RecordStore::migrateVersion1()
{
    const QString path = dir.filePath(QStringLiteral("version1.sqlite"));
    {
        RawDb raw("sqlite:" + path);
        const QStringList schema = {
            "CREATE TABLE records (sha256 TEXT PRIMARY KEY, bytes BLOB NOT NULL, product TEXT NOT "
            "NULL, family TEXT NOT NULL, file_name TEXT NOT NULL DEFAULT '', order_name TEXT NOT "
            "NULL DEFAULT '', imported_at TEXT NOT NULL, state TEXT NOT NULL, unit TEXT, station "
            "TEXT, claim_id INTEGER, claimed_at TEXT, changed_at TEXT NOT NULL)",
            "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, kind "
            "TEXT NOT NULL, sha256 TEXT, from_state TEXT, to_state TEXT, station TEXT, user_name "
            "TEXT, unit TEXT, address TEXT, port INTEGER, exit_code INTEGER, error TEXT, reason "
            "TEXT, eeprom_before BLOB, eeprom_after BLOB, ram_settings BLOB, tool_version TEXT)",
            QString("INSERT INTO records VALUES ('%1', x'%2', 'VRL-XG1', 'xg', 'a.mpcx', '', "
                    "'2026-01-01T00:00:00.000Z', 'available', NULL, NULL, NULL, NULL, "
                    "'2026-01-01T00:00:00.000Z')")
                .arg(recordSha256(xg(1)), QString(xg(1).toHex())),
            QString("INSERT INTO records VALUES ('%1', x'%2', 'VRL-XG1', 'xg', 'b.mpcx', '', "
                    "'2026-01-01T00:00:00.000Z', 'claimed', 'old-unit', 'old-station', 7, "
                    "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')")
                .arg(recordSha256(xg(2)), QString(xg(2).toHex())),
            QString("INSERT INTO events (at, kind, sha256, to_state, station) VALUES "
                    "('2026-01-01T00:00:00.000Z', 'import', '%1', 'available', 'old-station')")
                .arg(recordSha256(xg(1))),
            QString("INSERT INTO events (at, kind, sha256, from_state, to_state, station, unit) "
                    "VALUES ('2026-01-01T00:00:00.000Z', 'claim', '%1', 'available', 'claimed', "
                    "'old-station', 'old-unit')")
                .arg(recordSha256(xg(2))),
            "PRAGMA user_version = 1"};
        for (const QString &sql : schema)
            QVERIFY2(raw.exec(sql), qPrintable(sql));
    }
    RecordStore store;
    const StoreResult opened = store.open("sqlite:" + path);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QCOMPARE(store.schemaVersion(), StoreSchema::CurrentVersion);
    QVERIFY(!QUuid::fromString(store.storeId()).isNull());
    // The old claim has no owner: it counts from its claim time, long past.
    const StoreStatus status = store.status();
    QCOMPARE(status.claims.size(), 1);
    QVERIFY(!status.claims.first().live);
    QCOMPARE(store.claimNext("xg", "", EventDetails()).record.sha256, recordSha256(xg(1)));
    QVERIFY(store.release(recordSha256(xg(2)), "checked", false).ok());
    // The old events were chained by the migration, the new ones after them.
    const EventChain::Verdict verdict = store.verifyHistory();
    QVERIFY2(verdict.whole, qPrintable(verdict.why + verdict.error));
    QCOMPARE(verdict.events, qint64(4));
    RawDb raw("sqlite:" + path);
    QVERIFY(raw.value("SELECT prev_hash IS NULL AND event_hash IS NOT NULL FROM events "
                      "WHERE id = 1")
                .toBool());
}

void tst_RecordStore::corruptRecord_data()
{
    addBackendRows();
}

// A row whose bytes were overwritten with another row's is never handed out:
// two pool writes would put one record into two units.
void tst_RecordStore::corruptRecord()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    // One import: the records go out in SHA-256 order.
    QMap<QString, QByteArray> bySha;
    for (int n = 1; n <= 3; ++n)
        bySha.insert(recordSha256(xg(n)), xg(n));
    QVERIFY(store.importRecords(items(bySha.values().toVector()), ImportOptions()).ok());
    const QString first = bySha.firstKey();
    const QByteArray firstBytes = bySha.first();
    const QByteArray donor = bySha.value(bySha.keys().at(1));
    const QByteArray last = bySha.last();
    {
        RawDb raw(url);
        QVERIFY(raw.exec(QString("UPDATE records SET bytes = (SELECT bytes FROM records WHERE "
                                 "sha256 = '%1') WHERE sha256 = '%2'")
                             .arg(recordSha256(donor), first)));
    }
    EventDetails details;
    details.unit = "u1";
    const QString expected = QString("record %1 in the store does not match its SHA-256 (its "
                                     "bytes were changed); it was not handed out")
                                 .arg(first);
    const ClaimResult next = store.claimNext("xg", "", details);
    QCOMPARE(next.failure, StoreFailure::Corrupt);
    QCOMPARE(next.error, expected);
    const Reservation reserved = store.reserveRecords("xg", "", 2, details);
    QCOMPARE(reserved.failure, StoreFailure::Corrupt);
    QVERIFY(reserved.claims.isEmpty());
    // The row's own SHA-256 names it; the bytes the caller has are the first record's.
    const ClaimResult named = store.claimRecord(firstBytes, "a.mpcx", details, false);
    QCOMPARE(named.failure, StoreFailure::Corrupt);
    QCOMPARE(store.findRecord(first).record.state, RecordState::Available);
    QCOMPARE(store.status().claims.size(), 0);
    // The sound records still go out, once each.
    const ClaimResult second = store.claimRecord(donor, "b.mpcx", details, false);
    QVERIFY2(second.ok(), qPrintable(second.error));
    QVERIFY(store.release(first, "bytes overwritten", true).ok());
    details.unit = "u2";
    const ClaimResult third = store.claimNext("xg", "", details);
    QVERIFY2(third.ok(), qPrintable(third.error));
    QCOMPARE(third.record.bytes, last);
    store.close();
    RawDb raw(url);
    QCOMPARE(
        raw.value(QString("SELECT COUNT(*) FROM events WHERE kind = 'corrupt' AND sha256 = '%1' "
                          "AND error LIKE '%does not match%'")
                      .arg(first))
            .toInt(),
        3);
}

void tst_RecordStore::failedWrite_data()
{
    // table: the statement the database refuses, "records" (an update of a
    // record) or "events" (an event's insert).
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("table");
    const QStringList operations = {"claimNext", "claimRecord", "reserve",   "assign",
                                    "finish",    "release",     "reinstall", "import"};
    for (const auto &backend : backends) {
        for (const auto &operation : operations)
            QTest::newRow(qPrintable(backend + "/" + operation))
                << backend << operation << QString(operation == "import" ? "events" : "records");
        QTest::newRow(qPrintable(backend + "/note")) << backend << QString("note") << "events";
    }
}

// A write the database refuses halfway leaves the store as it was, events
// included, and no transaction open: the next call goes through.
void tst_RecordStore::failedWrite()
{
    QFETCH(QString, backend);
    QFETCH(QString, operation);
    QFETCH(QString, table);
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2), xg(3), xg(4)}), ImportOptions()).ok());
    // A claim for a unit, a reservation without one, a record installed and
    // one available.
    const ClaimResult held = store.claimNext("xg", "", forUnit("u0"));
    QVERIFY2(held.ok(), qPrintable(held.error));
    const Reservation reserved = store.reserveRecords("xg", "", 1, EventDetails());
    QVERIFY2(reserved.ok(), qPrintable(reserved.error));
    const ClaimResult done = store.claimNext("xg", "", forUnit("u9"));
    QVERIFY2(done.ok(), qPrintable(done.error));
    QVERIFY(store.finishClaim(done.claimId, ClaimEnd::Installed, forUnit("u9")).ok());

    RawDb raw(url);
    const bool sqlite = backend == "sqlite";
    const QString when =
        table == "records" ? "BEFORE UPDATE ON records" : "BEFORE INSERT ON events";
    QVERIFY(sqlite ? raw.exec(QString("CREATE TRIGGER refuse %1 BEGIN SELECT RAISE(ABORT, "
                                      "'refused by the test'); END")
                                  .arg(when))
                   : raw.exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE "
                              "EXCEPTION 'refused by the test'; END $$ LANGUAGE plpgsql") &&
                         raw.exec(QString("CREATE TRIGGER refuse %1 FOR EACH ROW EXECUTE "
                                          "PROCEDURE refuse()")
                                      .arg(when)));
    const auto snapshot = [&] {
        return raw.value("SELECT COUNT(*) FROM events").toString() + " " +
               raw.value("SELECT COUNT(*) FROM records").toString() + " " +
               raw.value("SELECT COUNT(*) FROM records WHERE state = 'claimed' AND unit = 'u0'")
                   .toString() +
               " " + raw.value("SELECT COUNT(*) FROM records WHERE unit = 'u1'").toString();
    };
    const QString before = snapshot();

    StoreResult result;
    if (operation == "claimNext")
        result = store.claimNext("xg", "", forUnit("u1"));
    else if (operation == "claimRecord")
        result = store.claimRecord(xg(5), "new.mpcx", forUnit("u1"), false);
    else if (operation == "reserve")
        result = store.reserveRecords("xg", "", 1, EventDetails());
    else if (operation == "assign")
        result = store.assignClaim(reserved.claims.first().claimId, forUnit("u1"));
    else if (operation == "finish")
        result = store.finishClaim(held.claimId, ClaimEnd::Failed, forUnit("u0"));
    else if (operation == "release")
        result = store.release(held.record.sha256, "test", true, EventDetails(), true);
    else if (operation == "reinstall")
        result = store.claimReinstall(done.record.sha256, true, forUnit("u9"));
    else if (operation == "import")
        result = store.importRecords(items({xg(6), xg(7)}), ImportOptions());
    else
        result = store.noteEvent("note", held.record.sha256, forUnit("u0"));
    QCOMPARE(result.failure, StoreFailure::Database);
    QVERIFY2(result.error.contains("refused by the test"), qPrintable(result.error));
    QCOMPARE(snapshot(), before);

    QVERIFY(sqlite ? raw.exec("DROP TRIGGER refuse")
                   : raw.exec("DROP TRIGGER refuse ON records") ||
                         raw.exec("DROP TRIGGER refuse ON events"));
    const StoreResult finished = store.finishClaim(held.claimId, ClaimEnd::Failed, forUnit("u0"));
    QVERIFY2(finished.ok(), qPrintable(finished.error));
    const ClaimResult next = store.claimNext("xg", "", forUnit("u1"));
    QVERIFY2(next.ok(), qPrintable(next.error));
}

void tst_RecordStore::claimLiveness_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<qint64>("pid"); // -1: a process of this host that has ended
    QTest::addColumn<QString>("runId");
    QTest::addColumn<int>("seenSecondsAgo");
    QTest::addColumn<bool>("live");
    QTest::addColumn<QString>("reason");

    const QString here = QSysInfo::machineHostName();
    const int lease = int(ClaimLeaseSeconds);
    // The process id tells nothing: a writer in another process namespace
    // under this host name is pid 1, and a pid may be reused.
    QTest::newRow("this host, process ended, renewed")
        << here << qint64(-1) << "run-a" << 1 << true << "";
    QTest::newRow("this host, pid 1 of another namespace, renewed")
        << here << qint64(1) << "run-b" << lease - 5 << true << "";
    QTest::newRow("this host, running, silent")
        << here << qint64(0) << "run-c" << lease + 5 << false << "no sign of life from run run-c";
    QTest::newRow("other host, renewed")
        << "elsewhere" << qint64(1234) << "run-d" << 1 << true << "";
    QTest::newRow("other host, silent") << "elsewhere" << qint64(1234) << "run-e" << lease + 30
                                        << false << "no sign of life from run run-e";
    QTest::newRow("no owner, recent") << "" << qint64(0) << "" << 10 << true << "";
    QTest::newRow("no owner, old")
        << "" << qint64(0) << "" << 3600 << false << "no sign of life from its writer";
}

void tst_RecordStore::claimLiveness()
{
    QFETCH(QString, host);
    QFETCH(qint64, pid);
    QFETCH(QString, runId);
    QFETCH(int, seenSecondsAgo);
    QFETCH(bool, live);
    QFETCH(QString, reason);
    OpenClaim claim;
    claim.host = host;
    claim.runId = runId;
    claim.pid = pid == 0 ? QCoreApplication::applicationPid() : pid;
    if (pid < 0) {
        QProcess ended;
        ended.start("true", QStringList());
        QVERIFY(ended.waitForStarted());
        claim.pid = ended.processId();
        QVERIFY(ended.waitForFinished());
    }
    claim.claimedAt = QDateTime::currentDateTimeUtc().addSecs(-seenSecondsAgo);
    // Without an owner, the claim time is all there is.
    if (!runId.isEmpty())
        claim.seenAt = claim.claimedAt;
    const ClaimLiveness result = ::claimLiveness(claim);
    QCOMPARE(result.live, live);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    QCOMPARE(result.reason.isEmpty(), live);
}

void tst_RecordStore::lateResult_data()
{
    addBackendRows();
}

// A claim released under a writer: its result is refused and kept as an event.
void tst_RecordStore::lateResult()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2)}), ImportOptions()).ok());
    EventDetails details;
    details.unit = "u1";
    const ClaimResult claim = store.claimNext("xg", "", details);
    QVERIFY(claim.ok());
    QVERIFY(store.touchClaim(claim.claimId).ok());
    const QString sha = claim.record.sha256;

    const StoreResult refused = store.release(sha, "operator", false);
    QCOMPARE(refused.failure, StoreFailure::Refused);
    QVERIFY2(refused.error.startsWith("record " + sha.left(12) + QChar(0x2026) +
                                      " is being written by " + QSysInfo::machineHostName() +
                                      " pid " +
                                      QString::number(QCoreApplication::applicationPid())) &&
                 refused.error.endsWith("; --force releases it anyway"),
             qPrintable(refused.error));
    QVERIFY(store.release(sha, "operator", false, EventDetails(), true).ok());

    QCOMPARE(store.touchClaim(claim.claimId).failure, StoreFailure::Released);
    details.exitCode = 0;
    const StoreResult late = store.finishClaim(claim.claimId, ClaimEnd::Installed, details);
    QCOMPARE(late.failure, StoreFailure::Released);
    QCOMPARE(late.error, QString("the claim was released while this unit was written: the "
                                 "record may be in two units"));
    QCOMPARE(store.findRecord(sha).record.state, RecordState::Available);
    QCOMPARE(store.finishClaim(999999, ClaimEnd::Installed, details).failure,
             StoreFailure::NotFound);
    QCOMPARE(store.touchClaim(999999).failure, StoreFailure::NotFound);
    // A claim finished once is not released: finishing it again is NotFound.
    const ClaimResult again = store.claimNext("xg", "", details);
    QVERIFY(store.finishClaim(again.claimId, ClaimEnd::Failed, details).ok());
    QCOMPARE(store.finishClaim(again.claimId, ClaimEnd::Installed, details).failure,
             StoreFailure::NotFound);
    store.close();
    RawDb raw(url);
    QCOMPARE(raw.value(QString("SELECT to_state || ' ' || unit || ' ' || from_state FROM events "
                               "WHERE kind = 'late-result' AND claim_id = %1")
                           .arg(claim.claimId))
                 .toString(),
             QString("installed u1 available"));
    QVERIFY(raw.value(QString("SELECT reason FROM events WHERE kind = 'release' AND sha256 = '%1'")
                          .arg(sha))
                .toString()
                .contains("forced"));
}

void tst_RecordStore::reserve_data()
{
    addBackendRows();
}

void tst_RecordStore::reserve()
{
    RecordStore store;
    OPEN_NEW(store);
    QVERIFY(store
                .importRecords(items({xg(1), gigabit(2), xg(3), xg(4, "VRL-XG2"), xg(5)}),
                               ImportOptions())
                .ok());
    EventDetails details;
    details.unit = "ignored";
    // Not enough: nothing is claimed.
    const Reservation tooMany = store.reserveRecords("xg", "VRL-XG1", 4, details);
    QCOMPARE(tooMany.failure, StoreFailure::NoneLeft);
    QCOMPARE(tooMany.error,
             QString("the store has 3 available VRL-XG1 record(s) for 4 row(s) that need one"));
    QCOMPARE(store.status().available.value("xg"), 4);

    const Reservation reserved = store.reserveRecords("xg", "VRL-XG1", 3, details);
    QVERIFY2(reserved.ok(), qPrintable(reserved.error));
    QCOMPARE(reserved.claims.size(), 3);
    QStringList order;
    for (const ClaimResult &claim : reserved.claims) {
        order << claim.record.sha256;
        QVERIFY(claim.claimId > 0);
        QCOMPARE(store.findRecord(claim.record.sha256).record.state, RecordState::Claimed);
        QCOMPARE(store.findRecord(claim.record.sha256).record.unit, QString());
    }
    // One import: the order of its files.
    const QStringList expected = {recordSha256(xg(1)), recordSha256(xg(3)), recordSha256(xg(5))};
    QCOMPARE(order, expected);
    const StoreStatus status = store.status();
    QCOMPARE(status.claims.size(), 3);
    for (const OpenClaim &claim : status.claims) {
        QVERIFY(claim.live);
        QCOMPARE(claim.host, QSysInfo::machineHostName());
        QCOMPARE(claim.pid, qint64(QCoreApplication::applicationPid()));
        QCOMPARE(claim.runId, StoreActor::processRunId());
    }

    EventDetails unit1;
    unit1.unit = "u1";
    const qint64 c0 = reserved.claims.at(0).claimId;
    const qint64 c1 = reserved.claims.at(1).claimId;
    QVERIFY(store.assignClaim(c0, unit1).ok());
    QCOMPARE(store.assignClaim(c1, unit1).failure, StoreFailure::Refused);
    QVERIFY(store.finishClaim(c0, ClaimEnd::Installed, unit1).ok());
    QCOMPARE(store.recordForUnit("u1").record.sha256, order.at(0));
    QCOMPARE(store.findRecord(order.at(0)).record.state, RecordState::Installed);
    QVERIFY(store.finishClaim(c1, ClaimEnd::Failed, EventDetails()).ok());
    QCOMPARE(store.findRecord(order.at(1)).record.state, RecordState::Available);
    QCOMPARE(store.assignClaim(c1, unit1).failure, StoreFailure::NotFound);
    QCOMPARE(store.reserveRecords("gigabit", "", 2, details).error,
             QString("the store has 1 available gigabit record(s) for 2 row(s) that need one"));
    QVERIFY(store.reserveRecords("xg", "", 0, details).ok());
}

void tst_RecordStore::firstInFirstOut_data()
{
    addBackendRows();
}

// Three imports: the pool hands their records out import by import, each in
// its file order (not in SHA-256 order).
void tst_RecordStore::firstInFirstOut()
{
    RecordStore store;
    OPEN_NEW(store);
    const QVector<QVector<QByteArray>> imports = {{xg(7), xg(2), xg(9)}, {xg(1), xg(5)}, {xg(3)}};
    QStringList expected;
    for (const auto &batch : imports) {
        QVERIFY(store.importRecords(items(batch), ImportOptions()).ok());
        for (const QByteArray &record : batch)
            expected << recordSha256(record);
    }
    QCOMPARE(store.nextAvailable("xg", "").record.sha256, expected.first());
    // A batch reserves around the record one of its rows names by file.
    const Reservation two = store.reserveRecords("xg", "", 2, EventDetails(), {expected.first()});
    QVERIFY2(two.ok(), qPrintable(two.error));
    QStringList order;
    for (const ClaimResult &claim : two.claims)
        order << claim.record.sha256;
    for (int i = 2; i < expected.size(); ++i) {
        const ClaimResult claim = store.claimNext("xg", "", forUnit(QStringLiteral("u%1").arg(i)));
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        order << claim.record.sha256;
    }
    expected.move(0, 2);
    QCOMPARE(order, expected);
}

void tst_RecordStore::largeImport_data()
{
    addBackendRows();
}

// More records than one statement of an import takes, a record twice (once
// on each side of a statement's end, once already in the store), and file
// names that must reach the store as they are.
void tst_RecordStore::largeImport()
{
    RecordStore store;
    OPEN_NEW(store);
    QVERIFY(store.importRecords(items({xg(9000)}), ImportOptions()).ok());
    const int count = 4500;
    const QStringList odd = {
        "a \"quoted\", name.mpcx", "back\\slash\\.mpcx", "{braces}.mpcx", "NULL", "", "ünï ☃.mpcx"};
    QVector<ImportItem> list;
    for (int n = 0; n < count; ++n)
        list << ImportItem{
            n < odd.size() ? "/in/" + odd.at(n) : QStringLiteral("/in/%1.mpcx").arg(n), xg(n)};
    list.insert(2100, ImportItem{"/in/again.mpcx", xg(1)});
    list << ImportItem{"/in/there.mpcx", xg(9000)};
    ImportOptions options;
    options.orderName = "o'rder \"7\"";
    const ImportResult result = store.importRecords(list, options);
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(result.added, count);
    QCOMPARE(result.alreadyThere, 2);

    for (int n = 0; n < odd.size(); ++n) {
        const RecordLookup found = store.findRecordBytes(xg(n));
        QVERIFY(found.found);
        QCOMPARE(found.record.fileName, odd.at(n));
        QCOMPARE(found.record.orderName, options.orderName);
        const EventList history = store.recordHistory(found.record.sha256);
        QCOMPARE(history.rows.size(), 1);
        QCOMPARE(history.rows.first().kind, QString("import"));
        QCOMPARE(history.rows.first().reason, "/in/" + odd.at(n));
    }
    // The record given twice keeps its first file and one import event.
    const RecordLookup twice = store.findRecordBytes(xg(1));
    QCOMPARE(twice.record.fileName, odd.at(1));
    QCOMPARE(store.recordHistory(twice.record.sha256).rows.size(), 1);

    // First in, first out across the statements: the older record, then file order.
    QStringList order;
    for (int n = 0; n < 2200; ++n) {
        const ClaimResult claim = store.claimNext("xg", "", forUnit(QStringLiteral("u%1").arg(n)));
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        order << claim.record.sha256;
    }
    QCOMPARE(order.first(), recordSha256(xg(9000)));
    for (int n = 1; n < order.size(); ++n)
        QVERIFY2(order.at(n) == recordSha256(xg(n - 1)), qPrintable(QString::number(n)));
}

void tst_RecordStore::shaPrefix_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("prefix"); // "full", "N" (the first N digits), or a text
    QTest::addColumn<StoreFailure>("failure");
    QTest::addColumn<int>("matches");
    struct Row {
        const char *name;
        const char *prefix;
        StoreFailure failure;
        int matches;
    };
    const Row rows[] = {
        {"whole", "full", StoreFailure::None, 1},
        {"nine digits", "9", StoreFailure::None, 1},
        {"upper case", "UPPER", StoreFailure::None, 1},
        {"seven digits", "7", StoreFailure::Refused, 0},
        {"no hex", "zzzzzzzz", StoreFailure::Refused, 0},
        {"no such record", "00000000", StoreFailure::NotFound, 0},
        {"two records share it", "shared", StoreFailure::Refused, 2},
    };
    for (const auto &backend : backends)
        for (const Row &row : rows)
            QTest::newRow(qPrintable(backend + ": " + row.name))
                << backend << row.prefix << row.failure << row.matches;
}

void tst_RecordStore::shaPrefix()
{
    QFETCH(QString, prefix);
    QFETCH(StoreFailure, failure);
    QFETCH(int, matches);
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2)}), ImportOptions()).ok());
    const QString sha = recordSha256(xg(1));
    // Two SHA-256s that share 8 digits cannot be made: a row is given one.
    RawDb raw(url);
    const QChar ninth = sha.at(8) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    const QString twin = sha.left(8) + ninth + QString(55, QLatin1Char('0'));
    QVERIFY(raw.exec(QStringLiteral("UPDATE records SET sha256 = '%1' WHERE sha256 = '%2'")
                         .arg(twin, recordSha256(xg(2)))));
    QString asked = prefix;
    if (prefix == "full")
        asked = sha;
    else if (prefix == "UPPER")
        asked = sha.left(10).toUpper();
    else if (prefix == "shared")
        asked = sha.left(8);
    else if (prefix.size() == 1)
        asked = sha.left(prefix.toInt());
    const RecordLookup found = store.findRecordByPrefix(asked);
    QCOMPARE(found.failure, failure);
    QCOMPARE(found.matches, matches);
    QCOMPARE(found.found, failure == StoreFailure::None);
    if (found.found)
        QCOMPARE(found.record.sha256, sha);
    if (matches > 1)
        QVERIFY2(found.error.contains("2 records"), qPrintable(found.error));
}

void tst_RecordStore::history_data()
{
    addBackendRows();
}

// A unit's history: its attempts, and every event of the records it had,
// each with the operator and the run; retiring the installed record of a
// scrapped unit is part of it.
void tst_RecordStore::history()
{
    RecordStore store;
    OPEN_NEW(store);
    StoreActor actor = store.currentActor();
    actor.operatorName = QStringLiteral("alice");
    store.setActor(actor);
    QVERIFY(store.importRecords(items({xg(1), xg(2)}), ImportOptions()).ok());
    const QString first = recordSha256(xg(1));
    const auto attempt = [&](const QString &unit, const QString &sha, int code,
                             const QString &word) {
        AttemptEvent a;
        a.unit = unit;
        a.sha256 = sha;
        a.address = "127.0.0.1";
        a.port = 4660;
        a.exitCode = code;
        a.result = word;
        a.error = code == 0 ? QString() : QStringLiteral("it failed");
        a.elapsedMs = 1500;
        return store.recordAttempt(a).ok();
    };
    // SN-1: a failed write gives the record back, the second attempt installs it.
    ClaimResult claim = store.claimNext("xg", "", forUnit("SN-1"));
    QVERIFY(claim.ok());
    QVERIFY(store.finishClaim(claim.claimId, ClaimEnd::Failed, forUnit("SN-1")).ok());
    QVERIFY(attempt("SN-1", first, 6, "refused"));
    claim = store.claimNext("xg", "", forUnit("SN-1"));
    QCOMPARE(claim.record.sha256, first);
    QVERIFY(store.finishClaim(claim.claimId, ClaimEnd::Installed, forUnit("SN-1")).ok());
    QVERIFY(attempt("SN-1", first, 0, "done"));
    QVERIFY(attempt("SN-2", QString(), 4, "unreachable"));
    QVERIFY(store.release(first.left(12), "unit scrapped", true).failure == StoreFailure::NotFound);
    QVERIFY(store.release(first, "unit scrapped", true).ok());

    const EventList ofUnit = store.unitHistory("SN-1");
    QVERIFY2(ofUnit.ok(), qPrintable(ofUnit.error));
    QStringList kinds;
    for (const EventRow &e : ofUnit.rows) {
        kinds << e.kind + ":" + e.result + e.toState;
        QCOMPARE(e.operatorName, QString("alice"));
        QCOMPARE(e.runId, StoreActor::processRunId());
        QCOMPARE(e.sha256, first);
        QCOMPARE(e.product, QString("VRL-XG1"));
    }
    QCOMPARE(kinds, QStringList({"import:available", "claim:claimed", "result:available",
                                 "attempt:refused", "claim:claimed", "result:installed",
                                 "attempt:done", "release:retired"}));
    const EventRow &failed = ofUnit.rows.at(3);
    QCOMPARE(failed.exitCode, 6);
    QCOMPARE(failed.error, QString("it failed"));
    QCOMPARE(failed.elapsedMs, qint64(1500));
    QCOMPARE(failed.port, 4660);
    QCOMPARE(ofUnit.rows.last().reason, QString("unit scrapped"));
    QCOMPARE(store.recordHistory(first).rows.size(), ofUnit.rows.size());

    const EventList other = store.unitHistory("SN-2");
    QCOMPARE(other.rows.size(), 1);
    QCOMPARE(other.rows.first().sha256, QString());
    QCOMPARE(store.unitHistory("SN-9").rows.size(), 0);

    EventFilter filter;
    filter.kinds = QStringList{"attempt"};
    QCOMPARE(store.events(filter).rows.size(), 3);
    filter.operatorName = "bob";
    QCOMPARE(store.events(filter).rows.size(), 0);
    filter.operatorName.clear();
    filter.station = "station-B";
    QCOMPARE(store.events(filter).rows.size(), 0);
    filter.station.clear();
    filter.until = ofUnit.rows.first().time;
    QCOMPARE(store.events(filter).rows.size(), 0);
    filter.until = QDateTime();
    filter.since = QDateTime::currentDateTimeUtc().addSecs(60);
    QCOMPARE(store.events(filter).rows.size(), 0);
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
    // The claimants' events, committed at once, make one whole chain: the
    // import, a claim and a result per record.
    const EventChain::Verdict verdict = store.verifyHistory();
    QVERIFY2(verdict.whole, qPrintable(verdict.why + verdict.error));
    QCOMPARE(verdict.events, qint64(3 * Records));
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

void tst_RecordStore::liveClaimHolders_data()
{
    addBackendRows();
}

// Claims of running writer processes: not released without force, not taken
// over as installed; once the writer has died, taken over.
void tst_RecordStore::liveClaimHolders()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2), xg(3)}), ImportOptions()).ok());
    QProcess *first = nullptr;
    QProcess *second = nullptr;
    const QString firstSha = holdOne(url, "unit-1", &first);
    const QString secondSha = holdOne(url, "unit-2", &second);
    QVERIFY2(firstSha.size() == 64 && secondSha.size() == 64,
             qPrintable(first->readAllStandardError() + second->readAllStandardError()));

    const StoreStatus status = store.status();
    QCOMPARE(status.claims.size(), 2);
    for (const OpenClaim &claim : status.claims) {
        QVERIFY2(claim.live, qPrintable(claim.staleReason));
        QVERIFY(claim.pid == first->processId() || claim.pid == second->processId());
        QVERIFY(!claim.runId.isEmpty());
    }

    const QString pid = " pid " + QString::number(first->processId()) + " ";
    StoreResult result = store.release(firstSha, "looked", false);
    QCOMPARE(result.failure, StoreFailure::Refused);
    QVERIFY2(result.error.contains(pid), qPrintable(result.error));
    EventDetails found;
    found.unit = "unit-1";
    result = store.markInstalled(firstSha, found);
    QCOMPARE(result.failure, StoreFailure::Refused);
    QVERIFY2(result.error.contains("is being written by"), qPrintable(result.error));
    QCOMPARE(store.findRecord(firstSha).record.state, RecordState::Claimed);
    result = store.release(firstSha, "looked", false, EventDetails(), true);
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(store.findRecord(firstSha).record.state, RecordState::Available);

    // A dead writer's claim stays live until its lease runs out: only its
    // heartbeat's silence tells, wherever the writer ran.
    ::kill(second->processId(), SIGKILL);
    QVERIFY(second->waitForFinished());
    QVERIFY(store.status().claims.first().live);
    {
        RawDb aging(url);
        QVERIFY(aging.exec(QString("UPDATE records SET seen_at = '2000-01-01T00:00:00.000Z' "
                                   "WHERE sha256 = '%1'")
                               .arg(secondSha)));
    }
    const StoreStatus after = store.status();
    QCOMPARE(after.claims.size(), 1);
    QVERIFY(!after.claims.first().live);
    QVERIFY2(after.claims.first().staleReason.contains("no sign of life from run"),
             qPrintable(after.claims.first().staleReason));
    found.unit = "unit-2";
    result = store.markInstalled(secondSha, found);
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(store.findRecord(secondSha).record.state, RecordState::Installed);
    store.close();
    RawDb raw(url);
    QVERIFY(raw.value(QString("SELECT reason FROM events WHERE kind = 'found-installed' AND "
                              "sha256 = '%1'")
                          .arg(secondSha))
                .toString()
                .contains("took over the stale claim"));
}

void tst_RecordStore::reserveRace_data()
{
    addBackendRows();
}

// Two reservations at once on a pool that holds only one of them.
void tst_RecordStore::reserveRace()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1), xg(2), xg(3), xg(4), xg(5)}), ImportOptions()).ok());
    for (int round = 0; round < 2; ++round) {
        const QString startMs = QString::number(QDateTime::currentMSecsSinceEpoch() + 1000);
        QProcess *one = claimer({url, "reserve", "xg", "3", startMs});
        QProcess *two = claimer({url, "reserve", "xg", "3", startMs});
        QStringList outcomes;
        for (QProcess *process : {one, two}) {
            QVERIFY(process->waitForFinished(60000));
            QVERIFY2(process->exitCode() == 0, process->readAllStandardError().constData());
            outcomes << QString::fromLatin1(process->readAllStandardOutput()).trimmed();
        }
        outcomes.sort();
        QCOMPARE(outcomes.at(0), QString("none left"));
        if (round == 0) {
            QVERIFY2(outcomes.at(1).startsWith("reserved "), qPrintable(outcomes.at(1)));
            QCOMPARE(outcomes.at(1).split(' ').size(), 4);
            QCOMPARE(store.status().claims.size(), 3);
            QCOMPARE(store.status().available.value("xg"), 2);
        } else {
            // Two left: neither reservation of three takes any.
            QCOMPARE(outcomes.at(1), QString("none left"));
            QCOMPARE(store.status().available.value("xg"), 2);
        }
    }
}

void tst_RecordStore::holds_data()
{
    addBackendRows();
}

// A hold belongs to one run at a time: another run is refused while the
// holder's lease runs, takes it over once it ran out, and only the holder
// lets it go.
void tst_RecordStore::holds()
{
    RecordStore first;
    QString url;
    OPEN_NEW(first, &url);
    RecordStore second;
    QVERIFY(second.open(url).ok());
    StoreActor a = StoreActor::fromEnvironment();
    a.runId = QStringLiteral("run-a");
    first.setActor(a);
    StoreActor b = a;
    b.runId = QStringLiteral("run-b");
    second.setActor(b);
    const QString key = QStringLiteral("127.0.0.1:4660");

    QVERIFY(first.takeHold(HoldKind::Fixture, key, QStringLiteral("station A on pc1")).ok());
    // The same run takes it again (a renewal); a name is another kind of hold.
    QVERIFY(first.takeHold(HoldKind::Fixture, key, QStringLiteral("station A on pc1")).ok());
    QVERIFY(second.takeHold(HoldKind::Station, key, QStringLiteral("station B on pc2")).ok());
    HoldLookup refused = second.takeHold(HoldKind::Fixture, key, QStringLiteral("station B"));
    QCOMPARE(refused.failure, StoreFailure::Refused);
    QVERIFY2(refused.error.contains("held by station A on pc1"), qPrintable(refused.error));
    QCOMPARE(second.holderOf(HoldKind::Fixture, key).holder, QStringLiteral("station A on pc1"));
    QCOMPARE(first.holderOf(HoldKind::Fixture, key).holder, QString()); // its own
    // Another run's release leaves the hold where it is.
    QVERIFY(second.releaseHold(HoldKind::Fixture, key).ok());
    QCOMPARE(second.holderOf(HoldKind::Fixture, key).runId, QStringLiteral("run-a"));

    {
        RawDb aging(url);
        QVERIFY(aging.exec("UPDATE holds SET seen_at = '2000-01-01T00:00:00.000Z'"));
    }
    QCOMPARE(second.holderOf(HoldKind::Fixture, key).holder, QString());
    QVERIFY(second.takeHold(HoldKind::Fixture, key, QStringLiteral("station B on pc2")).ok());
    refused = first.takeHold(HoldKind::Fixture, key, QStringLiteral("station A on pc1"));
    QCOMPARE(refused.failure, StoreFailure::Refused);
    QVERIFY(second.releaseHold(HoldKind::Fixture, key).ok());
    QVERIFY(first
                .takeHold(HoldKind::Fixture, key, QStringLiteral("station A on pc1"),
                          QStringLiteral("boot-1 25 7"))
                .ok());
    // Only the holder of the very same local lock follows a holder whose
    // lease still runs: that one has let the lock go, so it has ended.
    for (const QString &lock : {QString(), QStringLiteral("boot-2 25 7")})
        QCOMPARE(second.takeHold(HoldKind::Fixture, key, QStringLiteral("B"), lock).failure,
                 StoreFailure::Refused);
    QVERIFY(
        second.takeHold(HoldKind::Fixture, key, QStringLiteral("B"), QStringLiteral("boot-1 25 7"))
            .ok());
    QCOMPARE(first.holderOf(HoldKind::Fixture, key).holder, QStringLiteral("B"));
}

void tst_RecordStore::heartbeatRenewsClaims_data()
{
    addBackendRows();
}

// A writer that waits on one reply for longer than the lease keeps its
// claim: its heartbeat renews it while the process lives.
void tst_RecordStore::heartbeatRenewsClaims()
{
    RecordStore store;
    QString url;
    OPEN_NEW(store, &url);
    QVERIFY(store.importRecords(items({xg(1)}), ImportOptions()).ok());
    QProcess *holder = nullptr;
    const QString sha = holdOne(url, "unit-1", &holder);
    QVERIFY2(sha.size() == 64, qPrintable(holder->readAllStandardError()));
    {
        RawDb aging(url);
        QVERIFY(aging.exec("UPDATE records SET seen_at = '2000-01-01T00:00:00.000Z'"));
    }
    QVERIFY(!store.status().claims.first().live);
    // The next beat comes within one interval.
    QTRY_VERIFY_WITH_TIMEOUT(store.status().claims.first().live, (HeartbeatSeconds + 3) * 1000);
    const StoreResult refused = store.release(sha, QStringLiteral("looked"), false);
    QCOMPARE(refused.failure, StoreFailure::Refused);
    ::kill(holder->processId(), SIGKILL);
    QVERIFY(holder->waitForFinished());
}

// A connection the server dropped is opened again, to the same store; a
// store that is another one now is refused.
void tst_RecordStore::reopenAfterLoss()
{
    PgServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString error;
    const QString url = server.createDatabase(QStringLiteral("lost"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    RecordStore store;
    QVERIFY(store.open(url, OpenMode::Create).ok());
    QVERIFY(server.stop(true));
    QVERIFY(!store.ping().ok());
    QCOMPARE(store.reopen().failure, StoreFailure::Database);
    QVERIFY2(server.startAgain(), qPrintable(server.error()));
    const StoreResult back = store.reopen();
    QVERIFY2(back.ok(), qPrintable(back.error));
    QVERIFY(store.ping().ok());
    // Of several servers the client goes on with one that answers and takes
    // writes: nothing listens at the first.
    RecordStore failover;
    const StoreResult other =
        failover.open(QStringLiteral("postgresql://postgres@:%1/lost?host=127.0.0.2,127.0.0.1")
                          .arg(server.port()));
    QVERIFY2(other.ok(), qPrintable(other.error));
    QCOMPARE(failover.storeId(), store.storeId());
    {
        RawDb raw(url);
        QVERIFY(raw.exec("UPDATE store_info SET store_id = 'another store'"));
    }
    const StoreResult changed = store.reopen();
    QCOMPARE(changed.failure, StoreFailure::Refused);
    QVERIFY2(changed.error.contains("changed under this run"), qPrintable(changed.error));
    // However often asked: the store it looks for is the first one.
    QCOMPARE(store.reopen().failure, StoreFailure::Refused);
}

QTEST_GUILESS_MAIN(tst_RecordStore)
#include "tst_recordstore.moc"
