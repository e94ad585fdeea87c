// Claims of one record for one unit: the next available record of a family,
// or a record named by its bytes.

#include "recordstore.h"

#include "storesql.h"
#include "storetransaction.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

namespace
{

// Names only the family when no product narrows the claim, else the family and the product joined
// by a space: family "A" with product "" gives "no record left for A", and with product "X" gives
// "no record left for A X".
QString noneLeftText(const QString &family, const QString &product)
{
    return QStringLiteral("no record left for %1")
        .arg(product.isEmpty() ? family : family + QStringLiteral(" ") + product);
}

// PostgreSQL's claim of the next record in one statement: it checks the
// unit, takes the next record (other stations' locked rows are skipped,
// never waited for), records the claim and marks the record, returning it
// and what the unit already has.
QString claimNextSql(bool narrowed)
{
    // %1 adds one product placeholder only when narrowed, which shifts every later parameter by
    // one; claimNextValues adds the product under the same condition. When the unit already holds
    // a record, pick finds nothing, so ev and done stay empty. The outer LEFT JOIN still yields
    // exactly one row, with NULL record columns followed by the held record's sha256 and state. A
    // NULL unit matches no row in taken, so a claim without a unit is never held back there.
    return QStringLiteral(
               "WITH taken AS (SELECT sha256 AS taken_sha, state AS taken_state FROM records "
               "WHERE unit = ?::text AND state IN ('claimed', 'installed', 'uncertain') LIMIT 1), "
               "pick AS (SELECT sha256 AS pick_sha FROM records WHERE state = 'available' "
               "AND family = ?::text%1 AND NOT EXISTS (SELECT 1 FROM taken) "
               "ORDER BY imported_at, import_seq, sha256 LIMIT 1 FOR UPDATE SKIP LOCKED), "
               "ev AS (INSERT INTO events (at, kind, sha256, from_state, to_state, station, "
               "user_name, unit, address, port, exit_code, error, reason, eeprom_before, "
               "eeprom_after, ram_settings, tool_version, run_id, operator_name, result, "
               "elapsed_ms) SELECT ?::text, 'claim', pick_sha, 'available', 'claimed', ?::text, "
               "?::text, ?::text, ?::text, ?::integer, ?::integer, ?::text, ?::text, ?::bytea, "
               "?::bytea, ?::bytea, ?::text, ?::text, ?::text, ?::text, ?::bigint FROM pick "
               "RETURNING id AS claim_event, sha256 AS claim_sha), "
               "done AS (UPDATE records SET state = 'claimed', unit = ?::text, station = ?::text, "
               "claim_id = claim_event, claimed_at = ?::text, changed_at = ?::text, "
               "owner_host = ?::text, owner_pid = ?::bigint, owner_run = ?::text, "
               "owner_start = ?::bigint, seen_at = ?::text FROM ev WHERE sha256 = claim_sha "
               "RETURNING %2) "
               "SELECT done.*, (SELECT taken_sha FROM taken), (SELECT taken_state FROM taken) "
               "FROM (SELECT 1) AS one LEFT JOIN done ON true")
        .arg(narrowed ? QStringLiteral(" AND product = ?::text") : QString(),
             QLatin1String(recordColumns));
}

// The values of claimNextSql(), in its order.
QVariantList claimNextValues(const QString &family, const QString &product,
                             const EventDetails &details, const StoreActor &actor)
{
    const QString at = nowText();
    // The first placeholders feed taken (the unit) and pick (the family, then the product only
    // when it is not empty).
    QVariantList values = {nullableText(details.unit), family};
    if (!product.isEmpty())
        values << product;
    // The event's 17 values come first, then the 9 values of the record update. One `at` serves as
    // the event time, claimed_at, changed_at and seen_at, so all four are equal. A negative
    // elapsedMs is bound as a NULL bigint.
    values << at << nullableText(actor.station) << nullableText(actor.user)
           << nullableText(details.unit) << nullableText(details.address)
           << nullableNumber(details.port) << nullableNumber(details.exitCode)
           << nullableText(details.error) << nullableText(details.reason)
           << nullableBytes(details.eepromBefore) << nullableBytes(details.eepromAfter)
           << nullableBytes(details.ramSettings) << nullableText(actor.toolVersion)
           << nullableText(actor.runId) << nullableText(actor.operatorName)
           << nullableText(details.result)
           << (details.elapsedMs >= 0 ? QVariant(details.elapsedMs) : QVariant(QVariant::LongLong))
           << nullableText(details.unit) << nullableText(actor.station) << at << at
           << nullableText(actor.host) << actor.pid << nullableText(actor.runId)
           << actor.processStart << at;
    return values;
}

} // namespace

// Only refuses a closed store and begins the transaction; unlike beginChecked it does not compare
// the store id.
StoreResult RecordStore::beginOpen(Transaction &open)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    return open.begin();
}

// Outside PostgreSQL, the identity is checked before BEGIN, and a mismatch returns without opening
// a transaction. On PostgreSQL the store id is read inside the transaction, in the same round trip
// as its BEGIN.
StoreResult RecordStore::beginChecked(Transaction &open)
{
    if (!postgresql()) {
        const StoreResult same = checkIdentity();
        return same.ok() ? open.begin() : same;
    }
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    // The store id read in the transaction, in the round trip of its BEGIN.
    QVariant now;
    const StoreResult begun = open.begin(QLatin1String(storeIdSql), &now);
    if (!begun.ok())
        return begun;
    const StoreResult same = sameStoreId(now.toString());
    // A different store id rolls the transaction back, and the mismatch is what the caller sees.
    if (!same.ok())
        open.rollback();
    return same;
}

// Appended to a SELECT that locks the rows it returns; skipLocked lets a claim pass over rows that
// another transaction holds.
QString RecordStore::forUpdate(bool skipLocked) const
{
    // SQLite's write lock (BEGIN IMMEDIATE) already keeps other writers out.
    if (storeUrl.backend == StoreUrl::Backend::Sqlite)
        return QString();
    return skipLocked ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QStringLiteral(" FOR UPDATE");
}

StoreResult RecordStore::checkUnitFree(const QString &unit, const QString &otherThan)
{
    // A claim without a unit is never refused here, and no lock is taken for it.
    if (unit.isEmpty())
        return StoreResult();
    QSqlQuery query(database());
    // Two stations claiming for one unit at once wait for each other here.
    if (storeUrl.backend == StoreUrl::Backend::Postgresql) {
        // The advisory lock is keyed by hashtext(unit) and lasts until the transaction ends, so
        // the check below and the claim that follows run alone for this unit.
        query = statement(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?))"));
        query.bindValue(0, unit);
        if (!query.exec())
            return databaseFailure<StoreResult>(query);
    }
    query =
        statement(QStringLiteral("SELECT sha256, state FROM records WHERE unit = ? AND sha256 <> ? "
                                 "AND state IN ('claimed', 'installed', 'uncertain') LIMIT 1"));
    query.bindValue(0, unit);
    // otherThan lets the record being claimed by bytes be held by its own unit. It goes through
    // nonNullText because with an SQL NULL, sha256 <> ? would be unknown for every row and hide
    // every holder.
    query.bindValue(1, nonNullText(otherThan));
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    // Any other record that the unit holds as claimed, installed or uncertain refuses the claim,
    // naming that record and its state.
    if (query.next())
        return failed<StoreResult>(
            StoreFailure::Refused,
            QStringLiteral("unit %1 already has record %2 (%3)")
                .arg(unit, query.value(0).toString(), query.value(1).toString()));
    return StoreResult();
}

StoreResult RecordStore::refuseCorrupt(Transaction &open, const StoredRecord &record)
{
    // The claim's transaction ends first, so the corrupt event is written in a separate
    // transaction of its own. Its from-state and to-state are the same because the record does not
    // change. If that event fails, it is dropped silently and the refusal is still returned.
    open.rollback();
    const StoreResult refusal = checkIntegrity(record);
    // The refusal stays on record even though the claim is rolled back.
    EventDetails details;
    details.error = refusal.error;
    Transaction own = transaction();
    if (own.begin().ok()) {
        const QString state = recordStateName(record.state);
        if (addEvent(QStringLiteral("corrupt"), record.sha256, state, state, details).ok())
            own.commit();
    }
    return refusal;
}

// Claims a record that the open transaction has locked; the caller commits.
ClaimResult RecordStore::claimRow(const StoredRecord &record, const EventDetails &details)
{
    // The claim event is written first because its id becomes the record's claim_id. Its
    // from-state is the record's current state, which is not available when the claim was forced.
    const StoreValue<qint64> event =
        addEvent(QStringLiteral("claim"), record.sha256, recordStateName(record.state),
                 QStringLiteral("claimed"), details);
    if (!event.ok())
        return passOn<ClaimResult>(event);
    const qint64 id = event.value;
    // One timestamp serves as claimed_at, changed_at and seen_at, just as in the PostgreSQL
    // statement.
    const QString now = nowText();
    QSqlQuery query =
        statement(QStringLiteral("UPDATE records SET state = 'claimed', unit = ?, station = ?, "
                                 "claim_id = ?, claimed_at = ?, changed_at = ?, owner_host = ?, "
                                 "owner_pid = ?, owner_run = ?, owner_start = ?, seen_at = ? "
                                 "WHERE sha256 = ?"));
    bindValues(query, {nullableText(details.unit), nullableText(actor.station), id, now, now,
                       nullableText(actor.host), actor.pid, nullableText(actor.runId),
                       actor.processStart, now, record.sha256});
    if (!query.exec())
        return databaseFailure<ClaimResult>(query);
    // The returned record is the locked one with the claim applied in memory, so the caller need
    // not read it again; previousState keeps the state it had before the claim.
    ClaimResult result;
    result.claimId = id;
    result.record = record;
    result.previousState = record.state;
    result.record.state = RecordState::Claimed;
    result.record.unit = details.unit;
    result.record.station = actor.station;
    result.record.claimId = id;
    result.record.claimedAt = parseTime(now);
    result.record.ownerHost = actor.host;
    result.record.ownerPid = actor.pid;
    result.record.ownerRun = actor.runId;
    result.record.ownerStart = actor.processStart;
    result.record.seenAt = result.record.claimedAt;
    return result;
}

// Claims a record that the open transaction has locked, and commits.
ClaimResult RecordStore::claimLocked(Transaction &open, const StoredRecord &record,
                                     const EventDetails &details)
{
    // A record that fails its integrity check is never claimed: the transaction is rolled back and
    // a corrupt event is written instead.
    if (!checkIntegrity(record).ok())
        return passOn<ClaimResult>(refuseCorrupt(open, record));
    return claimCommitted(open, record, details);
}

// Claims a record whose integrity the caller checked, and commits.
ClaimResult RecordStore::claimCommitted(Transaction &open, const StoredRecord &record,
                                        const EventDetails &details)
{
    const ClaimResult result = claimRow(record, details);
    if (!result.ok())
        return result;
    // Only a successful commit returns the claim; a failed commit returns the commit's failure in
    // place of the claim.
    const StoreResult committed = open.commit();
    if (!committed.ok())
        return passOn<ClaimResult>(committed);
    return result;
}

ClaimResult RecordStore::claimNext(const QString &family, const QString &product,
                                   const EventDetails &details)
{
    // keepAlive runs before either backend is chosen.
    keepAlive();
    if (postgresql())
        return claimNextPostgresql(family, product, details);
    Transaction open = transaction();
    const StoreResult begun = beginChecked(open);
    if (!begun.ok())
        return passOn<ClaimResult>(begun);
    // An empty otherThan means any record that the unit holds refuses the claim.
    const StoreResult unitFree = checkUnitFree(details.unit, QString());
    if (!unitFree.ok())
        return passOn<ClaimResult>(unitFree);
    // Other stations' locked rows are skipped, never waited for.
    QSqlQuery query =
        statement(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, import_seq, sha256 LIMIT 1%3")
                      .arg(QLatin1String(recordColumns),
                           product.isEmpty() ? QString() : QStringLiteral(" AND product = ?"),
                           forUpdate(true)));
    // The product is bound at index 1 only when the SQL holds its placeholder.
    query.bindValue(0, family);
    if (!product.isEmpty())
        query.bindValue(1, product);
    if (!query.exec())
        return databaseFailure<ClaimResult>(query);
    // No available record in the family (and product) fails with NoneLeft; the record store is not
    // changed.
    if (!query.next())
        return failed<ClaimResult>(StoreFailure::NoneLeft, noneLeftText(family, product));
    const StoredRecord record = recordFrom(query);
    // The SELECT's result set is released before the event insert and the update run in the same
    // transaction.
    query.finish();
    return claimLocked(open, record, details);
}

// PostgreSQL: the identity check with the unit's lock, then one statement
// that checks the unit, takes the next record, records the claim and marks
// the record, returning it.
ClaimResult RecordStore::claimNextPostgresql(const QString &family, const QString &product,
                                             const EventDetails &details)
{
    Transaction open = transaction();
    // The store id is not read in the BEGIN here; the next query reads it together with the unit's
    // lock.
    const StoreResult begun = beginOpen(open);
    if (!begun.ok())
        return passOn<ClaimResult>(begun);
    // Two stations claiming for one unit at once wait for each other here;
    // a claim without a unit locks nothing (the lock of NULL is NULL).
    QSqlQuery query = statement(QStringLiteral(
        "SELECT store_id, pg_advisory_xact_lock(hashtext(?::text)) FROM store_info"));
    query.bindValue(0, nullableText(details.unit));
    if (!query.exec())
        return databaseFailure<ClaimResult>(query);
    // When store_info has no row, an empty id is compared, and sameStoreId decides the outcome.
    const StoreResult same = sameStoreId(query.next() ? query.value(0).toString() : QString());
    if (!same.ok())
        return passOn<ClaimResult>(same);

    QSqlQuery claim = statement(claimNextSql(!product.isEmpty()));
    const QVariantList values = claimNextValues(family, product, details, actor);
    for (int i = 0; i < values.size(); ++i)
        claim.bindValue(i, values.at(i));
    if (!claim.exec() || !claim.next())
        return databaseFailure<ClaimResult>(claim);
    constexpr int takenColumn = 17; // after recordColumns
    // A held record is checked first: in that case pick was empty, so the record columns are NULL
    // as well, and the refusal, not NoneLeft, is reported.
    if (!claim.value(takenColumn).isNull())
        return failed<ClaimResult>(StoreFailure::Refused,
                                   QStringLiteral("unit %1 already has record %2 (%3)")
                                       .arg(details.unit, claim.value(takenColumn).toString(),
                                            claim.value(takenColumn + 1).toString()));
    if (claim.value(0).isNull())
        return failed<ClaimResult>(StoreFailure::NoneLeft, noneLeftText(family, product));
    ClaimResult result;
    result.record = recordFrom(claim);
    result.claimId = result.record.claimId;
    // pick takes only available rows, so the state before the claim is always Available.
    result.previousState = RecordState::Available;
    // The integrity check runs after the statement has already changed the row; the rollback
    // undoes that change. The corrupt event is written with the state set back to Available,
    // because that is the state the record still has.
    if (!checkIntegrity(result.record).ok()) {
        StoredRecord before = result.record;
        before.state = RecordState::Available;
        return passOn<ClaimResult>(refuseCorrupt(open, before));
    }
    const StoreResult committed = open.commit();
    if (!committed.ok())
        return passOn<ClaimResult>(committed);
    return result;
}

// Enters a record that is new to the store, in the open transaction; the
// value says whether it was new.
StoreValue<bool> RecordStore::enterRecord(const QByteArray &bytes, const RecordValidation &what,
                                          const QString &fileName)
{
    // The record is entered with the next import sequence after the highest one in the store and
    // an empty order_name. An existing sha256 is left untouched, and no row is affected.
    const QString sha256 = recordSha256(bytes);
    const QString now = nowText();
    QSqlQuery query = statement(QStringLiteral(
        "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, imported_at, "
        "state, changed_at, import_seq) VALUES (?, ?, ?, ?, ?, '', ?, 'available', ?, "
        "(SELECT COALESCE(MAX(import_seq), 0) + 1 FROM records)) ON CONFLICT (sha256) DO NOTHING"));
    // file_name keeps only the last component, while the event's reason keeps the path as given:
    // "/in/a.mpc" is stored as "a.mpc" with the reason "/in/a.mpc".
    bindValues(query, {sha256, bytes, what.product, what.family,
                       nonNullText(QFileInfo(fileName).fileName()), now, now});
    if (!query.exec())
        return databaseFailure<StoreValue<bool>>(query);
    StoreValue<bool> entered;
    entered.value = query.numRowsAffected() > 0;
    EventDetails entry;
    entry.reason = fileName;
    // An enter event is written only for a record that is new, with an empty from-state.
    if (entered.value) {
        const StoreResult event = addEvent(QStringLiteral("enter"), sha256, QString(),
                                           QStringLiteral("available"), entry);
        if (!event.ok())
            return passOn<StoreValue<bool>>(event);
    }
    return entered;
}

// Records the override of a claim of a record the store shows in use.
StoreResult RecordStore::noteForced(const StoredRecord &record, const EventDetails &details)
{
    // The reason states the state the record had and, when it had one, its unit; the event moves
    // the record from that state to claimed.
    const QString where =
        record.unit.isEmpty() ? QString() : QStringLiteral(" in unit ") + record.unit;
    EventDetails override = details;
    override.reason = QStringLiteral("forced claim of a record that was %1%2")
                          .arg(recordStateName(record.state), where);
    return addEvent(QStringLiteral("force"), record.sha256, recordStateName(record.state),
                    QStringLiteral("claimed"), override);
}

ClaimResult RecordStore::claimRecord(const QByteArray &bytes, const QString &fileName,
                                     const EventDetails &details, bool force)
{
    keepAlive();
    // Bytes that fail validation are refused before any transaction begins, with the file name
    // prefixed to the reason.
    const auto what = validateRecord(bytes);
    if (!what.reason.isEmpty())
        return failed<ClaimResult>(StoreFailure::Refused,
                                   QStringLiteral("%1: %2").arg(fileName, what.reason));
    const QString sha256 = recordSha256(bytes);
    Transaction open = transaction();
    const StoreResult begun = beginChecked(open);
    if (!begun.ok())
        return passOn<ClaimResult>(begun);
    // force skips the unit check entirely, so a forced claim can leave the unit holding two
    // records.
    if (!force) {
        const StoreResult unitFree = checkUnitFree(details.unit, sha256);
        if (!unitFree.ok())
            return passOn<ClaimResult>(unitFree);
    }
    // Bytes new to the store are entered as available first, so the lock and the state check below
    // treat new and known records the same way.
    const StoreValue<bool> entered = enterRecord(bytes, what, fileName);
    if (!entered.ok())
        return passOn<ClaimResult>(entered);
    const RecordLookup locked = lockRecord(sha256);
    // The record was entered or found in this same transaction, so NotFound here is reported as a
    // database failure.
    if (!locked.ok())
        return failed<ClaimResult>(
            StoreFailure::Database,
            locked.failure == StoreFailure::NotFound
                ? QStringLiteral("record store: record %1 vanished").arg(sha256)
                : locked.error);
    const StoredRecord &record = locked.record;
    // Any state other than available needs force; without force, the refusal names the state and
    // the unit.
    const bool forced = record.state != RecordState::Available;
    if (forced && !force)
        return failed<ClaimResult>(StoreFailure::Refused,
                                   QStringLiteral("record %1 is %2%3")
                                       .arg(sha256, recordStateName(record.state),
                                            record.unit.isEmpty()
                                                ? QString()
                                                : QStringLiteral(" in unit ") + record.unit));
    // A forced claim writes the force event before the claim event, and both start from the same
    // state.
    if (forced) {
        const StoreResult noted = noteForced(record, details);
        if (!noted.ok())
            return passOn<ClaimResult>(noted);
    }
    ClaimResult result = claimLocked(open, record, details);
    result.entered = entered.value;
    result.forced = forced;
    return result;
}
