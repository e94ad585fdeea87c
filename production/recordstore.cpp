/*
 * Opens and runs the SQL connection behind a RecordStore and answers single-record queries. open
 * names a fresh Qt connection, picks the SQLite or PostgreSQL driver from the URL, migrates the
 * schema and tunes SQLite; close tears the connection down and is called by open and the
 * destructor. begin, commit and rollback frame the write transactions that other methods run, and
 * addEvent appends one event row. The lookups share the column list and recordFrom, and return
 * found false with no error when nothing matches.
 */
#include "recordstore.h"

#include "productname.h"
#include "storeschema.h"
#include "storesql.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>

using namespace StoreSql;

namespace
{

// It is shared by all stores in the process and is atomic, so stores opened in different threads
// never get the same connection name.
QAtomicInteger<quint64> connectionCount;

} // namespace

QString recordFamilyName(int interfaceKind)
{
    switch (interfaceKind) {
    case InterfaceXg:
        return QStringLiteral("xg");
    case InterfaceGigabit:
        return QStringLiteral("gigabit");
    default:
        return QString();
    }
}

QString recordSha256(const QByteArray &bytes)
{
    // QByteArray::toHex writes lower-case digits; findRecord matches this by lower-casing its
    // argument.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

StoreActor StoreActor::fromEnvironment()
{
    StoreActor actor;
    actor.station = QSysInfo::machineHostName();
    // Falls back to LOGNAME when USER is unset or empty; if both are missing, the user stays
    // empty.
    actor.user = QString::fromLocal8Bit(qgetenv("USER"));
    if (actor.user.isEmpty())
        actor.user = QString::fromLocal8Bit(qgetenv("LOGNAME"));
    actor.toolVersion = QCoreApplication::applicationVersion();
    return actor;
}

// The actor comes from the environment at construction, and setActor replaces it for all later
// events.
RecordStore::RecordStore() : actor(StoreActor::fromEnvironment()) {}

RecordStore::~RecordStore()
{
    close();
}

QSqlDatabase RecordStore::database() const
{
    // The false argument returns the named connection without trying to open it.
    return QSqlDatabase::database(connection, false);
}

void RecordStore::close()
{
    if (connection.isEmpty())
        return;
    {
        // The handle lives in its own block so it is gone before removeDatabase, which Qt warns
        // about while a handle to the connection still exists.
        auto db = database();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    connection.clear();
    // The schema version is reset here; open restores it after a failed open.
    version = 0;
}

StoreResult RecordStore::open(const StoreUrl &url)
{
    close();
    if (!url.isValid())
        return failed<StoreResult>(StoreFailure::Database, url.error);
    storeUrl = url;
    const bool sqlite = url.backend == StoreUrl::Backend::Sqlite;
    const QString driver = sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
    // Each open takes a new name, such as vorla-store-1 and then vorla-store-2, so a reopened
    // store never reuses a removed connection.
    connection = QStringLiteral("vorla-store-%1").arg(++connectionCount);
    StoreResult result;
    {
        auto db = QSqlDatabase::addDatabase(driver, connection);
        if (!db.isValid()) {
            // An invalid handle means the driver plugin is missing. The message names the driver
            // and the package that provides it.
            result = failed<StoreResult>(
                StoreFailure::Database,
                QStringLiteral("the Qt SQL driver %1 is not installed (Debian: %2)")
                    .arg(driver, sqlite ? "libqt5sql5-sqlite" : "libqt5sql5-psql"));
        } else {
            if (sqlite) {
                db.setDatabaseName(url.path);
                // Other processes hold the write lock for one short transaction.
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
            } else {
                db.setHostName(url.host);
                db.setPort(url.port);
                db.setUserName(url.user);
                db.setPassword(url.password);
                db.setDatabaseName(url.database);
                db.setConnectOptions(QStringLiteral("connect_timeout=10"));
            }
            QString error;
            if (!db.open()) {
                error = db.lastError().text();
            } else if (StoreSchema::migrate(db, url.backend, &version, &error) && sqlite) {
                // WAL lets readers run beside the one writer; it stays set in
                // the file. NORMAL syncing is safe with WAL. A larger page
                // cache keeps a big import's indexes in memory.
                QSqlQuery query(db);
                // Switching needs a moment alone with the file: where another
                // process is in the way, it may have switched already.
                const bool wal =
                    query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
                    (query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next() &&
                     query.value(0).toString() == QLatin1String("wal"));
                if (!wal || !query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
                    !query.exec(QStringLiteral("PRAGMA cache_size=-32000")))
                    error = databaseError(query);
            }
            if (!error.isEmpty())
                result = failed<StoreResult>(StoreFailure::Database,
                                             QStringLiteral("cannot open the record store %1: %2")
                                                 .arg(url.redacted(), error));
        }
    }
    if (!result.ok()) {
        // close resets version to 0. Keeping the value migrate set lets schemaVersion() report the
        // version of a store that failed to open.
        const int refusedVersion = version;
        close();
        version = refusedVersion;
    }
    return result;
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
    // A failed COMMIT is followed by ROLLBACK, so the connection is not left inside the
    // transaction.
    rollback();
    return false;
}

void RecordStore::rollback()
{
    QSqlQuery query(database());
    // The result is ignored, because callers already hold the error that made them roll back.
    query.exec(QStringLiteral("ROLLBACK"));
}

bool RecordStore::addEvent(const QString &kind, const QString &sha256, const QString &from,
                           const QString &to, const EventDetails &details, qint64 *id,
                           QString *error)
{
    const bool sqlite = storeUrl.backend == StoreUrl::Backend::Sqlite;
    QSqlQuery query(database());
    // RETURNING id is appended only for PostgreSQL, where the new id comes back as a row; SQLite
    // gives it through lastInsertId(). A missing returned row gives 0.
    if (!query.prepare(QString::fromLatin1(eventInsert) +
                       (sqlite ? QString() : QStringLiteral(" RETURNING id")))) {
        *error = databaseError(query);
        return false;
    }
    bindEvent(query, actor, kind, sha256, from, to, details);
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
    QSqlQuery query(database());
    // where is spliced into the text and must hold exactly one placeholder, bound to value at
    // position 0. LIMIT 1 keeps the first match.
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE %2 LIMIT 1")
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
    // Lower-casing lets a hash given in upper case match the stored lower-case hex.
    return lookup(QStringLiteral("sha256 = ?"), sha256.toLower());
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
    QSqlQuery query(database());
    // Records imported first come first, and the SHA-256 breaks ties between records imported at
    // the same time. The product condition and its placeholder at position 1 are added only for a
    // non-empty product.
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, sha256 LIMIT 1")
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
