#ifndef UNITDECISION_H
#define UNITDECISION_H

#include "recordstate.h"
#include "unitend.h"

// What a unit's job does, decided once from plain facts: the unit job
// gathers the facts (the store's view of the records involved, then what the
// unit holds), asks decide() and performs the one action it returns; the
// batch plan counts its pool records with the same function. Nothing here
// reads a device or a store.
namespace Production
{

// A record as the store shows it, seen from the unit at hand.
struct StoreView {
    bool known = false; // the store holds the record
    RecordState state = RecordState::Available;
    // Bound to a unit other than this one (the record's unit is named and is
    // not this unit's serial, or this unit has no serial to compare with).
    bool otherUnit = false;
    bool inUse() const { return known && state != RecordState::Available; }
};

// Where the record to write comes from.
enum class GivenRecord {
    Pool,     // none given: the next of the pool
    Valid,    // a record of a known product
    Unusable, // bytes that are no record
};

struct UnitFacts {
    // Known before the unit is read.
    GivenRecord given = GivenRecord::Pool;
    StoreView givenInStore; // the given record
    // The record the store shows claimed, installed or uncertain for the
    // unit's serial (known false: none, or no serial).
    StoreView serialsRecord;
    bool serialsRecordIsGiven = false;

    // Known once the unit is read (unitRead); meaningless before.
    bool unitRead = false;
    bool givenFitsUnit = true; // the given record is of the unit's family
    bool holdsRecord = false;  // a valid record stands at the family's places
    bool heldWhole = false;    // ... installed whole (the EEPROM initialized)
    bool heldIsGiven = false;
    bool heldIsSerialsRecord = false;
    StoreView heldInStore;
};

struct UnitAsk {
    bool store = true;     // a record store is used
    bool serial = false;   // the unit is named by a serial
    bool dryRun = false;   // up to the confirmation: nothing claimed, marked or written
    bool force = false;    // a record the store shows in use may be claimed
    bool replace = false;  // another valid record in the unit may be written over
    bool init = false;     // initialize the EEPROM's settings
    bool skipDone = false; // a unit whose serial's record is installed is left untouched
};

enum class UnitAction {
    ReadUnit,          // the decision needs what the unit holds: read it and decide again
    SkipDone,          // the store shows the unit's serial done; the unit is not touched
    AlreadyInstalled,  // the unit holds its record whole; nothing is written
    Recover,           // the unit holds its own claimed or uncertain record whole: mark installed
    Reinstall,         // the serial's own installed record goes back into this unit
    ClaimGiven,        // the given record, claimed for this unit, is written
    ClaimHeld,         // the record the unit holds, available in the store, is written again
    ClaimNext,         // the next record of the pool is written
    WriteWithoutStore, // the given record is written; no store is used
    Refuse,            // nothing is sent beyond the reads
};

// Why a unit is refused; the job words it with the records' names.
enum class Refusal {
    None,
    GivenUnusable,    // the given bytes are no record
    WrongFamily,      // the given record is of the unit's other family
    HeldRetired,      // the unit holds a retired record
    HeldForOtherUnit, // the unit holds a record the store binds to another serial
    HoldsOther,       // the unit holds another record the store knows (see replace)
    HoldsUnknown,     // the unit holds another valid record the store does not know
    HeldInPart,       // the unit holds its claimed or uncertain record only in part
    RecordInUse,      // the record to write is claimed, uncertain, installed or retired
};

struct UnitDecision {
    UnitAction action = UnitAction::Refuse;
    Refusal refusal = Refusal::None;
    UnitEnd end = UnitEnd::Internal; // the refusal's end, or the end of a pass without a write
    bool claims = false;             // the action takes a claim in the store (never in a dry run)
    bool replaces = false;           // the write goes over another valid record the unit holds
};

UnitDecision decide(const UnitFacts &facts, const UnitAsk &ask);

// Whether a unit with these facts takes a record of the pool.
bool takesPoolRecord(const UnitDecision &decision);

} // namespace Production

#endif // UNITDECISION_H
