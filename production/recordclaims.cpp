/*
 * Implements the record store's claim life cycle in SQL. A record goes from available to claimed
 * (claimNext, claimRecord), then to installed, uncertain or available (finishClaim); move carries
 * out the other permitted changes for markInstalled and release. Each public method runs in its
 * own transaction. Each state change adds an event row through addEvent before it updates the
 * records row, and rolls back when a step before the commit fails. claimLocked does the update and
 * commit for both claim methods. Selected rows are locked with the forUpdate suffix on backends
 * other than SQLite, and checkUnitFree keeps one unit from holding two records at once.
 */
#include "recordstore.h"

#include "storesql.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

// Returns the suffix that keeps a selected row locked until the transaction ends. skipLocked makes
// rows locked by another transaction invisible instead of waited for. SQLite gets an empty suffix.
QString RecordStore::forUpdate(bool skipLocked) const
{
    // SQLite's write lock (BEGIN IMMEDIATE) already keeps other writers out.
    if (storeUrl.backend == StoreUrl::Backend::Sqlite)
        return QString();
    return skipLocked ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QStringLiteral(" FOR UPDATE");
}

// An empty unit is never checked. On PostgreSQL, a transaction-scoped advisory lock keyed on the
// hash of the unit text is held until commit or rollback, so this runs only inside an open
// transaction. Any other record of the unit that is claimed, installed or uncertain refuses the
// claim, naming that record and its state.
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
    // claimNext passes an empty otherThan, so every record in the unit counts. claimRecord passes
    // the hash being claimed, so that record itself never trips this check.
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
    // The claim event is added first because its id becomes the row's claim_id. Both writes share
    // one transaction, so if either fails, neither is kept.
    if (!addEvent(QStringLiteral("claim"), record.sha256, recordStateName(record.state),
                  QStringLiteral("claimed"), details, &id, &error)) {
        rollback();
        return failed<ClaimResult>(StoreFailure::Database, error);
    }
    const QString now = nowText();
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE records SET state = 'claimed', unit = ?, station = ?, "
                                 "claim_id = ?, claimed_at = ?, changed_at = ? WHERE sha256 = ?"));
    // Bound in placeholder order: unit, station, claim id, claimed_at and changed_at with the same
    // time, then the sha256 of the WHERE clause.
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
    // The returned record mirrors the row as updated; previousState keeps the state it had before
    // the claim.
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
    // The unit check runs inside the transaction and before the pick, so on PostgreSQL the unit's
    // advisory lock is held through the whole claim.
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
    // The oldest import is taken first, with sha256 breaking ties. The product placeholder exists
    // only when product is non-empty, so index 1 is bound only then.
    query.bindValue(0, family);
    if (!product.isEmpty())
        query.bindValue(1, product);
    if (!query.exec()) {
        error = databaseError(query);
        rollback();
        return failed<ClaimResult>(StoreFailure::Database, error);
    }
    // No row means no available record of that family and product. Outside SQLite, it can also
    // mean every such row is locked by another transaction.
    if (!query.next()) {
        rollback();
        return failed<ClaimResult>(
            StoreFailure::NoneLeft,
            QStringLiteral("no record left for %1")
                .arg(product.isEmpty() ? family : family + QStringLiteral(" ") + product));
    }
    const StoredRecord record = recordFrom(query);
    // The SELECT is ended before claimLocked runs its own statements on the same connection.
    query.finish();
    return claimLocked(record, details);
}

ClaimResult RecordStore::claimRecord(const QByteArray &bytes, const QString &fileName,
                                     const EventDetails &details, bool force)
{
    if (!isOpen())
        return failed<ClaimResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    // The bytes are validated before any transaction is opened. An invalid record is refused with
    // the file name before the reason.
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
    // force skips the unit check entirely.
    if (!force) {
        const StoreResult unitFree = checkUnitFree(details.unit, sha256);
        if (!unitFree.ok())
            return abort(unitFree.failure, unitFree.error);
    }
    const QString now = nowText();
    QSqlQuery query(database());
    // A record with a new hash is entered as available. ON CONFLICT DO NOTHING leaves an existing
    // row untouched, so numRowsAffected tells whether an "enter" event is due. Only the base name
    // of fileName is stored, and order_name is left empty.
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

    // The row is read again with a waiting FOR UPDATE, not a skipping one, so the state check
    // below and the claim both see a row no other transaction can change meanwhile.
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE sha256 = ?%2")
                      .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, sha256);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    // The row was either just inserted or already present, so finding none is treated as a
    // database failure.
    if (!query.next())
        return abort(StoreFailure::Database,
                     QStringLiteral("record store: record %1 vanished").arg(sha256));
    const StoredRecord record = recordFrom(query);
    query.finish();
    bool forced = false;
    // Any state but available is refused unless force is set. For example, a record installed in
    // unit U7 gives "record <sha256> is installed in unit U7". With force, a "force" event records
    // the earlier state and unit before the claim event.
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
    // entered and forced are set only on the claim that claimLocked returns, whether it succeeded
    // or failed.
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
    // A claim is found by its id only while its row is still claimed. So finishing it twice, or
    // after a release or move, gives NotFound.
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

    // Failed sends the record back to Available.
    const RecordState to = end == ClaimEnd::Installed   ? RecordState::Installed
                           : end == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                        : RecordState::Available;
    if (!addEvent(QStringLiteral("result"), record.sha256, QStringLiteral("claimed"),
                  recordStateName(to), details, nullptr, &error))
        return abort(StoreFailure::Database, error);
    // A record back in the pool belongs to no unit; an uncertain one keeps the
    // unit it may be in.
    const bool keepsUnit = to != RecordState::Available;
    // For a record that keeps a unit, the unit named in details wins; otherwise the unit stored at
    // claim time stays.
    const QString unit = !keepsUnit               ? QString()
                         : details.unit.isEmpty() ? record.unit
                                                  : details.unit;
    query.prepare(QStringLiteral("UPDATE records SET state = ?, unit = ?, station = ?, "
                                 "claim_id = NULL, claimed_at = NULL, changed_at = ? "
                                 "WHERE sha256 = ?"));
    // The station is kept from the claim unless the record returns to the pool. claim_id and
    // claimed_at are always cleared, which closes the claim.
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
    // The hash is lowercased for the lookup, so uppercase hex input matches; the NotFound message
    // shows it as given.
    query.bindValue(0, sha256.toLower());
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!query.next())
        return abort(StoreFailure::NotFound,
                     QStringLiteral("no record %1 in the store").arg(sha256));
    const StoredRecord record = recordFrom(query);
    query.finish();
    // isAllowedMove decides which changes are permitted; a refused move leaves no event behind.
    if (!isAllowedMove(record.state, to))
        return abort(StoreFailure::Refused,
                     QStringLiteral("record %1 is %2: it cannot become %3")
                         .arg(record.sha256, recordStateName(record.state), recordStateName(to)));
    if (!addEvent(kind, record.sha256, recordStateName(record.state), recordStateName(to), details,
                  nullptr, &error))
        return abort(StoreFailure::Database, error);
    // Returning to the pool clears unit and station. Installing records this actor's station, and
    // other targets keep the stored station. A unit in details replaces the stored one, and
    // claim_id is cleared here too.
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
    // An installed record already in the same unit, or with no unit given, is left alone with no
    // event. Anything else, including a failed lookup, goes to move as "found-installed", where
    // isAllowedMove may still refuse it.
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
    // reason replaces any reason in details; retire chooses Retired over Available.
    EventDetails event = details;
    event.reason = reason;
    return move(sha256, retire ? RecordState::Retired : RecordState::Available,
                QStringLiteral("release"), event);
}

StoreResult RecordStore::noteEvent(const QString &kind, const QString &sha256,
                                   const EventDetails &details)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    // An event with both state fields empty, in its own transaction; the records row is not
    // touched.
    if (!addEvent(kind, sha256, QString(), QString(), details, nullptr, &error)) {
        rollback();
        return failed<StoreResult>(StoreFailure::Database, error);
    }
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return StoreResult();
}
