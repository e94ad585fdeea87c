#ifndef WRITEXG_H
#define WRITEXG_H

#include "devicemap.h"
#include "results.h"

#include <QString>

class DeviceLink;

// The XG procedure's working data, kept between runs.
struct XgWorkingState {
    // Bytes 0-79: the image of 0xFFFFFC00 to 0xFFFFFC4F that the write sends;
    // 80-127: the extension area 0xFFFFFC50 to 0xFFFFFC7F as copied.
    char eepromImage[DeviceMap::XgImageBufferSize] = {};
    bool needsInit = false;  // bit 7 of the state byte at the last read
    bool deviceIsXg = false; // the RAM settings carry the XG type tag
};

// Points the client at the target, reads the RAM settings image into
// eepromImage and the EEPROM state. False for a port text that is no number
// (told with showMessages), a failed RAM read or a failed state read.
bool readDeviceSettings(DeviceLink &link, XgWorkingState &xg, bool showMessages);

// Leaves in eepromImage the data the write starts from: the RAM image when
// initializing, else the EEPROM's current 80 bytes.
bool prepareEepromImage(DeviceLink &link, XgWorkingState &xg, bool forceInit);

void placeXgRecord(XgWorkingState &xg, const char *record);

// Copies the extension area from RAM chunk by chunk, one line per chunk.
void copyExtensionArea(DeviceLink &link, XgWorkingState &xg, QString &information);

// The XG Write procedure: image, confirmation, enable, write, extension
// copy, disable, result.
OperationResult updateXgDevice(DeviceLink &link, const RecordFile &file, XgWorkingState &xg,
                               bool forceInit);

#endif // WRITEXG_H
