#ifndef CHECK_H
#define CHECK_H

#include <QString>

class DeviceLink;
struct RecordFile;

struct CheckResult {
    bool verdict = false; // file and device belong to the same family
    QString report;       // the text of the Check box
    int fileKind = 0;     // the record's interface kind; 0 when not loaded
    bool commError = false;
    bool deviceReached = false; // the type tag read was answered
    bool deviceIsXg = false;
    bool needsInit = false; // the EEPROM state, where it was read
};

// The Check: the file, the device type, whether they match, and the
// EEPROM's state. Reads only.
CheckResult checkMpcAndDevice(DeviceLink &link, const RecordFile &file, bool forceInit);

// The same Check of a device the caller has just read (its type tag
// answered; needsInit from its EEPROM state): nothing is sent.
CheckResult checkReadDevice(DeviceLink &link, const RecordFile &file, bool forceInit,
                            bool deviceIsXg, bool needsInit);

#endif // CHECK_H
