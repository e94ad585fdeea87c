/*
 * Wraps the client for one operation. Each transaction is counted, reported to the operator with
 * the current phase, and refused once a stop was requested. The link also tracks whether write
 * enable may still be on, whether an EEPROM write went out, and what an optional family check
 * before the enable found. finished() folds all of this into the result as its last step. A stop
 * there outranks the guard outcome, which outranks the caller's own outcome.
 */
#include "devicelink.h"

#include "devicemap.h"
#include "identify.h"
#include "qvoamo.h"

namespace
{

QString familyArticle(bool isXg)
{
    return isXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M");
}

} // namespace

// The target is held by value, so later changes to the caller's Target do not reach this link.
DeviceLink::DeviceLink(QVoAmo &client, const Target &target, Operator &op)
    : client(client), device(target), person(op)
{
}

void DeviceLink::aim()
{
    client.targetAddress = device.address;
    client.targetPort = device.wirePort();
}

bool DeviceLink::mayStart(bool isDisable)
{
    // The stop request is latched, so a later false from stopRequested() cannot resume
    // transactions.
    if (!stopped && person.stopRequested())
        stopped = true;
    // After a stop, only a disable goes out, and only when an enable was sent earlier.
    return !stopped || (isDisable && enableSent);
}

void DeviceLink::finished(const char *what, quint32 address, int length, int result)
{
    // Only transactions that actually went to the client are counted; a refused one returns before
    // this call.
    ++count;
    person.transaction(what, address, length, result);
    person.progress(current, count);
}

int DeviceLink::read(quint32 address, char *buffer, int length)
{
    // A refused read returns -1 without counting or reporting a transaction.
    if (!mayStart(false))
        return -1;
    const int result = client.read(address, buffer, length);
    finished("read", address, length, result);
    return result;
}

int DeviceLink::write(quint32 address, const char *data, int length)
{
    if (!mayStart(false))
        return -1;
    // The flag is set before the write goes out, so an unacknowledged EEPROM write still counts as
    // sent.
    if (address >= DeviceMap::EepromBase &&
        address < DeviceMap::EepromBase + quint32(DeviceMap::EepromSize))
        eepromWriteSent = true;
    const int result = client.write(address, data, length);
    finished("write", address, length, result);
    return result;
}

bool DeviceLink::setEepromWriteEnable(bool enable)
{
    if (!mayStart(!enable))
        return false;
    // Set before sending, so an enable whose answer never came still permits the disable after a
    // stop.
    enableSent = enableSent || enable;
    const bool result = client.setEepromWriteEnable(enable);
    // A lost acknowledgement may hide a performed enable; only an
    // acknowledged disable switches it off for sure. An enable that the
    // system refused at once (nothing listens) reached no device.
    if (enable && (result || !client.lastRefused()))
        enableMayBeOn = true;
    else if (result)
        enableMayBeOn = false;
    // The enable register is reported as a 1-byte transaction, with result 1 for acknowledged and
    // 0 otherwise.
    finished(enable ? "enable" : "disable", DeviceMap::EepromWriteEnable, 1, result ? 1 : 0);
    return result;
}

bool DeviceLink::eepromNeedsInit(bool *error)
{
    // A refused state read is reported as a communication error.
    if (!mayStart(false)) {
        *error = true;
        return false;
    }
    const bool result = client.eepromNeedsInit(error);
    finished("state", DeviceMap::EepromState, 1, *error ? -1 : 1);
    return result;
}

void DeviceLink::requireFamilyBeforeEnable(bool deviceIsXg)
{
    checkFamily = true;
    expectXg = deviceIsXg;
}

bool DeviceLink::enableEepromWrite()
{
    if (checkFamily) {
        // Starts as true so that only a completed tag read can clear it. No message boxes are
        // shown for this probe.
        bool commError = true;
        const bool isXg = probeDeviceType(*this, false, commError);
        if (commError || isXg != expectXg) {
            guardOutcome = commError ? Outcome::Unreachable : Outcome::Mismatch;
            // Only the command line asks for this check; its texts are its own.
            guardError = commError ? QStringLiteral("the device did not answer the type read "
                                                    "before the write; nothing was written")
                                   : QStringLiteral("the device now answers as %1 device, the "
                                                    "data was prepared for %2 device; nothing "
                                                    "was written")
                                         .arg(familyArticle(isXg), familyArticle(expectXg));
            return false;
        }
    }
    if (setEepromWriteEnable(true))
        return true;
    if (client.lastRefused()) {
        // The system said at once that nothing listens at the port: nothing
        // was switched on, so there is nothing to switch off either.
        guardOutcome = Outcome::Unreachable;
        guardError = QStringLiteral("nothing listens at the port (port unreachable); nothing "
                                    "was written");
        return false;
    }
    // The disable's result is not used, but it updates enableMayBeOn: an acknowledged disable
    // clears it.
    enableFailed = true;
    setEepromWriteEnable(false);
    return false;
}

bool DeviceLink::portUnreachable() const
{
    return client.lastRefused();
}

OperationResult DeviceLink::finished(OperationResult result) const
{
    // Reads the client's last transaction, so this reflects whatever was sent last, which may be a
    // disable.
    result.portUnreachable = client.lastRefused();
    if (stopped) {
        result.outcome = Outcome::Interrupted;
        result.verified = false;
    } else if (guardOutcome != Outcome::Done) {
        result.outcome = guardOutcome;
        result.error = guardError;
        result.detail = guardError;
    }
    result.writeEnableLeftOn = enableMayBeOn;
    result.enableRefused = enableFailed;
    result.eepromWriteSent = eepromWriteSent;
    result.transactions = count;
    return result;
}
