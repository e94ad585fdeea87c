/*
 * Runs one unit's job. Job::run checks the fixture, gathers store facts, reads the unit when
 * decide() asks for it, then perform() carries out the single action decided. The endings in this
 * file go through end() or endFromStore(). Claiming paths take a claim in the store before handing
 * the record to write(); dry runs take the same paths with claim id 0. runUnitJob wraps the job
 * and records one attempt event unless the job already did, turning a pass whose attempt cannot be
 * stored into NotRecorded.
 */
#include "unitjob.h"

#include "eepromjob.h"
#include "eepromrecord.h"
#include "identify.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "recordvalidation.h"
#include "unitjobsteps.h"

namespace Production
{

QString nothingWritten(const QString &text)
{
    return text + QStringLiteral("; nothing was written");
}

// The product's records may all be of the other family: then the pool is not
// empty, and the text says which family the unit asked for.
QString noneLeftText(const QString &family, const QString &product)
{
    if (product.isEmpty())
        return QStringLiteral("no record left of %1 in the store").arg(family);
    return QStringLiteral("no record left of %1 in the store for a %2 unit").arg(product, family);
}

namespace
{

QString stateName(RecordState state)
{
    return recordStateName(state);
}

QString heldLabel(const QByteArray &held)
{
    const RecordValidation what = validateRecord(held);
    return recordLabel(what.product, recordSha256(held));
}

} // namespace

// The unit's history: one attempt event per job, for the result it ends with.
AttemptEvent attemptOf(const Target &target, const UnitRequest &request,
                       const UnitJobResult &result, qint64 elapsedMs)
{
    AttemptEvent attempt;
    attempt.unit = request.unit;
    attempt.stay = request.stay;
    attempt.sha256 = result.record.sha256;
    // Before a read or claim no result record is set; the given bytes still identify the attempt,
    // and with neither the hash stays empty.
    if (attempt.sha256.isEmpty() && !request.record.isEmpty())
        attempt.sha256 = recordSha256(request.record); // the given record, before any read
    attempt.address = target.ipText;
    attempt.port = target.port;
    attempt.exitCode = result.exitCode();
    attempt.result = result.word();
    attempt.error = result.error;
    // skipped is set by AlreadyInstalled, skip-done and recovery, so all three passing ends
    // without a write carry this reason.
    if (result.passes() && result.skipped)
        attempt.reason = QStringLiteral("already installed");
    attempt.elapsedMs = elapsedMs;
    return attempt;
}

namespace
{

// At the job's one exit, unless the attempt went in with the claim's
// finish. A unit that passed but whose attempt is not recorded is not done.
void recordAttempt(RecordStore &store, const Target &target, const UnitRequest &request,
                   qint64 elapsedMs, UnitJobResult *result)
{
    const AttemptEvent attempt = attemptOf(target, request, *result, elapsedMs);
    const StoreResult recorded = store.recordAttempt(attempt);
    if (recorded.ok())
        return;
    // A failed job keeps its end; the store's error is only appended to its text.
    if (!result->passes()) {
        result->error += QStringLiteral("; the attempt could not be recorded: ") + recorded.error;
        return;
    }
    QString onDevice;
    switch (result->end) {
    case UnitEnd::Written:
        onDevice = result->operation.verified ? QStringLiteral("written and verified")
                                              : QStringLiteral("written");
        break;
    case UnitEnd::AlreadyInstalled:
        onDevice = QStringLiteral("it already held the record; nothing was written");
        break;
    case UnitEnd::Recovered:
        onDevice = QStringLiteral("it held its own record whole; nothing was written");
        break;
    // Only four ends pass (Written, AlreadyInstalled, Recovered, SkippedDone), so the default case
    // is the skip-done one.
    default:
        onDevice = QStringLiteral("not touched (the store shows the unit done)");
        break;
    }
    // A pass whose attempt is not in the store no longer passes. NotRecorded exits 3 and sends the
    // unit to a supervisor, while the text still says what happened on the device.
    result->end = UnitEnd::NotRecorded;
    result->error = QStringLiteral("the store could not record the attempt (%1); on the device: %2")
                        .arg(recorded.error, onDevice);
}

} // namespace

QString Job::stopText() const
{
    const QString by = stoppedByName();
    return by.isEmpty() ? QStringLiteral("interrupted")
                        : QStringLiteral("interrupted by %1").arg(by);
}

UnitJobResult &Job::end(UnitEnd how, const QString &error)
{
    res.end = how;
    res.error = error;
    res.transactions = link.transactions();
    return res;
}

UnitJobResult &Job::endFromStore(const StoreResult &failure, const QString &prefix)
{
    UnitEnd how = UnitEnd::StoreFailed;
    // NoneLeft keeps its own end, and a refused, unknown, corrupt or released record becomes
    // StoreRefused. Every other failure becomes StoreFailed.
    switch (failure.failure) {
    case StoreFailure::NoneLeft:
        how = UnitEnd::NoneLeft;
        break;
    case StoreFailure::Refused:
    case StoreFailure::NotFound:
    case StoreFailure::Corrupt:
    case StoreFailure::Released:
        how = UnitEnd::StoreRefused;
        break;
    default:
        break;
    }
    return end(how, nothingWritten(prefix + failure.error));
}

EventDetails Job::details() const
{
    EventDetails d;
    d.unit = req.unit;
    d.address = link.target().ipText;
    d.port = link.target().port;
    d.ramSettings = res.ramSettings;
    return d;
}

// Identifies the unit and reads its EEPROM and RAM settings; false (with the
// job ended) when a read went unanswered.
bool Job::read()
{
    // The type tag and the EEPROM range, which holds the state: the write
    // takes both from here instead of reading them again.
    EepromReading reading;
    link.setPhase(Phase::Read);
    bool commError = true;
    reading.deviceIsXg = probeDeviceType(link, false, commError);
    reading.reached = !commError;
    // The state is known only when the EEPROM range was read, and needsInit comes from those same
    // bytes.
    if (reading.reached && readEepromRange(link, reading.eeprom)) {
        reading.stateKnown = true;
        reading.needsInit = stateNeedsInit(reading.eeprom);
    }
    if (reading.reached) {
        res.deviceKnown = true;
        res.deviceIsXg = reading.deviceIsXg;
        res.stateKnown = reading.stateKnown;
        res.needsInit = reading.needsInit;
    }
    // RAM settings are read only after a full EEPROM. The empty-ramSettings test below therefore
    // also covers a short EEPROM and an unanswered RAM read.
    if (reading.reached && reading.eeprom.size() == DeviceMap::EepromSize)
        res.ramSettings = readRamSettings(link);
    sinceRead.start();
    // The stop is checked before the silence test, so an interrupted read ends Interrupted even
    // when replies are missing.
    if (link.interrupted()) {
        end(UnitEnd::Interrupted, nothingWritten(stopText()));
        return false;
    }
    if (!reading.reached || reading.eeprom.size() != DeviceMap::EepromSize ||
        res.ramSettings.isEmpty()) {
        end(UnitEnd::Unreachable,
            nothingWritten(silenceText(link.portUnreachable(), req.replyWaitMs)));
        return false;
    }
    // These bytes feed lookAfterRead and the write; eepromBefore keeps them in the result.
    eeprom = reading.eeprom;
    res.operation.eepromBefore = eeprom;
    return true;
}

UnitJobResult Job::run()
{
    // The fixture is checked before any store lookup or device read, so a held fixture means
    // nothing was sent.
    const QString held = fixtureHolderProblem(link, req.ownFixture, store);
    if (!held.isEmpty())
        return end(UnitEnd::FixtureHeld, held);
    const UnitAsk ask = askOf(req, store != nullptr);
    looked.facts.given = givenRecordOf(req);
    if (store) {
        const StoreResult beforeRead = lookBeforeRead(*store, req, &looked);
        if (!beforeRead.ok())
            return endFromStore(beforeRead);
    }
    // Without a store, decide never returns ReadUnit, because decideWithoutStore answers at once.
    // The *store below is therefore only reached when a store exists.
    UnitDecision decision = decide(looked.facts, ask);
    if (decision.action == UnitAction::ReadUnit) {
        if (!read())
            return res;
        // Copied after the read so a later end names the given record. The held record may replace
        // it just below.
        takeGivenRecord();
        const StoreResult afterRead = lookAfterRead(*store, req, res.deviceIsXg, eeprom, &looked);
        if (!afterRead.ok())
            return endFromStore(afterRead);
        // The result names the record the unit holds when it is the one at stake.
        if (looked.held.found && (req.record.isEmpty() || looked.facts.heldIsGiven)) {
            res.record = looked.held.record;
            res.recordState = stateName(looked.held.record.state);
        }
        // lookAfterRead has set unitRead, so this second decision cannot be ReadUnit again.
        decision = decide(looked.facts, ask);
    }
    return perform(decision);
}

void Job::takeGivenRecord()
{
    if (req.record.isEmpty())
        return;
    const RecordValidation what = validateRecord(req.record);
    res.record.bytes = req.record;
    res.record.sha256 = recordSha256(req.record);
    res.record.product = what.product;
    res.record.family = what.family;
}

UnitJobResult &Job::perform(const UnitDecision &decision)
{
    switch (decision.action) {
    case UnitAction::SkipDone:
        return skipDone();
    case UnitAction::AlreadyInstalled:
        res.skipped = true;
        return end(UnitEnd::AlreadyInstalled);
    case UnitAction::Recover:
        return recover();
    case UnitAction::Reinstall:
        return reinstall(decision);
    case UnitAction::ClaimGiven:
        return claimBytesAndWrite(req.record, decision);
    case UnitAction::ClaimHeld:
        return claimBytesAndWrite(looked.heldBytes, decision);
    case UnitAction::ClaimNext:
        return claimNextAndWrite(decision);
    case UnitAction::WriteWithoutStore:
        return writeWithoutStore();
    case UnitAction::Refuse:
        return refuse(decision);
    // run() never leaves ReadUnit for here; reaching it ends the job as an internal fault.
    case UnitAction::ReadUnit:
        break;
    }
    return end(UnitEnd::Internal, QStringLiteral("no decision for the unit"));
}

QString Job::replacedLabel() const
{
    // Empty when the unit holds no valid record. Every refusal that uses this label arises only
    // when the unit holds one.
    return looked.facts.holdsRecord ? heldLabel(looked.heldBytes) : QString();
}

UnitJobResult &Job::refuse(const UnitDecision &decision)
{
    const StoredRecord &held = looked.held.record;
    const QString label = replacedLabel();
    QString text;
    switch (decision.refusal) {
    case Refusal::GivenUnusable:
        // Without a store this refusal comes before any read, so the bytes are copied into the
        // result here.
        takeGivenRecord();
        text = QStringLiteral("the record is of no known product");
        break;
    case Refusal::WrongFamily:
        text = mismatchText(!res.deviceIsXg, res.deviceIsXg);
        break;
    case Refusal::HeldRetired:
        text = QStringLiteral("the unit holds %1, which is retired").arg(label);
        break;
    case Refusal::HeldForOtherUnit: {
        text = QStringLiteral("the unit holds %1, %2 for %3")
                   .arg(label, stateName(held.state), held.unit);
        EventDetails event = details();
        event.exitCode = unitEndExitCode(decision.end);
        event.error = nothingWritten(text);
        // Only this refusal leaves an event on the record's history. store is set here because
        // decide returns HeldForOtherUnit only with a store.
        store->noteEvent(QStringLiteral("refused"), held.sha256, event);
        break;
    }
    case Refusal::HoldsOther:
        // HoldsOther also comes from the run without a store, where held is an empty lookup, so
        // the state is named only with a store.
        text = store ? QStringLiteral("the device holds another record, %1 (%2 in the store)")
                           .arg(label, stateName(held.state))
                     : QStringLiteral("the device holds another record, %1").arg(label);
        break;
    case Refusal::HoldsUnknown:
        text = QStringLiteral("the device holds another record, %1, that the store does not know")
                   .arg(label);
        break;
    case Refusal::HeldInPart:
        text = QStringLiteral("the unit holds %1 (%2) only in part; release it after looking at "
                              "the unit")
                   .arg(label, stateName(held.state));
        break;
    case Refusal::RecordInUse:
        text = inUseText();
        break;
    case Refusal::None:
        break;
    }
    return end(decision.end, nothingWritten(text));
}

QString Job::inUseText()
{
    // Mirrors decide's choice of record: the given one when valid, else the held one. The pool
    // case never yields RecordInUse, because its StoreView is not known.
    const bool given = looked.facts.given == GivenRecord::Valid;
    const StoredRecord &record = given ? looked.given.record : looked.held.record;
    // A dry run never reaches the store's claim, so it sets the state itself and gives the
    // one-unit rule instead of the store's words.
    if (req.dryRun) {
        res.recordState = stateName(record.state);
        return QStringLiteral("the store shows this record %1; a record goes into one unit only")
            .arg(stateName(record.state));
    }
    // The store's own words for a claim it refuses.
    const QString where =
        record.unit.isEmpty() ? QString() : QStringLiteral(" in unit ") + record.unit;
    return QStringLiteral("record %1 is %2%3").arg(record.sha256, stateName(record.state), where);
}

UnitJobResult &Job::skipDone()
{
    // The result shows the serial's installed record; the device was not read.
    res.record = looked.serials.record;
    res.recordState = stateName(RecordState::Installed);
    res.skipped = true;
    return end(UnitEnd::SkippedDone);
}

UnitJobResult &Job::recover()
{
    // A dry run changes nothing in the store either.
    if (req.dryRun)
        return end(UnitEnd::DryRun);
    // Its own record, left by a writer that ended early.
    const StoredRecord &k = looked.held.record;
    EventDetails event = details();
    // A unit not named by serial takes the record's own unit for the event.
    if (event.unit.isEmpty())
        event.unit = k.unit;
    event.eepromBefore = eeprom;
    const StoreResult marked = store->markInstalled(k.sha256, event);
    if (!marked.ok())
        return endFromStore(marked);
    res.skipped = true;
    res.recordState = stateName(RecordState::Installed);
    res.record.state = RecordState::Installed;
    return end(UnitEnd::Recovered);
}

UnitJobResult &Job::reinstall(const UnitDecision &decision)
{
    const StoredRecord &own = looked.serials.record;
    // decide asks a claim for every Reinstall, so claims is false only in a dry run, and write
    // gets claim id 0.
    if (!decision.claims) {
        res.record = own;
        res.recordState = stateName(own.state);
        return write(own, 0, decision.replaces);
    }
    const ClaimResult again =
        store->claimReinstall(own.sha256, looked.heldBytes == own.bytes, details());
    if (!again.ok())
        return endFromStore(again);
    res.claimed = true;
    res.record = again.record;
    res.recordState = stateName(RecordState::Claimed);
    return write(again.record, again.claimId, decision.replaces);
}

UnitJobResult &Job::claimBytesAndWrite(const QByteArray &bytes, const UnitDecision &decision)
{
    if (!decision.claims) {
        // Nothing is claimed: the record a write would take, up to the question.
        const RecordLookup &known = bytes == req.record ? looked.given : looked.held;
        // Only a given record can be unknown to the store (ClaimHeld needs a known held record).
        // It is shown as new, with the bytes takeGivenRecord put in the result.
        const StoredRecord record = known.found ? known.record : res.record;
        res.recordState = known.found ? stateName(known.record.state) : QStringLiteral("new");
        res.record = record;
        return write(record, 0, decision.replaces);
    }
    // req.force lets the store hand over a record it shows in use, matching decide's rule for
    // RecordInUse.
    const ClaimResult claim = store->claimRecord(bytes, req.recordName, details(), req.force);
    if (!claim.ok())
        return endFromStore(claim);
    res.claimed = true;
    res.record = claim.record;
    res.recordState = stateName(RecordState::Claimed);
    return write(claim.record, claim.claimId, decision.replaces);
}

UnitJobResult &Job::claimNextAndWrite(const UnitDecision &decision)
{
    if (!decision.claims) {
        // The dry run only looks up the next available record; nothing is claimed.
        const RecordLookup next = store->nextAvailable(family(), req.product);
        if (!next.ok())
            return endFromStore(next);
        if (!next.found)
            return end(UnitEnd::NoneLeft, nothingWritten(noneLeftText(family(), req.product)));
        res.recordState = stateName(next.record.state);
        res.record = next.record;
        return write(next.record, 0, decision.replaces);
    }
    // A reserved record first; a unit that did not answer when the batch
    // counted its needs claims one as a single write does.
    ClaimResult claim;
    StoredRecord reserved;
    // A missing callback, or one returning 0, falls through to claiming the next record directly.
    const qint64 id = req.reserved ? req.reserved(family(), &reserved) : 0;
    if (id != 0) {
        if (!takeReserved(id, reserved, &claim))
            return res;
    } else {
        claim = store->claimNext(family(), req.product, details());
    }
    if (!claim.ok()) {
        // NoneLeft is worded with the family and product rather than the store's own words.
        if (claim.failure == StoreFailure::NoneLeft)
            return end(UnitEnd::NoneLeft, nothingWritten(noneLeftText(family(), req.product)));
        return endFromStore(claim);
    }
    res.claimed = true;
    res.record = claim.record;
    res.recordState = stateName(RecordState::Claimed);
    return write(claim.record, claim.claimId, decision.replaces);
}

bool Job::takeReserved(qint64 id, const StoredRecord &reserved, ClaimResult *claim)
{
    const EventDetails claimDetails = details();
    // Binds the reserved claim to this unit. On failure the claim is finished as failed, which
    // returns the record to available when the store accepts it.
    const StoreResult assigned = store->assignClaim(id, claimDetails);
    if (!assigned.ok()) {
        EventDetails back = claimDetails;
        back.error = assigned.error;
        const StoreResult returned = store->finishClaim(id, ClaimEnd::Failed, back);
        // The row names the record it was handed and where that is now: a
        // store that took nothing back leaves it claimed.
        res.record = reserved;
        res.recordState = stateName(returned.ok() ? RecordState::Available : RecordState::Claimed);
        endFromStore(assigned);
        return false;
    }
    claim->claimId = id;
    claim->record = reserved;
    claim->record.state = RecordState::Claimed;
    return true;
}

UnitJobResult runUnitJob(QVoAmo &client, const Target &target, Operator &op, RecordStore *store,
                         const UnitRequest &request)
{
    Job job(client, target, op, store, request);
    UnitJobResult result = job.run();
    // A job that recorded its attempt with the claim's finish is not recorded again, and without a
    // store no attempt is kept.
    if (store && !job.attemptRecorded())
        recordAttempt(*store, target, request, job.elapsedMs(), &result);
    return result;
}

} // namespace Production
