// A record's moves an operator or a found unit asks for: found installed,
// released to the pool or retired, and events that change no record.

#include "recordstore.h"

#include "storesql.h"
#include "storetransaction.h"

#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

namespace
{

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

// Without an owner host, the text names the station and the claim time; otherwise it names the
// host, pid, run and claim time.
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
    // Keeps the first 12 characters and adds an ellipsis, for messages only.
    return sha256.left(12) + QChar(0x2026);
}

} // namespace

// Locks one record in the open transaction.
RecordLookup RecordStore::lockRecord(const QString &sha256)
{
    QSqlQuery query = statement(QStringLiteral("SELECT %1 FROM records WHERE sha256 = ?%2")
                                    .arg(QLatin1String(recordColumns), forUpdate(false)));
    // The sha256 is matched in lower case, so capitals in the input still find the record. On
    // SQLite, forUpdate adds no lock clause.
    query.bindValue(0, sha256.toLower());
    if (!query.exec())
        return databaseFailure<RecordLookup>(query);
    if (!query.next())
        return failed<RecordLookup>(StoreFailure::NotFound,
                                    QStringLiteral("no record %1 in the store").arg(sha256));
    RecordLookup result;
    result.found = true;
    result.record = recordFrom(query);
    query.finish();
    return result;
}

StoreValue<QString> RecordStore::leaseNote(const StoredRecord &record, LeaseRule lease,
                                           bool force) const
{
    StoreValue<QString> note;
    // Only a claimed record under a rule other than Ignore is checked; every other record gets an
    // empty note and no refusal.
    if (record.state != RecordState::Claimed || lease == LeaseRule::Ignore)
        return note;
    const ClaimLiveness liveness = claimLiveness(openClaimOf(record));
    // A claim counts as the caller's own only when it has a run id and that id equals the actor's.
    const bool own = !record.ownerRun.isEmpty() && record.ownerRun == actor.runId;
    // Under RefuseLive, force releases a live claim and leaves a note, even when the claim is the
    // caller's own. Under any other rule, a live claim of another run is refused and force does
    // not help, while the caller's own live claim passes without a note. A stale claim is always
    // taken over, with the liveness reason in the note.
    if (liveness.live && lease == LeaseRule::RefuseLive) {
        if (!force)
            return failed<StoreValue<QString>>(
                StoreFailure::Refused,
                QStringLiteral("record %1 is being written by %2; --force releases it anyway")
                    .arg(shortSha(record.sha256), ownerText(record)));
        note.value = QStringLiteral("forced: the live claim of %1").arg(ownerText(record));
    } else if (liveness.live && !own) {
        return failed<StoreValue<QString>>(StoreFailure::Refused,
                                           QStringLiteral("record %1 is being written by %2")
                                               .arg(shortSha(record.sha256), ownerText(record)));
    } else if (!liveness.live) {
        note.value = QStringLiteral("took over the stale claim of %1 (%2)")
                         .arg(ownerText(record), liveness.reason);
    }
    return note;
}

StoreResult RecordStore::move(const QString &sha256, RecordState to, const QString &kind,
                              const EventDetails &details, LeaseRule lease, bool force)
{
    Transaction open = transaction();
    // No identity check runs here, so a caller that needs one runs it first, as markInstalled
    // does.
    const StoreResult begun = beginOpen(open);
    if (!begun.ok())
        return begun;
    const RecordLookup locked = lockRecord(sha256);
    if (!locked.ok())
        return locked;
    const StoredRecord &record = locked.record;
    if (!isAllowedMove(record.state, to))
        return failed<StoreResult>(
            StoreFailure::Refused,
            QStringLiteral("record %1 is %2: it cannot become %3")
                .arg(record.sha256, recordStateName(record.state), recordStateName(to)));
    const StoreValue<QString> note = leaseNote(record, lease, force);
    if (!note.ok())
        return note;
    EventDetails event = details;
    if (!note.value.isEmpty())
        event.reason =
            event.reason.isEmpty() ? note.value : event.reason + QStringLiteral("; ") + note.value;
    const StoreResult added = addEvent(kind, record.sha256, recordStateName(record.state),
                                       recordStateName(to), event, record.claimId);
    if (!added.ok())
        return added;
    const bool toPool = to == RecordState::Available;
    // Back in the pool, a record loses its unit and station. Otherwise the unit named in details
    // replaces the record's unit, and an installed record takes the actor's station while other
    // states keep theirs.
    const QString unit = toPool ? QString() : details.unit.isEmpty() ? record.unit : details.unit;
    const QString station = toPool                         ? QString()
                            : to == RecordState::Installed ? actor.station
                                                           : record.station;
    // Every move ends any claim: the claim fields and the owner fields are cleared.
    QSqlQuery query = statement(QStringLiteral("UPDATE records SET state = ?, unit = ?, "
                                               "station = ?, claim_id = NULL, claimed_at = NULL, "
                                               "changed_at = ?, %1 WHERE sha256 = ?")
                                    .arg(QLatin1String(clearOwner)));
    bindValues(query, {recordStateName(to), nullableText(unit), nullableText(station), nowText(),
                       record.sha256});
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    return open.commit();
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
    // Retiring skips the check below; so does a record that is missing, whose NotFound then comes
    // from move.
    if (!retire) {
        // An installed record is in a unit: back to the pool only once a
        // clear of that unit was recorded.
        const RecordLookup found = findRecord(sha256);
        if (!found.ok())
            return found;
        if (found.found && found.record.state == RecordState::Installed) {
            const StoreValue<bool> cleared = clearedSinceInstalled(found.record.sha256);
            if (!cleared.ok())
                return cleared;
            if (!cleared.value)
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
    // A live claim is refused here unless force is set.
    return move(sha256, retire ? RecordState::Retired : RecordState::Available,
                QStringLiteral("release"), event, LeaseRule::RefuseLive, force);
}

StoreResult RecordStore::noteEvent(const QString &kind, const QString &sha256,
                                   const EventDetails &details)
{
    Transaction open = transaction();
    const StoreResult begun = beginOpen(open);
    if (!begun.ok())
        return begun;
    // The event leaves both states empty and neither locks nor changes any record.
    const StoreResult added = addEvent(kind, sha256, QString(), QString(), details);
    if (!added.ok())
        return added;
    return open.commit();
}
