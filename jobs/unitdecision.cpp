#include "unitdecision.h"

namespace Production
{

namespace
{

UnitDecision refuse(Refusal why, UnitEnd end)
{
    UnitDecision d;
    d.action = UnitAction::Refuse;
    d.refusal = why;
    d.end = end;
    return d;
}

UnitDecision act(UnitAction action, UnitEnd end, const UnitAsk &ask, bool claims = false)
{
    UnitDecision d;
    d.action = action;
    d.end = ask.dryRun ? UnitEnd::DryRun : end;
    d.claims = claims && !ask.dryRun;
    return d;
}

bool serialDone(const UnitFacts &f, const UnitAsk &ask)
{
    return ask.serial && f.serialsRecord.known && f.serialsRecord.state == RecordState::Installed &&
           (f.given == GivenRecord::Pool || f.serialsRecordIsGiven);
}

// Without a store the unit's own bytes are all there is to go by.
UnitDecision decideWithoutStore(const UnitFacts &f, const UnitAsk &ask)
{
    if (f.given != GivenRecord::Valid)
        return refuse(Refusal::GivenUnusable, UnitEnd::RecordUnusable);
    if (f.unitRead && !f.givenFitsUnit)
        return refuse(Refusal::WrongFamily, UnitEnd::WrongFamily);
    if (f.unitRead && f.holdsRecord && !f.heldIsGiven && !ask.replace)
        return refuse(Refusal::HoldsOther, UnitEnd::HoldsOtherRecord);
    // The write reads the unit itself and asks again before it writes.
    return act(UnitAction::WriteWithoutStore, UnitEnd::Written, ask);
}

// What the unit holds, when it holds a record the store knows: refused, a
// pass without a write, or on to the write (claimHeld: its own bytes again).
bool decideOnKnownHeld(const UnitFacts &f, const UnitAsk &ask, UnitDecision *out, bool *claimHeld,
                       bool *replaces)
{
    const StoreView &held = f.heldInStore;
    if (held.state == RecordState::Retired) {
        *out = refuse(Refusal::HeldRetired, UnitEnd::StoreRefused);
        return true;
    }
    if (ask.serial && held.otherUnit && held.state != RecordState::Available) {
        *out = refuse(Refusal::HeldForOtherUnit, UnitEnd::InstalledForOther);
        return true;
    }
    if (f.given == GivenRecord::Valid && !f.heldIsGiven) {
        if (!ask.replace) {
            *out = refuse(Refusal::HoldsOther, UnitEnd::HoldsOtherRecord);
            return true;
        }
        *replaces = true;
        return false;
    }
    if (held.state == RecordState::Installed && f.heldWhole && !ask.init && !ask.force) {
        *out = act(UnitAction::AlreadyInstalled, UnitEnd::AlreadyInstalled, ask);
        // A unit that holds its record passes, dry run or not.
        out->end = UnitEnd::AlreadyInstalled;
        return true;
    }
    if (held.state == RecordState::Claimed || held.state == RecordState::Uncertain) {
        *out = f.heldWhole ? act(UnitAction::Recover, UnitEnd::Recovered, ask)
                           : refuse(Refusal::HeldInPart, UnitEnd::StoreRefused);
        return true;
    }
    // Available, or installed and to be written again: claimed for this unit.
    *claimHeld = f.given == GivenRecord::Pool;
    return false;
}

} // namespace

UnitDecision decide(const UnitFacts &f, const UnitAsk &ask)
{
    if (!ask.store)
        return decideWithoutStore(f, ask);
    // Decided by the unit's serial, not by where it stands: not even read.
    if (ask.skipDone && serialDone(f, ask)) {
        UnitDecision d = act(UnitAction::SkipDone, UnitEnd::SkippedDone, ask);
        d.end = UnitEnd::SkippedDone;
        return d;
    }
    if (!f.unitRead) {
        UnitDecision d;
        d.action = UnitAction::ReadUnit;
        d.end = UnitEnd::NotRun;
        return d;
    }
    if (f.given == GivenRecord::Unusable)
        return refuse(Refusal::GivenUnusable, UnitEnd::RecordUnusable);
    if (f.given == GivenRecord::Valid && !f.givenFitsUnit)
        return refuse(Refusal::WrongFamily, UnitEnd::WrongFamily);

    bool claimHeld = false;
    bool replaces = false;
    if (f.holdsRecord && f.heldInStore.known) {
        UnitDecision d;
        if (decideOnKnownHeld(f, ask, &d, &claimHeld, &replaces))
            return d;
    } else if (f.holdsRecord && !f.heldIsGiven) {
        if (!ask.replace)
            return refuse(Refusal::HoldsUnknown, UnitEnd::HoldsOtherRecord);
        replaces = true;
    }

    UnitDecision d;
    // A serial's own installed record no longer whole in its unit (held in
    // part, or cleared) goes back into that unit, and only into that one.
    if (serialDone(f, ask) && (!claimHeld || f.heldIsSerialsRecord)) {
        d = act(UnitAction::Reinstall, UnitEnd::Written, ask, true);
    } else {
        const StoreView &chosen = f.given == GivenRecord::Valid ? f.givenInStore
                                  : claimHeld                   ? f.heldInStore
                                                                : StoreView();
        // A record in use goes into one unit only, unless forced (an event).
        if (chosen.inUse() && !ask.force)
            return refuse(Refusal::RecordInUse, UnitEnd::StoreRefused);
        const UnitAction action = f.given == GivenRecord::Valid ? UnitAction::ClaimGiven
                                  : claimHeld                   ? UnitAction::ClaimHeld
                                                                : UnitAction::ClaimNext;
        d = act(action, UnitEnd::Written, ask, true);
    }
    d.replaces = replaces;
    return d;
}

bool takesPoolRecord(const UnitDecision &decision)
{
    return decision.action == UnitAction::ClaimNext;
}

} // namespace Production
