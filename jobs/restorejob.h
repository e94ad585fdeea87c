#ifndef RESTOREJOB_H
#define RESTOREJOB_H

#include "eepromjob.h"

#include <QByteArray>

// Restore as a job: the fixture hold, the family check, the store's claim on
// the record the backup holds (decideRestore in restorecheck.h), the write
// and its read-back, and the claim ended by what the unit shows.
namespace Production
{

EepromJobResult runRestoreJob(DeviceLink &link, RecordStore *store, const QByteArray &backup,
                              const QString &source, const EepromJobRequest &request);

} // namespace Production

#endif // RESTOREJOB_H
