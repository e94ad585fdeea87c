#ifndef CLEARJOB_H
#define CLEARJOB_H

#include "eepromjob.h"

// Clear as a job: the fixture hold, a read first (for a backup and for the
// store), the erase with its read-back, and the store told of a record that
// left the unit only when the read-back shows it gone.
namespace Production
{

EepromJobResult runClearJob(DeviceLink &link, RecordStore *store, const EepromJobRequest &request);

} // namespace Production

#endif // CLEARJOB_H
