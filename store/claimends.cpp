// How claims end: a result, a sign of life of the writer, and a claim that
// is gone by the time its writer reports.

#include "recordstore.h"

#include "storesql.h"
#include "storetransaction.h"

#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

// Explains a claim that is no longer open: no such claim and an already finished one are NotFound;
// any other is taken as released by someone else, and with resultTo a late-result event records
// what the write did before Released is answered.
StoreResult RecordStore::goneClaim(qint64 claimId, const QString &resultTo,
                                   const EventDetails &details)
{
    QSqlQuery query =
        statement(QStringLiteral("SELECT sha256 FROM events WHERE id = ? AND kind = 'claim'"));
    query.bindValue(0, claimId);
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    if (!query.next())
        return failed<StoreResult>(StoreFailure::NotFound,
                                   QStringLiteral("no claim %1 in the store").arg(claimId));
    const QString sha256 = query.value(0).toString();
    query.finish();
    query = statement(
        QStringLiteral("SELECT COUNT(*) FROM events WHERE claim_id = ? AND kind = 'result'"));
    query.bindValue(0, claimId);
    if (!query.exec() || !query.next())
        return databaseFailure<StoreResult>(query);
    // A result already recorded means the claim's own writer ended it; that is not a release.
    if (query.value(0).toInt() > 0)
        return failed<StoreResult>(StoreFailure::NotFound,
                                   QStringLiteral("claim %1 was finished already").arg(claimId));
    query.finish();
    // Every path past this point answers Released unless writing the late result fails.
    const StoreResult released = failed<StoreResult>(
        StoreFailure::Released,
        QStringLiteral(
            "the claim was released while this unit was written: the record may be in two units"));
    // touchClaim passes no resultTo: a sign of life has no result to record.
    if (resultTo.isEmpty())
        return released;
    // What the write did stays on record beside the release.
    Transaction open = transaction();
    const StoreResult begun = open.begin();
    if (!begun.ok())
        return begun;
    // The late result's from-state is the record's state now, or empty when the record is no
    // longer found.
    const RecordLookup now = findRecord(sha256);
    if (!now.ok())
        return failed<StoreResult>(StoreFailure::Database, now.error);
    EventDetails late = details;
    // The caller's error is kept when given; else the release's own words are recorded.
    if (late.error.isEmpty())
        late.error = released.error;
    const StoreResult event = addEvent(QStringLiteral("late-result"), sha256,
                                       now.found ? recordStateName(now.record.state) : QString(),
                                       resultTo, late, claimId);
    if (!event.ok())
        return event;
    const StoreResult committed = open.commit();
    // A committed late result still answers Released; only a failed commit replaces it.
    return committed.ok() ? released : committed;
}

// Begins the transaction and locks the record of an open claim; on failure
// (the transaction rolled back) why, and goneClaim()'s answer when the claim
// is not open.
RecordLookup RecordStore::lockOpenClaim(Transaction &open, qint64 claimId, const QString &resultTo,
                                        const EventDetails &details)
{
    const StoreResult begun = beginChecked(open);
    if (!begun.ok())
        return passOn<RecordLookup>(begun);
    QSqlQuery query = statement(
        QStringLiteral("SELECT %1 FROM records WHERE claim_id = ? AND state = 'claimed'%2")
            .arg(QLatin1String(recordColumns), forUpdate(false)));
    query.bindValue(0, claimId);
    if (!query.exec())
        return databaseFailure<RecordLookup>(query);
    // The transaction is rolled back before goneClaim, which opens one of its own to record a late
    // result.
    if (!query.next()) {
        query.finish();
        open.rollback();
        // goneClaim answers a failure on every path, so this lookup is never ok.
        return passOn<RecordLookup>(goneClaim(claimId, resultTo, details));
    }
    RecordLookup result;
    result.found = true;
    result.record = recordFrom(query);
    query.finish();
    return result;
}

// With an attempt, the claim's end and the attempt are tried in one transaction; if only the
// attempt failed, the end is tried again without it, and attemptAdded is true only when both went
// in together.
StoreResult RecordStore::finishClaim(qint64 claimId, ClaimEnd end, const EventDetails &details,
                                     const AttemptEvent *attempt, bool *attemptAdded)
{
    bool attemptFailed = false;
    if (attempt) {
        const StoreResult both = finishOnce(claimId, end, details, attempt, &attemptFailed);
        if (attemptAdded)
            *attemptAdded = both.ok();
        // Any answer not caused by the attempt, success included, is final.
        if (!attemptFailed)
            return both;
    }
    // The claim's end does not wait on its history: the attempt is tried
    // again on its own by the caller.
    return finishOnce(claimId, end, details, nullptr, &attemptFailed);
}

StoreResult RecordStore::finishOnce(qint64 claimId, ClaimEnd end, const EventDetails &details,
                                    const AttemptEvent *attempt, bool *attemptFailed)
{
    // Installed and Uncertain keep their states; every other end puts the record back as
    // available.
    const RecordState to = end == ClaimEnd::Installed   ? RecordState::Installed
                           : end == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                        : RecordState::Available;
    Transaction open = transaction();
    // The target state is passed on so that a claim found gone records it in its late result.
    const RecordLookup claimed = lockOpenClaim(open, claimId, recordStateName(to), details);
    if (!claimed.ok())
        return claimed;
    const StoredRecord &record = claimed.record;
    const StoreResult event =
        addEvent(QStringLiteral("result"), record.sha256, QStringLiteral("claimed"),
                 recordStateName(to), details, claimId);
    if (!event.ok())
        return event;
    // A record back in the pool belongs to no unit; an uncertain one keeps the
    // unit it may be in.
    const bool keepsUnit = to != RecordState::Available;
    // An available record drops its unit; a kept one takes details.unit, or the record's own unit
    // when details name none.
    const QString unit = !keepsUnit               ? QString()
                         : details.unit.isEmpty() ? record.unit
                                                  : details.unit;
    QSqlQuery query = statement(QStringLiteral("UPDATE records SET state = ?, unit = ?, "
                                               "station = ?, claim_id = NULL, claimed_at = NULL, "
                                               "changed_at = ?, %1 WHERE sha256 = ?")
                                    .arg(QLatin1String(clearOwner)));
    // The station, like the unit, is kept only for installed and uncertain records; the claim's id
    // and time are cleared in every case.
    bindValues(query,
               {recordStateName(to), nullableText(unit),
                nullableText(keepsUnit ? record.station : QString()), nowText(), record.sha256});
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    // The attempt is added last, inside the same transaction, so its failure leaves nothing
    // committed and attemptFailed tells finishClaim to try again without it.
    if (attempt) {
        const StoreResult added = addAttempt(*attempt);
        *attemptFailed = !added.ok();
        if (!added.ok())
            return added;
    }
    return open.commit();
}

StoreResult RecordStore::touchClaim(qint64 claimId)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    // A sign of life younger than a heartbeat leaves most of the lease to
    // run: read, not written again (no write, and no sync, before each unit).
    QSqlQuery fresh = statement(QStringLiteral(
        "SELECT 1 FROM records WHERE claim_id = ? AND state = 'claimed' AND seen_at >= ?"));
    fresh.bindValue(0, claimId);
    // A claim seen within the last HeartbeatSeconds counts as fresh.
    fresh.bindValue(1, timeText(QDateTime::currentDateTimeUtc().addSecs(-HeartbeatSeconds)));
    if (!fresh.exec())
        return databaseFailure<StoreResult>(fresh);
    // A fresh claim needs no write: success without touching the store.
    if (fresh.next())
        return StoreResult();
    fresh.finish();
    WriteTurn turn = writeTurn();
    QSqlQuery query = statement(
        QStringLiteral("UPDATE records SET seen_at = ? WHERE claim_id = ? AND state = 'claimed'"));
    query.bindValue(0, nowText());
    query.bindValue(1, claimId);
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    // A row updated means the claim is still open; the write turn's release gives the answer.
    if (query.numRowsAffected() > 0)
        return turn.release();
    query.finish();
    // No row updated: the claim is not open, and goneClaim, given no resultTo, records nothing and
    // answers NotFound or Released.
    return goneClaim(claimId, QString(), EventDetails());
}
