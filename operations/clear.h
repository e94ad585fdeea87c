#ifndef CLEAR_H
#define CLEAR_H

#include "results.h"

class DeviceLink;

// Clear: after confirmation, fills 0xFFFFFC00 to 0xFFFFFC7F with 0xFF in
// 16-byte writes between write enable and disable.
OperationResult clearMpc(DeviceLink &link);

#endif // CLEAR_H
