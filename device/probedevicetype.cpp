#include "dialog.h"

// TODO(stub): replaced by the real operation.
bool Dialog::probeDeviceType(bool, bool &commError)
{
    commError = true;
    return false;
}
