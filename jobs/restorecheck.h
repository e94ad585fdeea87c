#ifndef RESTORECHECK_H
#define RESTORECHECK_H

#include <QByteArray>
#include <QString>

#include "recordstore.h"

class DeviceLink;

// When a 128-byte EEPROM backup may go back into a unit: the rules of
// `vorla-mpc restore`, which a --force overrides.
namespace Production
{

// Empty when the backup's record places hold a record of the device's
// family or are blank (all 0xFF); else why it does not belong there.
QString backupFamilyProblem(const QByteArray &backup, bool deviceIsXg);

// What the store shows of the record a backup holds at its record places.
struct RestoreFacts {
    bool storeRecord = false; // the places hold a record the store knows
    RecordState state = RecordState::Available;
    bool boundHere = false;   // the store binds it to the unit the restore names
    bool unitHoldsIt = false; // the unit holds that record at its places now
};

enum class RestoreAction {
    Write,     // no record of the store moves: written as it is
    Claim,     // the record is claimed for this unit first (forced: an event of its own)
    Reinstall, // the unit's own installed record, cleared, is claimed back for it
    Refuse,    // it would put the record into a second unit, or use a retired one
};

struct RestoreDecision {
    RestoreAction action = RestoreAction::Refuse;
    bool forced = false;
};

// A restore never puts a record of the store into a unit without a claim
// for that unit; force claims a record in use (an event of its own).
RestoreDecision decideRestore(const RestoreFacts &facts, bool force);

// Why a restore is refused, in words (record is the backup's).
QString restoreRefusalText(const StoredRecord &record);

// A restore wrote backup into a unit: when its record places hold a record
// of the store, an event ("restore"; with forced, the refusal above was
// overridden and the event says so).
StoreResult noteRestored(RecordStore &store, bool deviceIsXg, const QByteArray &backup,
                         const EventDetails &details, bool forced);

} // namespace Production

#endif // RESTORECHECK_H
