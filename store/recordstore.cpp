#include "recordstore.h"

#include "productname.h"
#include "storeschema.h"
#include "storesql.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverPlugin>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

qint64 processStartTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold spaces: count fields after the last ')'.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 22 of the line is the start time; the list begins at field 3.
    return fields.size() > 19 ? fields.at(19).toLongLong() : 0;
}

ClaimLiveness claimLiveness(const OpenClaim &claim, qint64 leaseSeconds)
{
    ClaimLiveness result;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!claim.host.isEmpty() && claim.host == QSysInfo::machineHostName() && claim.pid > 0) {
        const bool exists = ::kill(pid_t(claim.pid), 0) == 0 || errno == EPERM;
        if (!exists) {
            result.reason =
                QStringLiteral("process %1 on %2 has ended").arg(claim.pid).arg(claim.host);
            return result;
        }
        const qint64 start = processStartTicks(claim.pid);
        if (claim.processStart != 0 && start != 0 && start != claim.processStart) {
            result.reason = QStringLiteral("process %1 on %2 is another program now")
                                .arg(claim.pid)
                                .arg(claim.host);
            return result;
        }
        result.live = true;
        return result;
    }
    const QDateTime last = claim.seenAt.isValid() ? claim.seenAt : claim.claimedAt;
    const qint64 quiet = last.isValid() ? last.secsTo(now) : leaseSeconds;
    if (quiet < leaseSeconds) {
        result.live = true;
        return result;
    }
    result.reason = QStringLiteral("no sign of life from %1 for %2 s")
                        .arg(claim.host.isEmpty() ? QStringLiteral("its writer") : claim.host)
                        .arg(quiet);
    return result;
}

QString StoreActor::newRunId()
{
    return QStringLiteral("%1-%2-%3-%4")
        .arg(QSysInfo::machineHostName())
        .arg(QCoreApplication::applicationPid())
        .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmsszzz")))
        .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

QString StoreActor::processRunId()
{
    static const QString id = newRunId();
    return id;
}

QString StoreActor::operatorFromEnvironment()
{
    QString name = QString::fromLocal8Bit(qgetenv("VORLA_MPC_OPERATOR")).trimmed();
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("USER"));
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("LOGNAME"));
    if (name.isEmpty()) {
        // No login environment (a service, a test runner): the account's name.
        const struct passwd *account = ::getpwuid(::getuid());
        if (account && account->pw_name)
            name = QString::fromLocal8Bit(account->pw_name);
    }
    return name;
}

StoreActor StoreActor::fromEnvironment()
{
    StoreActor actor;
    actor.station = QSysInfo::machineHostName();
    actor.user = QString::fromLocal8Bit(qgetenv("USER"));
    if (actor.user.isEmpty())
        actor.user = QString::fromLocal8Bit(qgetenv("LOGNAME"));
    actor.operatorName = operatorFromEnvironment();
    actor.toolVersion = QCoreApplication::applicationVersion();
    actor.host = QSysInfo::machineHostName();
    actor.pid = QCoreApplication::applicationPid();
    actor.runId = processRunId();
    actor.processStart = processStartTicks(actor.pid);
    return actor;
}

struct RecordStore::Statements {
    // Node-based: a query handed out stays where it is while others are added.
    std::map<QString, QSqlQuery> queries;
};

RecordStore::RecordStore()
    : statements(std::make_unique<Statements>()), actor(StoreActor::fromEnvironment())
{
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

void RecordStore::setActor(const StoreActor &who)
{
    actor = who;
    // Claims always name their owner process.
    if (actor.host.isEmpty())
        actor.host = QSysInfo::machineHostName();
    if (actor.pid <= 0) {
        actor.pid = QCoreApplication::applicationPid();
        actor.processStart = processStartTicks(actor.pid);
    }
    if (actor.runId.isEmpty())
        actor.runId = StoreActor::processRunId();
    if (actor.operatorName.isEmpty())
        actor.operatorName = StoreActor::operatorFromEnvironment();
}

RecordStore::~RecordStore()
{
    close();
}

QSqlDatabase RecordStore::database() const
{
    return QSqlDatabase::database(connection, false);
}

void RecordStore::close()
{
    if (connection.isEmpty())
        return;
    // Every query must be gone before its connection.
    statements->queries.clear();
    {
        auto db = database();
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
    if (!url.isValid())
        return failed<StoreResult>(StoreFailure::Database, url.error);
    storeUrl = url;
    const bool sqlite = url.backend == StoreUrl::Backend::Sqlite;
    const bool existing = mode == OpenMode::Existing;
    const QString missing =
        QStringLiteral("no record store at %1 (vorla-mpc pool init or pool import makes one)")
            .arg(sqlite ? url.path : url.redacted());
    if (sqlite && existing && !QFileInfo::exists(url.path))
        return failed<StoreResult>(StoreFailure::Database, missing);
    const QString driver = sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
    connection = QStringLiteral("vorla-store-%1").arg(++connectionCount);
    StoreResult result;
    {
        QSqlDriver *loaded = loadDriver(sqlite);
        auto db = loaded ? QSqlDatabase::addDatabase(loaded, connection)
                         : QSqlDatabase::addDatabase(driver, connection);
        if (!db.isValid()) {
            result = failed<StoreResult>(
                StoreFailure::Database,
                QStringLiteral("the Qt SQL driver %1 is not installed (Debian: %2)")
                    .arg(driver, sqlite ? "libqt5sql5-sqlite" : "libqt5sql5-psql"));
        } else {
            if (sqlite) {
                // Other processes hold the write lock for one short transaction.
                QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000");
                if (existing) {
                    // mode=rw: a file deleted since the check above is not made anew.
                    options += QStringLiteral(";QSQLITE_OPEN_URI");
                    db.setDatabaseName(QStringLiteral("file:") +
                                       QString::fromLatin1(QUrl::toPercentEncoding(url.path, "/")) +
                                       QStringLiteral("?mode=rw"));
                } else {
                    db.setDatabaseName(url.path);
                }
                db.setConnectOptions(options);
            } else {
                db.setHostName(url.host);
                db.setPort(url.port);
                db.setUserName(url.user);
                // Without a password given in the process, libpq reads
                // ~/.pgpass, PGPASSFILE or PGPASSWORD.
                if (!url.password.isEmpty())
                    db.setPassword(url.password);
                db.setDatabaseName(url.database);
                db.setConnectOptions(QStringLiteral("connect_timeout=10"));
            }
            QString error;
            bool refused = false;
            int before = -1;
            if (!db.open()) {
                error = oneLine(db.lastError().text());
            } else if ((before = StoreSchema::readVersion(db, url.backend, &error)) < 0) {
                // error says why
            } else if (before == 0 && existing) {
                // Nothing is created: a mistyped path or database stays empty.
                refused = true;
            } else if (StoreSchema::migrate(db, url.backend, before, &version, &error) && sqlite) {
                keepLogAtClose(db);
                // WAL lets readers run beside the one writer; it stays set in
                // the file. FULL syncs the log at every commit: with NORMAL a
                // claim committed just before a power cut could be gone
                // afterwards, its record back in the pool although a unit
                // holds it. A larger page cache keeps a big import's indexes
                // in memory.
                QSqlQuery query(db);
                // Switching needs a moment alone with the file: where another
                // process is in the way, it may have switched already.
                const bool wal =
                    query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
                    (query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next() &&
                     query.value(0).toString() == QLatin1String("wal"));
                if (!wal || !query.exec(QStringLiteral("PRAGMA synchronous=FULL")) ||
                    !query.exec(QStringLiteral("PRAGMA cache_size=-32000")))
                    error = databaseError(query);
            }
            if (refused) {
                result = failed<StoreResult>(StoreFailure::Database, missing);
            } else if (!error.isEmpty()) {
                result = failed<StoreResult>(StoreFailure::Database,
                                             QStringLiteral("cannot open the record store %1: %2")
                                                 .arg(url.redacted(), oneLine(error)));
            } else {
                result = readIdentity();
                madeNow = before == 0;
            }
        }
    }
    if (!result.ok()) {
        const int refusedVersion = version;
        close();
        version = refusedVersion;
    }
    return result;
}

StoreResult RecordStore::readIdentity()
{
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("SELECT store_id FROM store_info")) || !query.next())
        return failed<StoreResult>(StoreFailure::Database,
                                   query.lastError().isValid()
                                       ? databaseError(query)
                                       : QStringLiteral("the record store has no store id"));
    identity = query.value(0).toString();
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
    if (!query.exec(QStringLiteral("SELECT store_id FROM store_info")))
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    const QString now = query.next() ? query.value(0).toString() : QString();
    if (now != identity)
        return changed(QStringLiteral("its store id is %1, not %2")
                           .arg(now.isEmpty() ? QStringLiteral("gone") : now, identity));
    return StoreResult();
}

bool RecordStore::begin(QString *error)
{
    QSqlQuery query(database());
    // SQLite: take the write lock at once, so that two claims never both read
    // and then both fail on the write.
    const bool ok =
        query.exec(storeUrl.backend == StoreUrl::Backend::Sqlite ? QStringLiteral("BEGIN IMMEDIATE")
                                                                 : QStringLiteral("BEGIN"));
    if (!ok)
        *error = databaseError(query);
    return ok;
}

bool RecordStore::commit(QString *error)
{
    QSqlQuery query(database());
    if (query.exec(QStringLiteral("COMMIT")))
        return true;
    *error = databaseError(query);
    rollback();
    return false;
}

void RecordStore::rollback()
{
    QSqlQuery query(database());
    query.exec(QStringLiteral("ROLLBACK"));
}

bool RecordStore::addEvent(const QString &kind, const QString &sha256, const QString &from,
                           const QString &to, const EventDetails &details, qint64 *id,
                           QString *error, qint64 claimId)
{
    const bool sqlite = storeUrl.backend == StoreUrl::Backend::Sqlite;
    QSqlQuery query = statement(QString::fromLatin1(eventInsert) +
                                (sqlite ? QString() : QStringLiteral(" RETURNING id")));
    bindEvent(query, actor, kind, sha256, from, to, details, nowText(), claimId);
    if (!query.exec()) {
        *error = databaseError(query);
        return false;
    }
    if (id)
        *id = sqlite ? query.lastInsertId().toLongLong()
                     : (query.next() ? query.value(0).toLongLong() : 0);
    return true;
}

RecordLookup RecordStore::lookup(const QString &where, const QString &value)
{
    if (!isOpen())
        return failed<RecordLookup>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query = statement(QStringLiteral("SELECT %1 FROM records WHERE %2 LIMIT 1")
                                    .arg(QLatin1String(recordColumns), where));
    query.bindValue(0, value);
    if (!query.exec())
        return failed<RecordLookup>(StoreFailure::Database, databaseError(query));
    RecordLookup result;
    if (query.next()) {
        result.found = true;
        result.record = recordFrom(query);
    }
    return result;
}

RecordLookup RecordStore::findRecord(const QString &sha256)
{
    return lookup(QStringLiteral("sha256 = ?"), sha256.toLower());
}

RecordLookup RecordStore::findRecordByPrefix(const QString &prefix)
{
    const QString hex = prefix.trimmed().toLower();
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9a-f]+$"));
    if (hex.size() < MinShaPrefix || hex.size() > 64 || !hexDigits.match(hex).hasMatch())
        return failed<RecordLookup>(StoreFailure::Refused,
                                    QStringLiteral("%1 is no SHA-256 or prefix of one (%2 to 64 "
                                                   "hex digits)")
                                        .arg(prefix)
                                        .arg(MinShaPrefix));
    if (!isOpen())
        return failed<RecordLookup>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query(database());
    // Two rows are enough to tell unique from ambiguous; the count is asked
    // only then.
    // Hex digits hold no LIKE wildcard.
    const QString pattern = hex + QLatin1Char('%');
    query = statement(
        QStringLiteral("SELECT %1 FROM records WHERE sha256 LIKE ? ORDER BY sha256 LIMIT 2")
            .arg(QLatin1String(recordColumns)));
    query.bindValue(0, pattern);
    if (!query.exec())
        return failed<RecordLookup>(StoreFailure::Database, databaseError(query));
    RecordLookup result;
    while (query.next()) {
        if (++result.matches == 1)
            result.record = recordFrom(query);
    }
    query.finish();
    if (result.matches == 0)
        return failed<RecordLookup>(StoreFailure::NotFound,
                                    QStringLiteral("the store has no record %1").arg(hex));
    if (result.matches > 1) {
        query = statement(QStringLiteral("SELECT COUNT(*) FROM records WHERE sha256 LIKE ?"));
        query.bindValue(0, pattern);
        if (query.exec() && query.next())
            result.matches = query.value(0).toInt();
        const int matches = result.matches;
        result = failed<RecordLookup>(StoreFailure::Refused,
                                      QStringLiteral("%1 is ambiguous: %2 records start with it; "
                                                     "give more digits")
                                          .arg(hex)
                                          .arg(matches));
        result.matches = matches;
        return result;
    }
    result.found = true;
    return result;
}

RecordLookup RecordStore::findRecordBytes(const QByteArray &bytes)
{
    return findRecord(recordSha256(bytes));
}

RecordLookup RecordStore::nextAvailable(const QString &family, const QString &product)
{
    if (!isOpen())
        return failed<RecordLookup>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query =
        statement(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, import_seq, sha256 LIMIT 1")
                      .arg(QLatin1String(recordColumns),
                           product.isEmpty() ? QString() : QStringLiteral(" AND product = ?")));
    query.bindValue(0, family);
    if (!product.isEmpty())
        query.bindValue(1, product);
    if (!query.exec())
        return failed<RecordLookup>(StoreFailure::Database, databaseError(query));
    RecordLookup result;
    if (query.next()) {
        result.found = true;
        result.record = recordFrom(query);
    }
    return result;
}

RecordLookup RecordStore::recordForUnit(const QString &unit)
{
    return lookup(QStringLiteral("unit = ? AND state IN ('claimed', 'installed', 'uncertain')"),
                  unit);
}
