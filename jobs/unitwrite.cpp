/*
 * Writes one record into one unit for a Job and records how the job ended. write() takes a record
 * from the store, usually under a claim, and checks its bytes and family. It reports the plan,
 * keeps the claim renewed through the mayWrite hook and runs writeMpc. It then hands the verdict
 * to finishWrite, which commits the claim's end together with an attempt event, or says why that
 * failed. giveBack returns a claim as failed when nothing was written; a claimId of 0 means no
 * claim is held. writeWithoutStore writes the request's own record and repeats the install
 * decision inside the afterReading hook, against the bytes the write has just read.
 */
#include "unitjobsteps.h"

#include "devicemap.h"
#include "eepromrecord.h"
#include "recordvalidation.h"
#include "writexg.h"

// The write of one unit's job: with a claim (or none in a dry run), or
// without a store; and how its end is recorded.
namespace Production
{

namespace
{

QString stateName(RecordState state)
{
    return recordStateName(state);
}

// Shorter than anyone takes to take a unit out and put another in.
constexpr qint64 ReadStaysFreshMs = 500;

} // namespace

WriteOptions Job::writeOptions() const
{
    WriteOptions options;
    options.forceInit = req.init;
    options.readBefore = true;
    // With a store, an installed record is skipped unless the request forces the write; without a
    // store, the request's own skipInstalled decides.
    options.skipInstalled = store ? !req.force : req.skipInstalled;
    options.verify = req.verify;
    options.recheckFamily = true;
    options.extensionMustCopy = true;
    return options;
}

// When a claim is held, it is first finished as Failed with this end's exit code. The record is
// then reported Available if the store took that finish, and still Claimed if it did not. A
// claimId of 0 goes straight to end().
UnitJobResult &Job::giveBack(qint64 claimId, UnitEnd how, const QString &error)
{
    if (claimId != 0) {
        EventDetails finish = details();
        finish.exitCode = unitEndExitCode(how);
        finish.error = error;
        const StoreResult back = store->finishClaim(claimId, ClaimEnd::Failed, finish);
        res.recordState = stateName(back.ok() ? RecordState::Available : RecordState::Claimed);
    }
    return end(how, error);
}

UnitJobResult &Job::write(const StoredRecord &record, qint64 claimId, bool replaces)
{
    // The source name is "store:" followed by the stored hash, so messages name the record by its
    // sha256.
    const RecordFile file =
        RecordFile::fromBytes(record.bytes, QStringLiteral("store:") + record.sha256);
    const RecordValidation what = validateRecord(record.bytes);
    // The record is used only when it loads, validates and its bytes hash to the sha256 the store
    // holds. Any failure gives the claim back with nothing written.
    if (!file.loaded || !what.ok() || recordSha256(record.bytes) != record.sha256)
        return giveBack(
            claimId, UnitEnd::RecordUnusable,
            nothingWritten(
                QStringLiteral("the store's record %1 is no valid record").arg(record.sha256)));
    const bool recordIsXg = what.family == QLatin1String("xg");
    // res.deviceIsXg comes from the read made before this call; a record of the other family is
    // never written.
    if (recordIsXg != res.deviceIsXg)
        return giveBack(claimId, UnitEnd::WrongFamily,
                        nothingWritten(mismatchText(recordIsXg, res.deviceIsXg)));

    if (req.planned) {
        UnitPlan plan;
        plan.record = record;
        plan.deviceIsXg = res.deviceIsXg;
        // The replaced label is given only when the caller says this write replaces what the unit
        // holds.
        plan.replaces = replaces ? replacedLabel() : QString();
        req.planned(plan);
    }
    // The claim must still be this job's when the operator has said Ok: an
    // answer may take long, and a released record may be in another unit.
    StoreResult lostClaim;
    // Each time the write asks, the claim is renewed. The last touch's result stays in lostClaim,
    // which finishWrite reads to tell a refused write from other cancels.
    if (claimId != 0)
        watch.mayWrite = [&]() {
            lostClaim = store->touchClaim(claimId);
            return lostClaim.ok();
        };
    WriteOptions options = writeOptions();
    // The read the decision was made on, unless the claim waited long enough
    // for the unit to be swapped (a store busy for seconds, an operator who
    // takes the unit out): then the unit is read again and must be the same.
    options.deviceRead = sinceRead.isValid() && sinceRead.elapsed() < ReadStaysFreshMs;
    options.deviceIsXg = res.deviceIsXg;
    options.eeprom = eeprom;
    // Captured by value, so the hook compares with exactly the bytes the decision was made on.
    const QByteArray decidedOn = eeprom;
    const auto beforeWriting = req.beforeWriting;
    options.afterReading = [decidedOn, beforeWriting](const QByteArray &now, QString *error) {
        // Another unit put in between the read and the write is not written
        // (where the write reads the unit again rather than taking this read).
        if (now != decidedOn) {
            *error = QStringLiteral("the unit changed between the read and the write; nothing "
                                    "was written");
            return Outcome::Mismatch;
        }
        // After the same-unit check, the request's own hook decides; without one the write goes
        // on.
        return beforeWriting ? beforeWriting(now, error) : Outcome::Done;
    };
    XgWorkingState xg;
    res.operation = writeMpc(link, file, xg, options);
    // When the operation reports no before-image, the read made before this call is kept as it.
    if (res.operation.eepromBefore.isEmpty())
        res.operation.eepromBefore = eeprom;
    res.skipped = res.operation.skipped;

    UnitVerdict verdict = operationVerdict(res.operation, req.replyWaitMs, stoppedByName());
    // A dry run never finishes the claim here. A cancel after the operator was asked is the
    // expected DryRun end; anything else ends with the verdict.
    if (req.dryRun) {
        if (res.operation.outcome == Outcome::Cancelled && watch.asked)
            return end(UnitEnd::DryRun);
        return end(verdict.end, verdict.error);
    }
    // A successful operation that skipped the write is reported as AlreadyInstalled rather than
    // Written.
    if (verdict.end == UnitEnd::Written && res.skipped)
        verdict.end = UnitEnd::AlreadyInstalled;
    return finishWrite(record, claimId, verdict, lostClaim);
}

// Leaves recordState empty when the lookup fails or the record is not found.
UnitJobResult &Job::recordStateNow(const StoredRecord &record)
{
    res.recordState.clear();
    const RecordLookup now = store->findRecord(record.sha256);
    if (now.ok() && now.found)
        res.recordState = stateName(now.record.state);
    return res;
}

UnitJobResult &Job::finishWrite(const StoredRecord &record, qint64 claimId,
                                const UnitVerdict &verdict, const StoreResult &lostClaim)
{
    // A Cancelled outcome with a failed renewal means mayWrite stopped the write. If the store
    // reports the claim released, there is nothing to give back and only the current state is
    // read. Otherwise the claim is returned as StoreFailed.
    if (!lostClaim.ok() && res.operation.outcome == Outcome::Cancelled) {
        if (lostClaim.failure == StoreFailure::Released) {
            recordStateNow(record);
            return end(UnitEnd::ClaimReleased,
                       nothingWritten(QStringLiteral("the claim was released before the write")));
        }
        return giveBack(
            claimId, UnitEnd::StoreFailed,
            nothingWritten(
                QStringLiteral("the store could not renew the claim (%1)").arg(lostClaim.error)));
    }

    const ClaimEnd claimEnd = claimEndFor(res.operation);
    EventDetails finish = details();
    finish.exitCode = unitEndExitCode(verdict.end);
    finish.error = verdict.error;
    finish.eepromBefore = res.operation.eepromBefore;
    finish.eepromAfter = res.operation.eepromAfter;
    // The attempt of the result this job ends with when the finish commits.
    UnitJobResult ending = res;
    ending.end = verdict.end;
    ending.error = verdict.error;
    const AttemptEvent attempt = attemptOf(link.target(), req, ending, clock.elapsed());
    const StoreResult finished =
        store->finishClaim(claimId, claimEnd, finish, &attempt, &attemptIn);
    if (!finished.ok()) {
        // What the unit holds, for the message: the verdict's error if there is one, otherwise
        // "written and verified" or "written".
        const QString onDevice =
            verdict.error.isEmpty()
                ? (res.operation.verified ? QStringLiteral("written and verified")
                                          : QStringLiteral("written"))
                : verdict.error;
        // Released while the write ran: the record may now be in two units, so the message says so
        // and gives the unit's state.
        if (finished.failure == StoreFailure::Released) {
            recordStateNow(record);
            return end(UnitEnd::ClaimReleased,
                       QStringLiteral("released while this unit was written: the record may be "
                                      "in two units; on the device: %1")
                           .arg(onDevice));
        }
        // The finish did not commit, so the record is reported as still Claimed.
        res.recordState = stateName(RecordState::Claimed);
        return end(UnitEnd::NotRecorded,
                   QStringLiteral("the store could not record the result (%1); the record stays "
                                  "claimed; on the device: %2")
                       .arg(finished.error, onDevice));
    }
    // Installed and Uncertain keep their own states; any other claim end leaves the record
    // Available.
    const RecordState state = claimEnd == ClaimEnd::Installed   ? RecordState::Installed
                              : claimEnd == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                                : RecordState::Available;
    res.recordState = stateName(state);
    res.record.state = state;
    return end(verdict.end, verdict.error);
}

UnitJobResult &Job::writeWithoutStore()
{
    takeGivenRecord();
    const RecordFile file = RecordFile::fromBytes(req.record, req.recordName);
    if (!file.loaded)
        return end(UnitEnd::RecordUnusable,
                   nothingWritten(
                       QStringLiteral("the record is not %1 bytes").arg(DeviceMap::MpcRecordSize)));

    // Both are set inside the hook by reference and read only after writeMpc returns.
    bool refused = false;
    UnitDecision refusal;
    // The family comes from validation. A record that fails validation has an empty family and is
    // treated as not XG.
    const bool recordIsXg = validateRecord(req.record).family == QLatin1String("xg");
    WriteOptions options = writeOptions();
    options.afterReading = [&](const QByteArray &now, QString *error) {
        // The same decision as before the read, now with the unit's bytes.
        looked.heldBytes = installedRecord(recordIsXg, now);
        UnitFacts &f = looked.facts;
        f.unitRead = true;
        f.holdsRecord = validateRecord(looked.heldBytes).ok();
        f.heldIsGiven = looked.heldBytes == req.record;
        // Refuse makes the hook return Mismatch, so nothing is written. The refusal is reported
        // after writeMpc returns.
        const UnitDecision decision = decide(f, askOf(req, false));
        if (decision.action == UnitAction::Refuse) {
            refused = true;
            refusal = decision;
            *error = QStringLiteral("the device holds another record");
            return Outcome::Mismatch;
        }
        if (req.planned) {
            UnitPlan plan;
            plan.record = res.record;
            plan.deviceIsXg = recordIsXg;
            // Replaces is named only when the unit holds a valid record other than the given one.
            plan.replaces = f.holdsRecord && !f.heldIsGiven ? replacedLabel() : QString();
            req.planned(plan);
        }
        return req.beforeWriting ? req.beforeWriting(now, error) : Outcome::Done;
    };
    XgWorkingState xg;
    res.operation = writeMpc(link, file, xg, options);
    // Without an earlier read, the device facts are taken from what the operation found.
    res.deviceKnown = res.operation.deviceReached;
    res.deviceIsXg = res.operation.deviceIsXg;
    res.stateKnown = res.operation.stateKnown;
    res.needsInit = res.operation.needsInit;
    res.skipped = res.operation.skipped;
    // A refusal made in the hook wins over the operation's verdict.
    if (refused)
        return refuse(refusal);
    UnitVerdict verdict = operationVerdict(res.operation, req.replyWaitMs, stoppedByName());
    if (req.dryRun && res.operation.outcome == Outcome::Cancelled && watch.asked)
        return end(UnitEnd::DryRun);
    if (verdict.end == UnitEnd::Written && res.skipped)
        verdict.end = UnitEnd::AlreadyInstalled;
    return end(verdict.end, verdict.error);
}

} // namespace Production
