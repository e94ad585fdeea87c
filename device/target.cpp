/*
 * Sets the client's target address and UDP port from the field texts.
 */
#include "dialog.h"

#include "device/targetaddress.h"

void Dialog::pointClientAtTarget(const QString &ipText, int port)
{
    client.targetAddress = parseTargetAddress(ipText);
    client.targetPort = quint16(port);
}
