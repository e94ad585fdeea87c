#ifndef READEEPROM_H
#define READEEPROM_H

#include "eepromrecord.h"
#include "results.h"

#include <QByteArray>

class DeviceLink;

// What a device holds: its family, its EEPROM state and the 128 bytes of
// 0xFFFFFC00 to 0xFFFFFC7F.
struct EepromReading {
    bool reached = false; // the type tag read was answered
    bool deviceIsXg = false;
    bool stateKnown = false;
    bool needsInit = false; // bit 7 of the state byte
    QByteArray eeprom;      // empty when it could not be read whole
};

// Reads 0xFFFFFC00 to 0xFFFFFC7F in reads of at most 80 bytes into eeprom;
// false (and eeprom empty) when any read fails.
bool readEepromRange(DeviceLink &link, QByteArray &eeprom);

// Points the client at the target; the type tag, the state byte, the range.
EepromReading readEeprom(DeviceLink &link);

// Reads the range back into result.eepromAfter and compares every
// acknowledged write with it: VerifyFailed naming the first differing
// address, or saying that the written state is unknown when the range cannot
// be read; verified when equal.
void verifyWritten(DeviceLink &link, OperationResult &result);

// Writes a 128-byte copy of 0xFFFFFC00 to 0xFFFFFC7F back in 16-byte pieces
// between enable and disable, after confirmation (source names the copy).
OperationResult restoreEeprom(DeviceLink &link, const QByteArray &backup, const QString &source);

#endif // READEEPROM_H
