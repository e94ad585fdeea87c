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

    // Makes every later enable read the type tag first and refuse (nothing
    // sent) when the device no longer answers as the family the data was
    // prepared for: a unit swapped between the check and the write must not
    // get the other family's image.
    void requireFamilyBeforeEnable(bool deviceIsXg);

    // The result as the caller gets it: the transaction count, whether write
    // enable may still be on, a refused family check before the enable, and
    // Interrupted where the operator asked to stop.
    OperationResult finished(OperationResult result) const;

    void setPhase(Phase phase) { current = phase; }
    const Target &target() const { return device; }
    Operator &op() const { return person; }
    int transactions() const { return count; }
    bool interrupted() const { return stopped; }
    // The last transaction ended at once: nothing listens at the target's port.
    bool portUnreachable() const;

private:
    bool mayStart(bool isDisable);
    void finished(const char *what, quint32 address, int length, int result);

    QVoAmo &client;
    Target device;
    Operator &person;
    Phase current = Phase::Check;
    int count = 0;
    bool stopped = false;
    bool enableSent = false;
    bool enableMayBeOn = false; // an enable went out, no disable acknowledged since
    bool enableFailed = false;
    bool eepromWriteSent = false;
    bool checkFamily = false;
    bool expectXg = false;
    Outcome guardOutcome = Outcome::Done; // what the check before the enable found
    QString guardError;
};

#endif // DEVICELINK_H
