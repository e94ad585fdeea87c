// The store's connection: the driver, opening and migrating, the store's
// identity, kept statements, transactions and the event insert.

#include "recordstore.h"

#include "eventchain.h"
#include "storeschema.h"
#include "storesql.h"
#include "storetransaction.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPluginLoader>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverPlugin>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <sys/stat.h>

using namespace StoreSql;

namespace
{

QAtomicInteger<quint64> connectionCount;

// The one driver plugin a store needs, loaded by itself: asking for a driver
// by name first reads every SQL plugin there is (and loads the PostgreSQL
// one with its libraries), which a short command pays for on every run.
// Null where the plugin is not found in Qt's plugin folders.
QSqlDriver *loadDriver(bool sqlite)
{
    static QMutex mutex;
    const QMutexLocker lock(&mutex);
    const QString file = sqlite ? QStringLiteral("qsqlite") : QStringLiteral("qsqlpsql");
    for (const QString &folder : QCoreApplication::libraryPaths()) {
        QPluginLoader loader(folder + QStringLiteral("/sqldrivers/") + file);
        auto *plugin = qobject_cast<QSqlDriverPlugin *>(loader.instance());
        if (plugin)
            return plugin->create(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"));
    }
    return nullptr;
}

// A short-lived process leaves the checkpoint to the next writer (SQLite
// checkpoints at a commit once the log has grown) and keeps the log file,
// so that it pays no syncs for checkpointing and making the log anew at
// close. Asked of the SQLite library the driver has loaded; where that is
// not the system's shared library (a driver with SQLite built in), nothing
// changes.
void keepLogAtClose(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    void *connection = *static_cast<void *const *>(handle.constData());
    void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!connection || !library)
        return;
    using DbConfig = int (*)(void *, int, ...);
    using FileControl = int (*)(void *, const char *, int, void *);
    const auto config = reinterpret_cast<DbConfig>(::dlsym(library, "sqlite3_db_config"));
    const auto control = reinterpret_cast<FileControl>(::dlsym(library, "sqlite3_file_control"));
    // The values of SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE and SQLITE_FCNTL_PERSIST_WAL.
    constexpr int noCheckpointOnClose = 1006;
    constexpr int persistLog = 10;
    int on = 1;
    if (config)
        config(connection, noCheckpointOnClose, 1, static_cast<int *>(nullptr));
    if (control)
        control(connection, "main", persistLog, &on);
    ::dlclose(library);
}

QString missingText(const StoreUrl &url)
{
    return QStringLiteral("no record store at %1 (vorla-mpc pool init or pool import makes one)")
        .arg(url.backend == StoreUrl::Backend::Sqlite ? url.path : url.redacted());
}

// A PostgreSQL host on this machine over TCP (a socket folder takes no
// encryption anyway).
bool isLoopback(const QString &host)
{
    if (host == QLatin1String("localhost") || host == QLatin1String("::1"))
        return true;
    const QStringList parts = host.split(QLatin1Char('.'));
    bool number = parts.size() == 4;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        number = number && ok && value >= 0 && value <= 255;
    }
    return number && parts.first() == QLatin1String("127");
}

// Where and how the connection goes; nothing is opened yet.
void setConnection(QSqlDatabase &db, const StoreUrl &url, bool existing)
{
    if (url.backend == StoreUrl::Backend::Sqlite) {
        // Other processes hold the write lock for one short transaction.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000");
        if (existing) {
            // mode=rw: a file deleted since open() looked is not made anew.
            options += QStringLiteral(";QSQLITE_OPEN_URI");
            db.setDatabaseName(QStringLiteral("file:") +
                               QString::fromLatin1(QUrl::toPercentEncoding(url.path, "/")) +
                               QStringLiteral("?mode=rw"));
        } else {
            db.setDatabaseName(url.path);
        }
        db.setConnectOptions(options);
        return;
    }
    db.setHostName(url.host);
    db.setPort(url.port);
    db.setUserName(url.user);
    // Without a password given in the process, libpq reads ~/.pgpass,
    // PGPASSFILE or PGPASSWORD.
    if (!url.password.isEmpty())
        db.setPassword(url.password);
    db.setDatabaseName(url.database);
    QString options = QStringLiteral("connect_timeout=10");
    if (!url.sessionAttrs.isEmpty())
        options += QStringLiteral(";target_session_attrs=") + url.sessionAttrs;
    // On this machine encryption protects nothing, and asking the server for
    // it first costs a round trip (and a look for Kerberos credentials): a
    // server that insists gets SSL on the second try. The environment's
    // PGSSLMODE and PGGSSENCMODE, where set, still decide.
    if (isLoopback(url.host)) {
        if (qEnvironmentVariableIsEmpty("PGSSLMODE"))
            options += QStringLiteral(";sslmode=allow");
        if (qEnvironmentVariableIsEmpty("PGGSSENCMODE"))
            options += QStringLiteral(";gssencmode=disable");
    }
    db.setConnectOptions(options);
}

// WAL lets readers run beside the one writer; it stays set in the file.
// Every commit must be on disk before the store call returns: otherwise a
// claim committed just before a power cut could be gone afterwards, its
// record back in the pool although a unit holds it. SQLite's NORMAL does not
// sync a commit; the store's write turn does, once for every commit its
// threads made meanwhile (see WriteTurn), where FULL would sync each one
// alone. A larger page cache keeps a big import's indexes in memory.
StoreResult tuneSqlite(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    // Switching needs a moment alone with the file: where another process is
    // in the way, it may have switched already.
    const bool wal = query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
                     (query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next() &&
                      query.value(0).toString() == QLatin1String("wal"));
    if (!wal || !query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
        !query.exec(QStringLiteral("PRAGMA cache_size=-32000")))
        return databaseFailure<StoreResult>(query);
    return StoreResult();
}

// A new store's file and its log, for its owner and a group only: on
// SQLite the file's permissions are all that stands between a station and a
// supervisor. SQLite gives a log it makes later the file's own mode.
StoreResult restrictNewFile(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QByteArray file = QFile::encodeName(path + QLatin1String(suffix));
        if (::chmod(file.constData(), 0660) != 0 && errno != ENOENT)
            return failed<StoreResult>(
                StoreFailure::Database,
                QStringLiteral("cannot set the mode of %1: %2")
                    .arg(QFile::decodeName(file), QString::fromLocal8Bit(::strerror(errno))));
    }
    return StoreResult();
}

} // namespace

struct RecordStore::Statements {
    // Node-based: a query handed out stays where it is while others are added.
    std::map<QString, QSqlQuery> queries;
};

RecordStore::RecordStore()
    : statements(std::make_unique<Statements>()), actor(StoreActor::fromEnvironment())
{
}

RecordStore::~RecordStore()
{
    close();
}

QSqlQuery RecordStore::statement(const QString &sql)
{
    if (!postgresql()) {
        QSqlQuery query(database());
        query.prepare(sql);
        return query;
    }
    const auto kept = statements->queries.find(sql);
    if (kept != statements->queries.end())
        return kept->second;
    QSqlQuery query(database());
    // A statement that could not be prepared is not kept: the next call tries again.
    if (query.prepare(sql))
        statements->queries.emplace(sql, query);
    return query;
}

QSqlDatabase RecordStore::database() const
{
    return QSqlDatabase::database(connection, false);
}

void RecordStore::close()
{
    if (connection.isEmpty())
        return;
    heartbeat.reset();
    // Every query must be gone before its connection.
    statements->queries.clear();
    {
        auto db = database();
        // This object's events chained before it goes (see eventchain.h); a
        // store that cannot be reached any more leaves them to the next seal.
        if (postgresql() && version == StoreSchema::CurrentVersion && db.isOpen())
            EventChain::seal(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    connection.clear();
    version = 0;
    identity.clear();
    madeNow = false;
    fileDevice = 0;
    fileInode = 0;
}

StoreResult RecordStore::open(const StoreUrl &url, OpenMode mode)
{
    close();
    firstIdentity.clear(); // reopen() puts back the one it looks for
    if (!url.isValid())
        return failed<StoreResult>(StoreFailure::Database, url.error);
    storeUrl = url;
    const bool sqlite = url.backend == StoreUrl::Backend::Sqlite;
    const bool existing = mode == OpenMode::Existing;
    if (sqlite && existing && !QFileInfo::exists(url.path))
        return failed<StoreResult>(StoreFailure::Database, missingText(url));
    const QString driver = sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
    connection = QStringLiteral("vorla-store-%1").arg(++connectionCount);
    StoreResult result;
    {
        QSqlDriver *loaded = loadDriver(sqlite);
        auto db = loaded ? QSqlDatabase::addDatabase(loaded, connection)
                         : QSqlDatabase::addDatabase(driver, connection);
        result = db.isValid()
                     ? openDatabase(db, url, existing)
                     : failed<StoreResult>(
                           StoreFailure::Database,
                           QStringLiteral("the Qt SQL driver %1 is not installed (Debian: %2)")
                               .arg(driver, sqlite ? "libqt5sql5-sqlite" : "libqt5sql5-psql"));
    }
    if (!result.ok()) {
        const int refusedVersion = version;
        close();
        version = refusedVersion;
    }
    return result;
}

// Opens the connection, reads and migrates the schema and the store's identity.
StoreResult RecordStore::openDatabase(QSqlDatabase &db, const StoreUrl &url, bool existing)
{
    // A login the store refuses is told so: no wait brings the role.
    const auto cannot = [&url](const QString &error,
                               StoreFailure failure = StoreFailure::Database) {
        return failed<StoreResult>(failure == StoreFailure::Refused ? failure
                                                                    : StoreFailure::Database,
                                   QStringLiteral("cannot open the record store %1: %2")
                                       .arg(url.redacted(), oneLine(error)));
    };
    setConnection(db, url, existing);
    if (!db.open())
        return cannot(oneLine(db.lastError().text()));
    // The triggers that chain the history call them as events are inserted.
    if (url.backend == StoreUrl::Backend::Sqlite && !EventChain::registerSqlite(db))
        return cannot(QStringLiteral("the SQLite library behind the Qt driver cannot be reached "
                                     "(a driver with SQLite built in cannot chain the history)"));
    QString storeId;
    const StoreSchema::Version before = StoreSchema::readVersion(db, url.backend, &storeId);
    if (!before.ok())
        return cannot(before.error, before.failure);
    // Nothing is created: a mistyped path or database stays empty.
    if (before.version == 0 && existing)
        return failed<StoreResult>(StoreFailure::Database, missingText(url));
    const StoreSchema::Version migrated = StoreSchema::migrate(db, url.backend, before.version);
    version = migrated.version;
    if (!migrated.ok())
        return cannot(migrated.error, migrated.failure);
    if (url.backend == StoreUrl::Backend::Sqlite) {
        keepLogAtClose(db);
        StoreResult tuned = tuneSqlite(db);
        if (tuned.ok() && before.version == 0)
            tuned = restrictNewFile(url.path);
        if (!tuned.ok())
            return cannot(tuned.error);
    }
    madeNow = before.version == 0;
    // A current PostgreSQL store gave its id with its version: no second look.
    if (storeId.isEmpty() || migrated.version != before.version)
        return readIdentity();
    identity = storeId;
    if (firstIdentity.isEmpty())
        firstIdentity = identity;
    return StoreResult();
}

StoreResult RecordStore::readIdentity()
{
    QSqlQuery query(database());
    if (!query.exec(QLatin1String(storeIdSql)) || !query.next())
        return failed<StoreResult>(StoreFailure::Database,
                                   query.lastError().isValid()
                                       ? databaseError(query)
                                       : QStringLiteral("the record store has no store id"));
    identity = query.value(0).toString();
    if (firstIdentity.isEmpty())
        firstIdentity = identity;
    if (storeUrl.backend == StoreUrl::Backend::Sqlite) {
        struct stat info;
        if (::stat(QFile::encodeName(storeUrl.path).constData(), &info) != 0)
            return failed<StoreResult>(
                StoreFailure::Database,
                QStringLiteral("the record store file %1 is gone").arg(storeUrl.path));
        fileDevice = qint64(info.st_dev);
        fileInode = qint64(info.st_ino);
    }
    return StoreResult();
}

StoreResult RecordStore::checkIdentity()
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    const auto changed = [](const QString &how) {
        return failed<StoreResult>(StoreFailure::Database,
                                   QStringLiteral("the record store changed under this run: ") +
                                       how);
    };
    if (storeUrl.backend == StoreUrl::Backend::Sqlite) {
        // A deleted file would take writes into an unlinked inode.
        struct stat info;
        if (::stat(QFile::encodeName(storeUrl.path).constData(), &info) != 0)
            return changed(QStringLiteral("its file %1 is gone").arg(storeUrl.path));
        if (qint64(info.st_dev) != fileDevice || qint64(info.st_ino) != fileInode)
            return changed(QStringLiteral("%1 is another file now").arg(storeUrl.path));
    }
    QSqlQuery query(database());
    if (!query.exec(QLatin1String(storeIdSql)))
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    return sameStoreId(query.next() ? query.value(0).toString() : QString());
}

StoreResult RecordStore::sameStoreId(const QString &now) const
{
    if (now == identity)
        return StoreResult();
    return failed<StoreResult>(
        StoreFailure::Database,
        QStringLiteral("the record store changed under this run: its store id is %1, not %2")
            .arg(now.isEmpty() ? QStringLiteral("gone") : now, identity));
}

Transaction RecordStore::transaction()
{
    return Transaction(database(), storeUrl.backend, QStringLiteral("record store: "),
                       postgresql() ? QString() : storeUrl.path);
}

WriteTurn RecordStore::writeTurn() const
{
    return WriteTurn(postgresql() ? QString() : storeUrl.path);
}

StoreValue<qint64> RecordStore::addEvent(const QString &kind, const QString &sha256,
                                         const QString &from, const QString &to,
                                         const EventDetails &details, qint64 claimId)
{
    const bool sqlite = storeUrl.backend == StoreUrl::Backend::Sqlite;
    QSqlQuery query = statement(QString::fromLatin1(eventInsert) +
                                (sqlite ? QString() : QStringLiteral(" RETURNING id")));
    bindEvent(query, actor, kind, sha256, from, to, details, nowText(), claimId);
    if (!query.exec())
        return databaseFailure<StoreValue<qint64>>(query);
    StoreValue<qint64> added;
    added.value = sqlite ? query.lastInsertId().toLongLong()
                         : (query.next() ? query.value(0).toLongLong() : 0);
    return added;
}
