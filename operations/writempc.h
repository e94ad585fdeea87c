#ifndef WRITEMPC_H
#define WRITEMPC_H

#include "results.h"

#include <functional>

class DeviceLink;
struct XgWorkingState;

struct WriteOptions {
    bool forceInit = false;     // "Initialize EEPROM"
    bool readBefore = false;    // read 0xFFFFFC00 to 0xFFFFFC7F after the Check stage
    bool skipInstalled = false; // with readBefore: write nothing when it would change nothing
    bool verify = false;        // read back and compare what was written
    // Right before the enable, read the type tag again and write nothing
    // unless the device still answers as the record's family.
    bool recheckFamily = false;
    // An initializing XG write whose extension area was not copied whole
    // fails (Refused) instead of reporting the chunks in its result only.
    bool extensionMustCopy = false;
    // With readBefore: called with the 128 bytes as soon as they are read,
    // before anything is written; any outcome but Done stops the Write there
    // with that outcome and error, nothing written.
    std::function<Outcome(const QByteArray &eeprom, QString *error)> afterReading;
    // With readBefore: the unit as the caller has just read it (its type tag
    // answered, and the 128 EEPROM bytes, which hold the state). The Check
    // stage and the read before writing take these instead of asking the
    // device again; the family is still read again before the enable where
    // recheckFamily asks for it. Empty: the device is asked.
    bool deviceRead = false;
    bool deviceIsXg = false;
    QByteArray eeprom;
};

// Write MPC(X): the Check stage, then the procedure of the record's family
// with the record as loaded once. The window's Write uses the default
// options, which add no transaction of their own.
OperationResult writeMpc(DeviceLink &link, const RecordFile &file, XgWorkingState &xg,
                         const WriteOptions &options);

#endif // WRITEMPC_H
