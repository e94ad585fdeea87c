#ifndef CHECKREPORT_H
#define CHECKREPORT_H

#include <QString>

// Text pieces of the Check report and of the device type probe's messages.
// The report is "MPC(X) File :  ", the file part, "\r\n", one device line,
// then at most one EEPROM state line and at most one force line.
namespace CheckReport
{

enum class FileState {
    Missing,     // no path entered, or the load failed
    LoadedXg,    // loaded, interface kind 2
    LoadedOther, // loaded, interface kind 1 or 0 (unknown product)
};

QString reportStart();     // "MPC(X) File :  "
QString notSelectedText(); // file part without a path
QString interfaceText(int kind);
QString loadedFileText(const QString &productName, int kind);
QString loadErrorText(const QString &errorText);
QString lineBreak(); // "\r\n" after the file part

struct DeviceLine {
    QString text;
    bool verdict; // file and device belong to the same family
};

// The device line for the probe's outcome and the file state; ipText is the
// address exactly as typed.
DeviceLine deviceLine(bool deviceIsXg, bool commError, FileState file, const QString &ipText);

// The EEPROM state line; empty when the state read failed.
QString eepromStateLine(bool needsInit, bool stateReadFailed);
QString forceLine();

} // namespace CheckReport

namespace DeviceType
{

// True when the 4 bytes are the XG type tag (case matters).
bool isXgTag(const char *tag);

// The 4 bytes read as Latin-1 up to the first NUL, 0xFE and 0xFF shown as ".".
QString tagDisplayText(const char *tag);

// Texts of the probe's "Communication Error" boxes.
QString mismatchText(const char *tag);
QString readFailureText(int readResult);

} // namespace DeviceType

#endif // CHECKREPORT_H
