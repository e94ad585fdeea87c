/*
 * One enable attempt, then at most one disable, with no retry.
 */
#include "device/writeenable.h"

#include "protocol/qvoamo.h"

bool enableEepromWrite(QVoAmo &client)
{
    if (client.setEepromWriteEnable(true))
        return true;
    client.setEepromWriteEnable(false);
    return false;
}
