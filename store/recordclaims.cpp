#include "recordstore.h"

#include "storesql.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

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
        query = statement(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?))"));
        query.bindValue(0, unit);
        if (!query.exec())
            return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    }
    query =
        statement(QStringLiteral("SELECT sha256, state FROM records WHERE unit = ? AND sha256 <> ? "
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

namespace
{

// Clears a claim's owner with its claim.
const char clearOwner[] =
    "owner_host = NULL, owner_pid = NULL, owner_run = NULL, owner_start = NULL, seen_at = NULL";

OpenClaim openClaimOf(const StoredRecord &record)
{
    OpenClaim claim;
    claim.sha256 = record.sha256;
    claim.claimId = record.claimId;
    claim.claimedAt = record.claimedAt;
    claim.host = record.ownerHost;
    claim.pid = record.ownerPid;
    claim.runId = record.ownerRun;
    claim.processStart = record.ownerStart;
    claim.seenAt = record.seenAt;
    return claim;
}

QString ownerText(const StoredRecord &record)
{
    if (record.ownerHost.isEmpty())
        return QStringLiteral("station %1, claimed %2")
            .arg(record.station, timeText(record.claimedAt));
    return QStringLiteral("%1 pid %2 (run %3), claimed %4")
        .arg(record.ownerHost)
        .arg(record.ownerPid)
        .arg(record.ownerRun, timeText(record.claimedAt));
}

QString shortSha(const QString &sha256)
{
    return sha256.left(12) + QChar(0x2026);
}

} // namespace

StoreResult RecordStore::refuseCorrupt(const StoredRecord &record)
{
    rollback();
    const QString text = integrityError(record);
    // The refusal stays on record even though the claim is rolled back.
    EventDetails details;
    details.error = text;
    QString error;
    if (begin(&error)) {
        const QString state = recordStateName(record.state);
        if (addEvent(QStringLiteral("corrupt"), record.sha256, state, state, details, nullptr,
                     &error))
            commit(&error);
        else
            rollback();
    }
    return failed<StoreResult>(StoreFailure::Corrupt, text);
}

// Claims a record that the open transaction has locked; the caller commits.
bool RecordStore::claimRow(const StoredRecord &record, const EventDetails &details,
                           ClaimResult *result, QString *error)
{
    qint64 id = 0;
    if (!addEvent(QStringLiteral("claim"), record.sha256, recordStateName(record.state),
                  QStringLiteral("claimed"), details, &id, error))
        return false;
    const QString now = nowText();
    QSqlQuery query =
        statement(QStringLiteral("UPDATE records SET state = 'claimed', unit = ?, station = ?, "
                                 "claim_id = ?, claimed_at = ?, changed_at = ?, owner_host = ?, "
                                 "owner_pid = ?, owner_run = ?, owner_start = ?, seen_at = ? "
                                 "WHERE sha256 = ?"));
    const QVariant values[] = {nullableText(details.unit),
                               nullableText(actor.station),
                               id,
                               now,
                               now,
                               nullableText(actor.host),
                               actor.pid,
                               nullableText(actor.runId),
                               actor.processStart,
                               now,
                               record.sha256};
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec()) {
        *error = databaseError(query);
        return false;
    }
    result->claimId = id;
    result->record = record;
    result->previousState = record.state;
    result->record.state = RecordState::Claimed;
    result->record.unit = details.unit;
    result->record.station = actor.station;
    result->record.claimId = id;
    result->record.claimedAt = parseTime(now);
    result->record.ownerHost = actor.host;
    result->record.ownerPid = actor.pid;
    result->record.ownerRun = actor.runId;
    result->record.ownerStart = actor.processStart;
    result->record.seenAt = result->record.claimedAt;
    return true;
}

// Claims a record that the open transaction has locked, and commits.
ClaimResult RecordStore::claimLocked(const StoredRecord &record, const EventDetails &details)
{
    if (!integrityError(record).isEmpty()) {
        const StoreResult refused = refuseCorrupt(record);
        return failed<ClaimResult>(refused.failure, refused.error);
    }
    QString error;
    ClaimResult result;
    if (!claimRow(record, details, &result, &error)) {
        rollback();
        return failed<ClaimResult>(StoreFailure::Database, error);
    }
    if (!commit(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    return result;
}

ClaimResult RecordStore::claimNext(const QString &family, const QString &product,
                                   const EventDetails &details)
{
    if (postgresql())
        return claimNextPostgresql(family, product, details);
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return failed<ClaimResult>(same.failure, same.error);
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
    query =
        statement(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, import_seq, sha256 LIMIT 1%3")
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

// PostgreSQL: the identity check with the unit's lock, then one statement
// that checks the unit, takes the next record, records the claim and marks
// the record, returning it.
ClaimResult RecordStore::claimNextPostgresql(const QString &family, const QString &product,
                                             const EventDetails &details)
{
    if (!isOpen())
        return failed<ClaimResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QString error;
    if (!begin(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<ClaimResult>(failure, text);
    };
    // Two stations claiming for one unit at once wait for each other here;
    // a claim without a unit locks nothing (the lock of NULL is NULL).
    QSqlQuery query = statement(QStringLiteral(
        "SELECT store_id, pg_advisory_xact_lock(hashtext(?::text)) FROM store_info"));
    query.bindValue(0, nullableText(details.unit));
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    const QString now = query.next() ? query.value(0).toString() : QString();
    if (now != identity)
        return abort(StoreFailure::Database,
                     QStringLiteral("the record store changed under this run: its store id is "
                                    "%1, not %2")
                         .arg(now.isEmpty() ? QStringLiteral("gone") : now, identity));

    // Other stations' locked rows are skipped, never waited for.
    QSqlQuery claim = statement(
        QStringLiteral(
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
            .arg(product.isEmpty() ? QString() : QStringLiteral(" AND product = ?::text"),
                 QLatin1String(recordColumns)));
    const QString at = nowText();
    QVariantList values = {nullableText(details.unit), family};
    if (!product.isEmpty())
        values << product;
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
    for (int i = 0; i < values.size(); ++i)
        claim.bindValue(i, values.at(i));
    if (!claim.exec() || !claim.next())
        return abort(StoreFailure::Database, databaseError(claim));
    constexpr int takenColumn = 17; // after recordColumns
    if (!claim.value(takenColumn).isNull())
        return abort(StoreFailure::Refused,
                     QStringLiteral("unit %1 already has record %2 (%3)")
                         .arg(details.unit, claim.value(takenColumn).toString(),
                              claim.value(takenColumn + 1).toString()));
    if (claim.value(0).isNull())
        return abort(StoreFailure::NoneLeft,
                     QStringLiteral("no record left for %1")
                         .arg(product.isEmpty() ? family : family + QStringLiteral(" ") + product));
    ClaimResult result;
    result.record = recordFrom(claim);
    result.claimId = result.record.claimId;
    result.previousState = RecordState::Available;
    if (!integrityError(result.record).isEmpty()) {
        StoredRecord before = result.record;
        before.state = RecordState::Available;
        const StoreResult refused = refuseCorrupt(before);
        return failed<ClaimResult>(refused.failure, refused.error);
    }
    if (!commit(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    return result;
}

ClaimResult RecordStore::claimRecord(const QByteArray &bytes, const QString &fileName,
                                     const EventDetails &details, bool force)
{
    const auto what = validateRecord(bytes);
    if (!what.reason.isEmpty())
        return failed<ClaimResult>(StoreFailure::Refused,
                                   QStringLiteral("%1: %2").arg(fileName, what.reason));
    const QString sha256 = recordSha256(bytes);
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return failed<ClaimResult>(same.failure, same.error);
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
    QSqlQuery query = statement(QStringLiteral(
        "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, imported_at, "
        "state, changed_at, import_seq) VALUES (?, ?, ?, ?, ?, '', ?, 'available', ?, "
        "(SELECT COALESCE(MAX(import_seq), 0) + 1 FROM records)) ON CONFLICT (sha256) DO NOTHING"));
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

    query = statement(QStringLiteral("SELECT %1 FROM records WHERE sha256 = ?%2")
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

StoreResult RecordStore::goneClaim(qint64 claimId, const QString &resultTo,
                                   const EventDetails &details)
{
    QSqlQuery query =
        statement(QStringLiteral("SELECT sha256 FROM events WHERE id = ? AND kind = 'claim'"));
    query.bindValue(0, claimId);
    if (!query.exec())
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    if (!query.next())
        return failed<StoreResult>(StoreFailure::NotFound,
                                   QStringLiteral("no claim %1 in the store").arg(claimId));
    const QString sha256 = query.value(0).toString();
    query.finish();
    query = statement(
        QStringLiteral("SELECT COUNT(*) FROM events WHERE claim_id = ? AND kind = 'result'"));
    query.bindValue(0, claimId);
    if (!query.exec() || !query.next())
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    if (query.value(0).toInt() > 0)
        return failed<StoreResult>(StoreFailure::NotFound,
                                   QStringLiteral("claim %1 was finished already").arg(claimId));
    query.finish();
    const QString text = QStringLiteral(
        "the claim was released while this unit was written: the record may be in two units");
    if (resultTo.isEmpty())
        return failed<StoreResult>(StoreFailure::Released, text);
    // What the write did stays on record beside the release.
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    const RecordLookup now = findRecord(sha256);
    EventDetails late = details;
    if (late.error.isEmpty())
        late.error = text;
    if (!now.ok() || !addEvent(QStringLiteral("late-result"), sha256,
                               now.found ? recordStateName(now.record.state) : QString(), resultTo,
                               late, nullptr, &error, claimId)) {
        rollback();
        return failed<StoreResult>(StoreFailure::Database, now.ok() ? error : now.error);
    }
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return failed<StoreResult>(StoreFailure::Released, text);
}

// Begins a transaction and locks the record of an open claim; on failure
// (the transaction rolled back) why, and goneClaim()'s answer when the claim
// is not open.
StoreResult RecordStore::lockOpenClaim(qint64 claimId, const QString &resultTo,
                                       const EventDetails &details, StoredRecord *record)
{
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return same;
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    QSqlQuery query = statement(
        QStringLiteral("SELECT %1 FROM records WHERE claim_id = ? AND state = 'claimed'%2")
            .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, claimId);
    if (!query.exec()) {
        error = databaseError(query);
        rollback();
        return failed<StoreResult>(StoreFailure::Database, error);
    }
    if (!query.next()) {
        query.finish();
        rollback();
        return goneClaim(claimId, resultTo, details);
    }
    *record = recordFrom(query);
    query.finish();
    return StoreResult();
}

StoreResult RecordStore::finishClaim(qint64 claimId, ClaimEnd end, const EventDetails &details)
{
    const RecordState to = end == ClaimEnd::Installed   ? RecordState::Installed
                           : end == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                        : RecordState::Available;
    StoredRecord record;
    const StoreResult open = lockOpenClaim(claimId, recordStateName(to), details, &record);
    if (!open.ok())
        return open;
    QString error;
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<StoreResult>(failure, text);
    };
    QSqlQuery query(database());

    if (!addEvent(QStringLiteral("result"), record.sha256, QStringLiteral("claimed"),
                  recordStateName(to), details, nullptr, &error, claimId))
        return abort(StoreFailure::Database, error);
    // A record back in the pool belongs to no unit; an uncertain one keeps the
    // unit it may be in.
    const bool keepsUnit = to != RecordState::Available;
    const QString unit = !keepsUnit               ? QString()
                         : details.unit.isEmpty() ? record.unit
                                                  : details.unit;
    query = statement(QStringLiteral("UPDATE records SET state = ?, unit = ?, station = ?, "
                                     "claim_id = NULL, claimed_at = NULL, changed_at = ?, %1 "
                                     "WHERE sha256 = ?")
                          .arg(QLatin1String(clearOwner)));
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

Reservation RecordStore::reserveRecords(const QString &family, const QString &product, int count,
                                        const EventDetails &details, const QStringList &except)
{
    if (count <= 0)
        return Reservation();
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return failed<Reservation>(same.failure, same.error);
    QString error;
    if (!begin(&error))
        return failed<Reservation>(StoreFailure::Database, error);
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<Reservation>(failure, text);
    };
    QSqlQuery query(database());
    // Rows another reservation holds are skipped: it takes them, not this one.
    QString narrow = product.isEmpty() ? QString() : QStringLiteral(" AND product = ?");
    if (!except.isEmpty()) {
        QStringList marks;
        for (int i = 0; i < except.size(); ++i)
            marks << QStringLiteral("?");
        narrow += QStringLiteral(" AND sha256 NOT IN (%1)").arg(marks.join(QStringLiteral(", ")));
    }
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, import_seq, sha256 LIMIT ?%3")
                      .arg(QLatin1String(recordColumns), narrow, forUpdate(true)));
    int bound = 0;
    query.bindValue(bound++, family);
    if (!product.isEmpty())
        query.bindValue(bound++, product);
    for (const QString &sha : except)
        query.bindValue(bound++, sha.toLower());
    query.bindValue(bound, count);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    QVector<StoredRecord> records;
    while (query.next())
        records << recordFrom(query);
    query.finish();
    if (records.size() < count)
        return abort(StoreFailure::NoneLeft,
                     QStringLiteral("the store has %1 available %2 record(s) for %3 row(s) that "
                                    "need one")
                         .arg(records.size())
                         .arg(product.isEmpty() ? family : product)
                         .arg(count));
    for (const auto &record : records) {
        if (!integrityError(record).isEmpty()) {
            const StoreResult refused = refuseCorrupt(record);
            return failed<Reservation>(refused.failure, refused.error);
        }
    }
    EventDetails unitless = details;
    unitless.unit.clear();
    Reservation result;
    for (const auto &record : records) {
        ClaimResult claim;
        if (!claimRow(record, unitless, &claim, &error))
            return abort(StoreFailure::Database, error);
        result.claims << claim;
    }
    if (!commit(&error))
        return failed<Reservation>(StoreFailure::Database, error);
    return result;
}

StoreResult RecordStore::assignClaim(qint64 claimId, const EventDetails &details)
{
    StoredRecord record;
    const StoreResult open = lockOpenClaim(claimId, QString(), details, &record);
    if (!open.ok())
        return open;
    QString error;
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<StoreResult>(failure, text);
    };
    QSqlQuery query(database());
    const StoreResult unitFree = checkUnitFree(details.unit, record.sha256);
    if (!unitFree.ok())
        return abort(unitFree.failure, unitFree.error);
    if (!addEvent(QStringLiteral("assign"), record.sha256, QStringLiteral("claimed"),
                  QStringLiteral("claimed"), details, nullptr, &error, claimId))
        return abort(StoreFailure::Database, error);
    const QString now = nowText();
    query = statement(QStringLiteral(
        "UPDATE records SET unit = ?, seen_at = ?, changed_at = ? WHERE sha256 = ?"));
    const QVariant values[] = {nullableText(details.unit), now, now, record.sha256};
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        return abort(StoreFailure::Database, databaseError(query));
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return StoreResult();
}

StoreResult RecordStore::touchClaim(qint64 claimId)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QSqlQuery query = statement(
        QStringLiteral("UPDATE records SET seen_at = ? WHERE claim_id = ? AND state = 'claimed'"));
    query.bindValue(0, nowText());
    query.bindValue(1, claimId);
    if (!query.exec())
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    if (query.numRowsAffected() > 0)
        return StoreResult();
    query.finish();
    return goneClaim(claimId, QString(), EventDetails());
}

// Begins a transaction and locks one record; on failure (the transaction
// rolled back) why.
StoreResult RecordStore::lockRecord(const QString &sha256, StoredRecord *record)
{
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    QSqlQuery query = statement(QStringLiteral("SELECT %1 FROM records WHERE sha256 = ?%2")
                                    .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, sha256.toLower());
    const bool ran = query.exec();
    if (!ran || !query.next()) {
        error =
            ran ? QStringLiteral("no record %1 in the store").arg(sha256) : databaseError(query);
        rollback();
        return failed<StoreResult>(ran ? StoreFailure::NotFound : StoreFailure::Database, error);
    }
    *record = recordFrom(query);
    query.finish();
    return StoreResult();
}

StoreResult RecordStore::move(const QString &sha256, RecordState to, const QString &kind,
                              const EventDetails &details, LeaseRule lease, bool force)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    StoredRecord record;
    const StoreResult locked = lockRecord(sha256, &record);
    if (!locked.ok())
        return locked;
    QString error;
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<StoreResult>(failure, text);
    };
    QSqlQuery query(database());
    if (!isAllowedMove(record.state, to))
        return abort(StoreFailure::Refused,
                     QStringLiteral("record %1 is %2: it cannot become %3")
                         .arg(record.sha256, recordStateName(record.state), recordStateName(to)));
    EventDetails event = details;
    if (record.state == RecordState::Claimed && lease != LeaseRule::Ignore) {
        const ClaimLiveness liveness = claimLiveness(openClaimOf(record));
        const bool own = !record.ownerRun.isEmpty() && record.ownerRun == actor.runId;
        QString note;
        if (liveness.live && lease == LeaseRule::RefuseLive) {
            if (!force)
                return abort(StoreFailure::Refused,
                             QStringLiteral("record %1 is being written by %2; --force releases "
                                            "it anyway")
                                 .arg(shortSha(record.sha256), ownerText(record)));
            note = QStringLiteral("forced: the live claim of %1").arg(ownerText(record));
        } else if (liveness.live && !own) {
            return abort(StoreFailure::Refused,
                         QStringLiteral("record %1 is being written by %2")
                             .arg(shortSha(record.sha256), ownerText(record)));
        } else if (!liveness.live) {
            note = QStringLiteral("took over the stale claim of %1 (%2)")
                       .arg(ownerText(record), liveness.reason);
        }
        if (!note.isEmpty())
            event.reason =
                event.reason.isEmpty() ? note : event.reason + QStringLiteral("; ") + note;
    }
    if (!addEvent(kind, record.sha256, recordStateName(record.state), recordStateName(to), event,
                  nullptr, &error, record.claimId))
        return abort(StoreFailure::Database, error);
    const bool toPool = to == RecordState::Available;
    const QString unit = toPool ? QString() : details.unit.isEmpty() ? record.unit : details.unit;
    const QString station = toPool                         ? QString()
                            : to == RecordState::Installed ? actor.station
                                                           : record.station;
    query = statement(QStringLiteral("UPDATE records SET state = ?, unit = ?, station = ?, "
                                     "claim_id = NULL, claimed_at = NULL, changed_at = ?, %1 "
                                     "WHERE sha256 = ?")
                          .arg(QLatin1String(clearOwner)));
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
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return same;
    return move(sha256, RecordState::Installed, QStringLiteral("found-installed"), details,
                LeaseRule::RefuseOtherRun, false);
}

StoreResult RecordStore::release(const QString &sha256, const QString &reason, bool retire,
                                 const EventDetails &details, bool force)
{
    EventDetails event = details;
    event.reason = reason;
    if (!retire) {
        // An installed record is in a unit: back to the pool only once a
        // clear of that unit was recorded.
        const RecordLookup found = findRecord(sha256);
        if (!found.ok())
            return found;
        if (found.found && found.record.state == RecordState::Installed) {
            bool cleared = false;
            const StoreResult asked = clearedSinceInstalled(found.record.sha256, &cleared);
            if (!asked.ok())
                return asked;
            if (!cleared)
                return failed<StoreResult>(
                    StoreFailure::Refused,
                    QStringLiteral("record %1 is installed%2: it goes back to the pool only "
                                   "after a clear of its unit with the store named")
                        .arg(found.record.sha256,
                             found.record.unit.isEmpty()
                                 ? QString()
                                 : QStringLiteral(" in unit %1").arg(found.record.unit)));
        }
    }
    return move(sha256, retire ? RecordState::Retired : RecordState::Available,
                QStringLiteral("release"), event, LeaseRule::RefuseLive, force);
}

StoreResult RecordStore::noteEvent(const QString &kind, const QString &sha256,
                                   const EventDetails &details)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    if (!addEvent(kind, sha256, QString(), QString(), details, nullptr, &error)) {
        rollback();
        return failed<StoreResult>(StoreFailure::Database, error);
    }
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return StoreResult();
}
