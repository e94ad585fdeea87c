/*
 * Runs one EEPROM restore as a sequence of steps sharing a Restore object: fixture check, family
 * probe, then, with a store, the claim on the backup's record before anything is written. After
 * that come the write and its judgement, and last the claim's end and the restore event. A failing
 * step fills the shared result through end() and returns false, and run() hands that result back
 * at once. claimId, set only by a successful claim, tells finishInStore whether a claim must be
 * ended.
 */
#include "restorejob.h"

#include "devicelink.h"
#include "eepromrecord.h"
#include "identify.h"
#include "recordstore.h"
#include "recordvalidation.h"
#include "restorecheck.h"
#include "unitjob.h"

namespace Production
{

namespace
{

// One restore: what the steps share.
class Restore
{
public:
    Restore(DeviceLink &link, RecordStore *store, const QByteArray &backup, const QString &source,
            const EepromJobRequest &request)
        : link(link), store(store), backup(backup), source(source), req(request)
    {
    }
    EepromJobResult run();

private:
    // Returns the member result so a step can end the job and hand back the result in one
    // statement.
    EepromJobResult &end(UnitEnd how, const QString &error)
    {
        res.end = how;
        res.error = error;
        return res;
    }
    QString stopText() const { return Production::stopText(req); }
    EventDetails details() const
    {
        EventDetails d;
        d.unit = req.unit;
        d.address = link.target().ipText;
        d.port = link.target().port;
        return d;
    }
    bool probe();
    bool claimFirst();
    QString finishInStore();

    DeviceLink &link;
    RecordStore *store;
    // Held by reference: backup, source and request must outlive the Restore, which runRestoreJob
    // keeps by running it within one expression.
    const QByteArray &backup;
    const QString &source;
    const EepromJobRequest &req;
    EepromJobResult res;
    qint64 claimId = 0;
};

// The device's family; false (the job ended) when it did not answer.
bool Restore::probe()
{
    link.setPhase(Phase::Read);
    bool commError = true;
    res.deviceIsXg = probeDeviceType(link, false, commError);
    res.deviceKnown = !commError;
    // The stop is checked before the communication error, so an interrupted probe ends as
    // Interrupted even when no reply came.
    if (link.interrupted()) {
        end(UnitEnd::Interrupted, stopText());
        return false;
    }
    if (commError) {
        end(UnitEnd::Unreachable, silenceText(link.portUnreachable(), req.replyWaitMs));
        return false;
    }
    const QString problem = backupFamilyProblem(backup, res.deviceIsXg);
    // With force, a backup of the wrong family goes on and its problem text is dropped.
    if (!problem.isEmpty() && !req.force) {
        end(UnitEnd::WrongFamily, problem);
        return false;
    }
    return true;
}

// The store's claim on the record the backup holds, before anything is
// written; false (the job ended) when it is refused.
bool Restore::claimFirst()
{
    const QByteArray places = installedRecord(res.deviceIsXg, backup);
    // Places that do not validate as a record need no claim; the restore goes on unclaimed.
    if (!validateRecord(places).ok())
        return true;
    const RecordLookup known = store->findRecordBytes(places);
    if (!known.ok()) {
        end(UnitEnd::StoreFailed, known.error);
        return false;
    }
    RestoreFacts facts;
    facts.storeRecord = known.found;
    if (known.found) {
        facts.state = known.record.state;
        facts.boundHere = !req.unit.isEmpty() && known.record.unit == req.unit;
        QByteArray now;
        link.setPhase(Phase::Read);
        // The unit's current EEPROM is read only for a record the store knows, to learn whether
        // the unit already holds it.
        if (!readEepromRange(link, now)) {
            end(link.interrupted() ? UnitEnd::Interrupted : UnitEnd::Unreachable,
                link.interrupted()
                    ? stopText()
                    : QStringLiteral("could not read the device's EEPROM: no reply"));
            return false;
        }
        // Both sides are cut at the record places of the probed family before comparing.
        facts.unitHoldsIt = installedRecord(res.deviceIsXg, now) == places;
    }
    const RestoreDecision decision = decideRestore(facts, req.force);
    ClaimResult claim;
    switch (decision.action) {
    case RestoreAction::Write:
        return true;
    case RestoreAction::Refuse:
        end(UnitEnd::StoreRefused, restoreRefusalText(known.record));
        return false;
    case RestoreAction::Claim:
        claim = store->claimRecord(places, source, details(), decision.forced);
        break;
    case RestoreAction::Reinstall:
        claim = store->claimReinstall(known.record.sha256, false, details());
        break;
    }
    // A database failure ends as StoreFailed; any other refusal of the claim ends as StoreRefused.
    if (!claim.ok()) {
        end(claim.failure == StoreFailure::Database ? UnitEnd::StoreFailed : UnitEnd::StoreRefused,
            claim.error);
        return false;
    }
    claimId = claim.claimId;
    res.recordSha256 = claim.record.sha256;
    // Claimed for now; finishInStore replaces this with the state the claim ends in.
    res.recordState = recordStateName(RecordState::Claimed);
    return true;
}

// The claim ended by what the unit shows, and the restore's event; empty
// when the store heard it.
QString Restore::finishInStore()
{
    const OperationResult &r = res.operation;
    if (claimId != 0) {
        EventDetails finish = details();
        finish.exitCode = unitEndExitCode(res.end);
        finish.error = res.error;
        finish.eepromAfter = r.eepromAfter;
        const ClaimEnd how = claimEndFor(r);
        const StoreResult finished = store->finishClaim(claimId, how, finish);
        if (!finished.ok())
            return finished.error;
        // The claim's end maps to the record's new state: Installed, Uncertain, otherwise
        // Available.
        res.recordState = recordStateName(how == ClaimEnd::Installed   ? RecordState::Installed
                                          : how == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                                       : RecordState::Available);
    }
    // Without a write sent, nothing of the backup reached the unit, so no restore event is noted.
    if (!r.eepromWriteSent)
        return QString();
    EventDetails event = details();
    event.eepromAfter = r.eepromAfter;
    return noteRestored(*store, res.deviceIsXg, backup, event, req.force).error;
}

EepromJobResult Restore::run()
{
    const QString held = fixtureHolderProblem(link, req.ownFixture, store);
    if (!held.isEmpty())
        return end(UnitEnd::FixtureHeld, held);
    if (!probe())
        return res;
    // Restoring unit A's backup into unit B would give B A's record.
    if (store && !claimFirst())
        return res;
    // planned hears the family only after the claim was granted, once the write is sure to be
    // tried.
    if (req.planned)
        req.planned(res.deviceIsXg);
    link.requireFamilyBeforeEnable(res.deviceIsXg);
    judgeOperation(link, restoreEeprom(link, backup, source), req, &res);
    if (store)
        notRecordedIf(finishInStore(), &res);
    return res;
}

} // namespace

EepromJobResult runRestoreJob(DeviceLink &link, RecordStore *store, const QByteArray &backup,
                              const QString &source, const EepromJobRequest &request)
{
    return Restore(link, store, backup, source, request).run();
}

} // namespace Production
