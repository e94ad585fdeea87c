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

// Empty when the backup holds no record the store shows in a unit, or when
// the unit holds that very record now (its own backup, read through link);
// else why the restore is refused: it would put one record into two units.
QString backupRecordInAnotherUnit(RecordStore &store, DeviceLink &link, const QByteArray &backup,
                                  bool deviceIsXg);

// A restore wrote backup into a unit: when its record places hold a record
// of the store, an event ("restore"; with forced, the refusal above was
// overridden and the event says so).
StoreResult noteRestored(RecordStore &store, bool deviceIsXg, const QByteArray &backup,
                         const EventDetails &details, bool forced);

} // namespace Production

#endif // RESTORECHECK_H
