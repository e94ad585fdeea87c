#include "devicelink.h"

#include "qvoamo.h"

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
    if (!stopped && person.stopRequested())
        stopped = true;
    return !stopped || (isDisable && enableSent);
}

void DeviceLink::finished()
{
    ++count;
    person.progress(current, count);
}

int DeviceLink::read(quint32 address, char *buffer, int length)
{
    if (!mayStart(false))
        return -1;
    const int result = client.read(address, buffer, length);
    finished();
    return result;
}

int DeviceLink::write(quint32 address, const char *data, int length)
{
    if (!mayStart(false))
        return -1;
    const int result = client.write(address, data, length);
    finished();
    return result;
}

bool DeviceLink::setEepromWriteEnable(bool enable)
{
    if (!mayStart(!enable))
        return false;
    enableSent = enableSent || enable;
    const bool result = client.setEepromWriteEnable(enable);
    finished();
    return result;
}

bool DeviceLink::eepromNeedsInit(bool *error)
{
    if (!mayStart(false)) {
        *error = true;
        return false;
    }
    const bool result = client.eepromNeedsInit(error);
    finished();
    return result;
}

bool DeviceLink::enableEepromWrite()
{
    if (setEepromWriteEnable(true))
        return true;
    setEepromWriteEnable(false);
    return false;
}

OperationResult DeviceLink::finished(OperationResult result) const
{
    if (stopped) {
        result.outcome = Outcome::Interrupted;
        result.verified = false;
    }
    result.transactions = count;
    return result;
}
