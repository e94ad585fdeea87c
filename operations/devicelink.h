#ifndef DEVICELINK_H
#define DEVICELINK_H

#include "operatorinterface.h"
#include "results.h"
#include "target.h"

#include <QtGlobal>

class QVoAmo;

// One operation's way to the device: the client, the target and the
// operator. Every transaction goes through here, so that it is counted,
// reported as progress, and refused once the operator asked to stop (a
// disable after an enable still goes out).
class DeviceLink
{
public:
    DeviceLink(QVoAmo &client, const Target &target, Operator &op);

    // Points the client at the target. The operations do this where the
    // window always has: a bad port text leaves the client as it was.
    void aim();

    int read(quint32 address, char *buffer, int length);
    int write(quint32 address, const char *data, int length);
    bool setEepromWriteEnable(bool enable);
    bool eepromNeedsInit(bool *error);

    // Switches write enable on. An enable whose acknowledgement was lost has
    // often been performed by the device, so after a failure a disable is
    // sent anyway (its result is of no further use) and false is returned.
    bool enableEepromWrite();

    // The result as the caller gets it: the transaction count, and
    // Interrupted where the operator asked to stop.
    OperationResult finished(OperationResult result) const;

    void setPhase(Phase phase) { current = phase; }
    const Target &target() const { return device; }
    Operator &op() const { return person; }
    int transactions() const { return count; }
    bool interrupted() const { return stopped; }

private:
    bool mayStart(bool isDisable);
    void finished();

    QVoAmo &client;
    Target device;
    Operator &person;
    Phase current = Phase::Check;
    int count = 0;
    bool stopped = false;
    bool enableSent = false;
};

#endif // DEVICELINK_H
