#include "recordstore.h"

#include "mpcrecord.h"
#include "storeschema.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

#include <algorithm>

namespace
{

const char recordColumns[] = "sha256, bytes, product, family, file_name, order_name, imported_at, "
                             "state, unit, station, claim_id, claimed_at";

// Times are stored as UTC text with milliseconds: they sort as text in both
// backends and read the same everywhere.
QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString nowText()
{
    return timeText(QDateTime::currentDateTimeUtc());
}

QDateTime parseTime(const QVariant &value)
{
    if (value.isNull())
        return QDateTime();
    auto time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    time.setTimeSpec(Qt::UTC);
    return time;
}

QVariant nullableText(const QString &text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

// Qt binds a null QString as NULL: an empty text column gets "".
QVariant nonNullText(const QString &text)
{
    return text.isNull() ? QVariant(QString::fromLatin1("")) : QVariant(text);
}

QVariant nullableBytes(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(bytes);
}

QVariant nullableNumber(int number)
{
    return number < 0 ? QVariant(QVariant::Int) : QVariant(number);
}

StoredRecord recordFrom(const QSqlQuery &query)
{
    StoredRecord record;
    record.sha256 = query.value(0).toString();
    record.bytes = query.value(1).toByteArray();
    record.product = query.value(2).toString();
    record.family = query.value(3).toString();
    record.fileName = query.value(4).toString();
    record.orderName = query.value(5).toString();
    record.importedAt = parseTime(query.value(6));
    recordStateFromName(query.value(7).toString(), &record.state);
    record.unit = query.value(8).toString();
    record.station = query.value(9).toString();
    record.claimId = query.value(10).toLongLong();
    record.claimedAt = parseTime(query.value(11));
    return record;
}

template <typename Result> Result failed(StoreFailure failure, const QString &error)
{
    Result result;
    result.failure = failure;
    result.error = error;
    return result;
}

QString databaseError(const QSqlQuery &query)
{
    return QStringLiteral("record store: ") + query.lastError().text();
}

// The product and family of 22 bytes, or the reason they are no record.
struct Validated {
    QString reason;
    QString product;
    QString family;
};

Validated validate(const QByteArray &bytes)
{
    Validated result;
    if (bytes.size() != MpcRecord::Size) {
        result.reason = QStringLiteral("not %1 bytes (%2)").arg(MpcRecord::Size).arg(bytes.size());
        return result;
    }
    char name[MpcRecord::NameSize] = {};
    const int kind = decodeRecordProduct(bytes.constData(), name);
    result.family = recordFamilyName(kind);
    if (result.family.isEmpty())
        result.reason = QStringLiteral("unknown product");
    else
        result.product = QString::fromLatin1(name);
    return result;
}

QString loadFailureText(MpcRecord::LoadFailure failure, qint64 size)
{
    switch (failure) {
    case MpcRecord::LoadFailure::WrongSize:
        return QStringLiteral("not %1 bytes (%2)").arg(MpcRecord::Size).arg(size);
    case MpcRecord::LoadFailure::CannotOpen:
        return QStringLiteral("cannot be opened as a regular file");
    case MpcRecord::LoadFailure::ShortRead:
    case MpcRecord::LoadFailure::None:
        break;
    }
    return QStringLiteral("cannot be read");
}

const char eventInsert[] =
    "INSERT INTO events (at, kind, sha256, from_state, to_state, station, user_name, unit, "
    "address, port, exit_code, error, reason, eeprom_before, eeprom_after, ram_settings, "
    "tool_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void bindEvent(QSqlQuery &query, const StoreActor &actor, const QString &kind,
               const QString &sha256, const QString &from, const QString &to,
               const EventDetails &details, const QString &at = nowText())
{
    const QVariant values[] = {
        at,
        kind,
        nullableText(sha256),
        nullableText(from),
        nullableText(to),
        nullableText(actor.station),
        nullableText(actor.user),
        nullableText(details.unit),
        nullableText(details.address),
        nullableNumber(details.port),
        nullableNumber(details.exitCode),
        nullableText(details.error),
        nullableText(details.reason),
        nullableBytes(details.eepromBefore),
        nullableBytes(details.eepromAfter),
        nullableBytes(details.ramSettings),
        nullableText(actor.toolVersion),
    };
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
}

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
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

StoreActor StoreActor::fromEnvironment()
{
    StoreActor actor;
    actor.station = QSysInfo::machineHostName();
    actor.user = QString::fromLocal8Bit(qgetenv("USER"));
    if (actor.user.isEmpty())
        actor.user = QString::fromLocal8Bit(qgetenv("LOGNAME"));
    actor.toolVersion = QCoreApplication::applicationVersion();
    return actor;
}

QVector<OpenClaim> StoreStatus::staleClaims(qint64 minAgeSeconds) const
{
    QVector<OpenClaim> stale;
    for (const auto &claim : claims) {
        if (claim.ageSeconds >= minAgeSeconds)
            stale << claim;
    }
    return stale;
}

RecordStore::RecordStore() : actor(StoreActor::fromEnvironment()) {}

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
    {
        auto db = database();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    connection.clear();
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
    connection = QStringLiteral("vorla-store-%1").arg(++connectionCount);
    StoreResult result;
    {
        auto db = QSqlDatabase::addDatabase(driver, connection);
        if (!db.isValid()) {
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
                           QString *error)
{
    const bool sqlite = storeUrl.backend == StoreUrl::Backend::Sqlite;
    QSqlQuery query(database());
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
    return lookup(QStringLiteral("sha256 = ?"), sha256.toLower());
}

RecordLookup RecordStore::findRecordBytes(const QByteArray &bytes)
{
    return findRecord(recordSha256(bytes));
}

RecordLookup RecordStore::recordForUnit(const QString &unit)
{
    return lookup(QStringLiteral("unit = ? AND state IN ('claimed', 'installed', 'uncertain')"),
                  unit);
}

ImportResult RecordStore::importFiles(const QStringList &paths, const ImportOptions &options)
{
    QVector<ImportItem> items;
    QVector<ImportRefusal> refused;
    const auto load = [&](const QString &path) {
        MpcRecord record;
        if (!record.load(path)) {
            refused << ImportRefusal{path, loadFailureText(record.failure, QFileInfo(path).size())};
            return;
        }
        items << ImportItem{path, QByteArray(record.bytes(), MpcRecord::Size)};
    };
    for (const auto &path : paths) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink()) {
            refused << ImportRefusal{path, QStringLiteral("no such file or folder")};
        } else if (info.isDir()) {
            QStringList found;
            QDirIterator walk(path, {QStringLiteral("*.mpc"), QStringLiteral("*.mpcx")},
                              QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (walk.hasNext())
                found << walk.next();
            std::sort(found.begin(), found.end());
            for (const auto &file : found)
                load(file);
        } else {
            load(path);
        }
    }
    return importChecked(items, refused, options);
}

ImportResult RecordStore::importRecords(const QVector<ImportItem> &items,
                                        const ImportOptions &options)
{
    return importChecked(items, QVector<ImportRefusal>(), options);
}

ImportResult RecordStore::importChecked(const QVector<ImportItem> &items,
                                        const QVector<ImportRefusal> &unreadable,
                                        const ImportOptions &options)
{
    if (!isOpen())
        return failed<ImportResult>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    ImportResult result;
    result.refused = unreadable;
    struct Good {
        const ImportItem *item;
        Validated what;
    };
    QVector<Good> good;
    good.reserve(items.size());
    for (const auto &item : items) {
        const auto what = validate(item.bytes);
        if (what.reason.isEmpty())
            good << Good{&item, what};
        else
            result.refused << ImportRefusal{item.fileName, what.reason};
    }
    if (!result.refused.isEmpty() && !options.skipBad) {
        result.failure = StoreFailure::Refused;
        result.error = QStringLiteral("%1 file(s) refused: the store was left unchanged")
                           .arg(result.refused.size());
        return result;
    }

    QString error;
    if (!begin(&error))
        return failed<ImportResult>(StoreFailure::Database, error);
    auto db = database();
    QSqlQuery insert(db);
    QSqlQuery event(db);
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, "
            "imported_at, state, changed_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'available', ?) "
            "ON CONFLICT (sha256) DO NOTHING")) ||
        !event.prepare(QString::fromLatin1(eventInsert))) {
        error = databaseError(insert.lastError().isValid() ? insert : event);
        rollback();
        return failed<ImportResult>(StoreFailure::Database, error);
    }
    const QString now = nowText();
    EventDetails details;
    for (const auto &entry : good) {
        const QString sha256 = recordSha256(entry.item->bytes);
        const QString fileName = QFileInfo(entry.item->fileName).fileName();
        const QVariant values[] = {sha256,
                                   entry.item->bytes,
                                   entry.what.product,
                                   entry.what.family,
                                   nonNullText(fileName),
                                   nonNullText(options.orderName),
                                   now,
                                   now};
        for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
            insert.bindValue(i, values[i]);
        if (!insert.exec()) {
            error = databaseError(insert);
            rollback();
            return failed<ImportResult>(StoreFailure::Database, error);
        }
        if (insert.numRowsAffected() == 0) {
            ++result.alreadyThere;
            continue;
        }
        ++result.added;
        details.reason = entry.item->fileName;
        bindEvent(event, actor, QStringLiteral("import"), sha256, QString(),
                  QStringLiteral("available"), details, now);
        if (!event.exec()) {
            error = databaseError(event);
            rollback();
            return failed<ImportResult>(StoreFailure::Database, error);
        }
    }
    if (!commit(&error))
        return failed<ImportResult>(StoreFailure::Database, error);
    result.changed = result.added > 0;
    return result;
}

QString RecordStore::forUpdate(bool skipLocked) const
{
    // SQLite's write lock (BEGIN IMMEDIATE) already keeps other writers out.
    if (storeUrl.backend == StoreUrl::Backend::Sqlite)
        return QString();
    return skipLocked ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QStringLiteral(" FOR UPDATE");
}

StoreResult RecordStore::checkUnitFree(const QString &unit, const QString &otherThan)
{
    if (unit.isEmpty())
        return StoreResult();
    QSqlQuery query(database());
    // Two stations claiming for one unit at once wait for each other here.
    if (storeUrl.backend == StoreUrl::Backend::Postgresql) {
        query.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?))"));
        query.bindValue(0, unit);
        if (!query.exec())
            return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    }
    query.prepare(QStringLiteral("SELECT sha256, state FROM records WHERE unit = ? AND sha256 <> ? "
                                 "AND state IN ('claimed', 'installed', 'uncertain') LIMIT 1"));
    query.bindValue(0, unit);
    query.bindValue(1, nonNullText(otherThan));
    if (!query.exec())
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    if (query.next())
        return failed<StoreResult>(
            StoreFailure::Refused,
            QStringLiteral("unit %1 already has record %2 (%3)")
                .arg(unit, query.value(0).toString(), query.value(1).toString()));
    return StoreResult();
}

// Claims a record that the open transaction has locked, and commits.
ClaimResult RecordStore::claimLocked(const StoredRecord &record, const EventDetails &details)
{
    QString error;
    qint64 id = 0;
    if (!addEvent(QStringLiteral("claim"), record.sha256, recordStateName(record.state),
                  QStringLiteral("claimed"), details, &id, &error)) {
        rollback();
        return failed<ClaimResult>(StoreFailure::Database, error);
    }
    const QString now = nowText();
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE records SET state = 'claimed', unit = ?, station = ?, "
                                 "claim_id = ?, claimed_at = ?, changed_at = ? WHERE sha256 = ?"));
    const QVariant values[] = {
        nullableText(details.unit), nullableText(actor.station), id, now, now, record.sha256};
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec()) {
        error = databaseError(query);
        rollback();
        return failed<ClaimResult>(StoreFailure::Database, error);
    }
    if (!commit(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    ClaimResult result;
    result.claimId = id;
    result.record = record;
    result.previousState = record.state;
    result.record.state = RecordState::Claimed;
    result.record.unit = details.unit;
    result.record.station = actor.station;
    result.record.claimId = id;
    result.record.claimedAt = parseTime(now);
    return result;
}

ClaimResult RecordStore::claimNext(const QString &family, const QString &product,
                                   const EventDetails &details)
{
    if (!isOpen())
        return failed<ClaimResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QString error;
    if (!begin(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    const StoreResult unitFree = checkUnitFree(details.unit, QString());
    if (!unitFree.ok()) {
        rollback();
        return failed<ClaimResult>(unitFree.failure, unitFree.error);
    }
    QSqlQuery query(database());
    // Other stations' locked rows are skipped, never waited for.
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, sha256 LIMIT 1%3")
                      .arg(QLatin1String(recordColumns),
                           product.isEmpty() ? QString() : QStringLiteral(" AND product = ?"),
                           forUpdate(true)));
    query.bindValue(0, family);
    if (!product.isEmpty())
        query.bindValue(1, product);
    if (!query.exec()) {
        error = databaseError(query);
        rollback();
        return failed<ClaimResult>(StoreFailure::Database, error);
    }
    if (!query.next()) {
        rollback();
        return failed<ClaimResult>(
            StoreFailure::NoneLeft,
            QStringLiteral("no record left for %1")
                .arg(product.isEmpty() ? family : family + QStringLiteral(" ") + product));
    }
    const StoredRecord record = recordFrom(query);
    query.finish();
    return claimLocked(record, details);
}

ClaimResult RecordStore::claimRecord(const QByteArray &bytes, const QString &fileName,
                                     const EventDetails &details, bool force)
{
    if (!isOpen())
        return failed<ClaimResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    const auto what = validate(bytes);
    if (!what.reason.isEmpty())
        return failed<ClaimResult>(StoreFailure::Refused,
                                   QStringLiteral("%1: %2").arg(fileName, what.reason));
    const QString sha256 = recordSha256(bytes);
    QString error;
    if (!begin(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<ClaimResult>(failure, text);
    };
    if (!force) {
        const StoreResult unitFree = checkUnitFree(details.unit, sha256);
        if (!unitFree.ok())
            return abort(unitFree.failure, unitFree.error);
    }
    const QString now = nowText();
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, imported_at, "
        "state, changed_at) VALUES (?, ?, ?, ?, ?, '', ?, 'available', ?) "
        "ON CONFLICT (sha256) DO NOTHING"));
    const QVariant values[] = {
        sha256, bytes, what.product, what.family, nonNullText(QFileInfo(fileName).fileName()),
        now,    now};
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    const bool entered = query.numRowsAffected() > 0;
    EventDetails entry;
    entry.reason = fileName;
    if (entered && !addEvent(QStringLiteral("enter"), sha256, QString(),
                             QStringLiteral("available"), entry, nullptr, &error))
        return abort(StoreFailure::Database, error);

    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE sha256 = ?%2")
                      .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, sha256);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!query.next())
        return abort(StoreFailure::Database,
                     QStringLiteral("record store: record %1 vanished").arg(sha256));
    const StoredRecord record = recordFrom(query);
    query.finish();
    bool forced = false;
    if (record.state != RecordState::Available) {
        const QString where =
            record.unit.isEmpty() ? QString() : QStringLiteral(" in unit ") + record.unit;
        if (!force)
            return abort(StoreFailure::Refused,
                         QStringLiteral("record %1 is %2%3")
                             .arg(sha256, recordStateName(record.state), where));
        EventDetails override = details;
        override.reason = QStringLiteral("forced claim of a record that was %1%2")
                              .arg(recordStateName(record.state), where);
        if (!addEvent(QStringLiteral("force"), sha256, recordStateName(record.state),
                      QStringLiteral("claimed"), override, nullptr, &error))
            return abort(StoreFailure::Database, error);
        forced = true;
    }
    ClaimResult result = claimLocked(record, details);
    result.entered = entered;
    result.forced = forced;
    return result;
}

StoreResult RecordStore::finishClaim(qint64 claimId, ClaimEnd end, const EventDetails &details)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<StoreResult>(failure, text);
    };
    QSqlQuery query(database());
    query.prepare(
        QStringLiteral("SELECT %1 FROM records WHERE claim_id = ? AND state = 'claimed'%2")
            .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, claimId);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!query.next())
        return abort(StoreFailure::NotFound,
                     QStringLiteral("no open claim %1 (released or finished)").arg(claimId));
    const StoredRecord record = recordFrom(query);
    query.finish();

    const RecordState to = end == ClaimEnd::Installed   ? RecordState::Installed
                           : end == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                        : RecordState::Available;
    if (!addEvent(QStringLiteral("result"), record.sha256, QStringLiteral("claimed"),
                  recordStateName(to), details, nullptr, &error))
        return abort(StoreFailure::Database, error);
    // A record back in the pool belongs to no unit; an uncertain one keeps the
    // unit it may be in.
    const bool keepsUnit = to != RecordState::Available;
    const QString unit = !keepsUnit               ? QString()
                         : details.unit.isEmpty() ? record.unit
                                                  : details.unit;
    query.prepare(QStringLiteral("UPDATE records SET state = ?, unit = ?, station = ?, "
                                 "claim_id = NULL, claimed_at = NULL, changed_at = ? "
                                 "WHERE sha256 = ?"));
    const QVariant values[] = {recordStateName(to), nullableText(unit),
                               nullableText(keepsUnit ? record.station : QString()), nowText(),
                               record.sha256};
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return StoreResult();
}

StoreResult RecordStore::move(const QString &sha256, RecordState to, const QString &kind,
                              const EventDetails &details)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<StoreResult>(failure, text);
    };
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE sha256 = ?%2")
                      .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, sha256.toLower());
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!query.next())
        return abort(StoreFailure::NotFound,
                     QStringLiteral("no record %1 in the store").arg(sha256));
    const StoredRecord record = recordFrom(query);
    query.finish();
    if (!isAllowedMove(record.state, to))
        return abort(StoreFailure::Refused,
                     QStringLiteral("record %1 is %2: it cannot become %3")
                         .arg(record.sha256, recordStateName(record.state), recordStateName(to)));
    if (!addEvent(kind, record.sha256, recordStateName(record.state), recordStateName(to), details,
                  nullptr, &error))
        return abort(StoreFailure::Database, error);
    const bool toPool = to == RecordState::Available;
    const QString unit = toPool ? QString() : details.unit.isEmpty() ? record.unit : details.unit;
    const QString station = toPool                         ? QString()
                            : to == RecordState::Installed ? actor.station
                                                           : record.station;
    query.prepare(QStringLiteral("UPDATE records SET state = ?, unit = ?, station = ?, "
                                 "claim_id = NULL, claimed_at = NULL, changed_at = ? "
                                 "WHERE sha256 = ?"));
    const QVariant values[] = {recordStateName(to), nullableText(unit), nullableText(station),
                               nowText(), record.sha256};
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return StoreResult();
}

StoreResult RecordStore::markInstalled(const QString &sha256, const EventDetails &details)
{
    const RecordLookup found = findRecord(sha256);
    // Found installed before: nothing to change.
    if (found.ok() && found.found && found.record.state == RecordState::Installed &&
        (details.unit.isEmpty() || details.unit == found.record.unit))
        return StoreResult();
    return move(sha256, RecordState::Installed, QStringLiteral("found-installed"), details);
}

StoreResult RecordStore::release(const QString &sha256, const QString &reason, bool retire,
                                 const EventDetails &details)
{
    EventDetails event = details;
    event.reason = reason;
    return move(sha256, retire ? RecordState::Retired : RecordState::Available,
                QStringLiteral("release"), event);
}

StoreStatus RecordStore::status()
{
    if (!isOpen())
        return failed<StoreStatus>(StoreFailure::Database, QStringLiteral("record store not open"));
    StoreStatus status;
    status.schemaVersion = version;
    status.available.insert(QStringLiteral("gigabit"), 0);
    status.available.insert(QStringLiteral("xg"), 0);
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("SELECT product, family, state, COUNT(*) FROM records "
                                   "GROUP BY product, family, state "
                                   "ORDER BY family, product, state")))
        return failed<StoreStatus>(StoreFailure::Database, databaseError(query));
    while (query.next()) {
        StateCount count;
        count.product = query.value(0).toString();
        count.family = query.value(1).toString();
        recordStateFromName(query.value(2).toString(), &count.state);
        count.count = query.value(3).toInt();
        if (count.state == RecordState::Available)
            status.available[count.family] += count.count;
        status.counts << count;
    }
    if (!query.exec(QStringLiteral("SELECT sha256, product, family, unit, station, claim_id, "
                                   "claimed_at FROM records WHERE state = 'claimed' "
                                   "ORDER BY claimed_at, sha256")))
        return failed<StoreStatus>(StoreFailure::Database, databaseError(query));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    while (query.next()) {
        OpenClaim claim;
        claim.sha256 = query.value(0).toString();
        claim.product = query.value(1).toString();
        claim.family = query.value(2).toString();
        claim.unit = query.value(3).toString();
        claim.station = query.value(4).toString();
        claim.claimId = query.value(5).toLongLong();
        claim.claimedAt = parseTime(query.value(6));
        claim.ageSeconds = claim.claimedAt.isValid() ? claim.claimedAt.secsTo(now) : 0;
        status.claims << claim;
    }
    return status;
}

ReportResult RecordStore::report(const QDateTime &since)
{
    if (!isOpen())
        return failed<ReportResult>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT e.at, e.station, e.unit, e.address, e.port, r.product, "
                                 "e.sha256, e.kind, e.to_state FROM events e "
                                 "LEFT JOIN records r ON r.sha256 = e.sha256 "
                                 "WHERE e.kind IN ('result', 'found-installed')%1 ORDER BY e.id")
                      .arg(since.isValid() ? QStringLiteral(" AND e.at >= ?") : QString()));
    if (since.isValid())
        query.bindValue(0, timeText(since));
    if (!query.exec())
        return failed<ReportResult>(StoreFailure::Database, databaseError(query));
    ReportResult result;
    while (query.next()) {
        ReportRow row;
        row.time = parseTime(query.value(0));
        row.station = query.value(1).toString();
        row.unit = query.value(2).toString();
        row.address = query.value(3).toString();
        row.port = query.value(4).isNull() ? -1 : query.value(4).toInt();
        row.product = query.value(5).toString();
        row.sha256 = query.value(6).toString();
        const QString state = query.value(8).toString();
        if (query.value(7).toString() == QLatin1String("found-installed"))
            row.result = QStringLiteral("already-installed");
        else if (state == QLatin1String("available"))
            row.result = QStringLiteral("failed");
        else
            row.result = state;
        result.rows << row;
    }
    return result;
}
