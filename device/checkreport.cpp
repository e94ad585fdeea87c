/*
 * Builds the translated pieces of the Check report and of the type probe's messages. deviceLine
 * pairs the probed device kind with the state of the MPC file. It returns one text line and a
 * verdict that is true only for a matching pair. DeviceType compares the fixed-size tag read from
 * the device with the XG tag and renders it for display.
 */
#include "device/checkreport.h"

#include "device/devicemap.h"
#include "mpc/productname.h"

#include <QCoreApplication>

#include <cstring>

namespace
{

// The report and the probe's boxes belong to the main window's texts.
QString tr(const char *text)
{
    return QCoreApplication::translate("Dialog", text);
}

} // namespace

namespace CheckReport
{

QString reportStart()
{
    return tr("MPC(X) File :  ");
}

QString notSelectedText()
{
    return tr("Not Selected.");
}

QString interfaceText(int kind)
{
    switch (kind) {
    case InterfaceGigabit:
        return tr("100/1000MbE");
    case InterfaceXg:
        return tr("10GbE");
    default:
        return tr("Unkonw");
    }
}

QString loadedFileText(const QString &productName, int kind)
{
    // The CR LF inside the translated text puts the interface on its own line under the product
    // name, e.g. "   Interface : 10GbE".
    return productName + tr("\r\n   Interface : ") + interfaceText(kind);
}

QString loadErrorText(const QString &errorText)
{
    // %1 is the loader's own error text, passed through unchanged.
    return tr("Error %1").arg(errorText);
}

QString lineBreak()
{
    return QStringLiteral("\r\n");
}

DeviceLine deviceLine(bool deviceIsXg, bool commError, FileState file, const QString &ipText)
{
    // The probe never reports an XG device together with a communication
    // error; should it ever, the device counts as not reached.
    if (commError)
        return {tr("Device %1 : Error. Could not access").arg(ipText), false};
    // Each of the three file states returns here, so an XG device never reaches the 100/1000M
    // lines.
    if (deviceIsXg) {
        switch (file) {
        case FileState::Missing:
            return {tr("Device %1 : Vorla XG").arg(ipText), false};
        case FileState::LoadedXg:
            return {tr("Device %1 : Vorla XG - Matched").arg(ipText), true};
        case FileState::LoadedOther:
            return {tr("Device %1 : Vorla XG - Mismatch").arg(ipText), false};
        }
    }
    switch (file) {
    case FileState::Missing:
        return {tr("Device %1 : Vorla 100/1000M").arg(ipText), false};
    case FileState::LoadedOther:
        return {tr("Device %1 : Vorla 100/1000M  - Matched").arg(ipText), true};
    // An XG file on a 100/1000M device leaves the switch and gets the mismatch line below.
    case FileState::LoadedXg:
        break;
    }
    return {tr("Device %1 : Vorla 100/1000M - Mismatch.").arg(ipText), false};
}

QString eepromStateLine(bool needsInit, bool stateReadFailed)
{
    // The need to initialize is reported even when stateReadFailed is set; the line is left out
    // only when the read failed without that need.
    if (needsInit)
        return tr("\r\nEEOROM needs to be inbitialized.\r\n");
    if (stateReadFailed)
        return QString();
    return tr("\r\nEEPROM was already initialized\r\n");
}

QString forceLine()
{
    return tr("\r\nEEPROM is forcibly initialized");
}

} // namespace CheckReport

namespace DeviceType
{

bool isXgTag(const char *tag)
{
    // Exactly TypeTagSize bytes are compared, so tag must hold that many; a NUL inside does not
    // end the comparison.
    return std::memcmp(tag, DeviceMap::XgTypeTag, DeviceMap::TypeTagSize) == 0;
}

QString tagDisplayText(const char *tag)
{
    // Stops at the first NUL and shows bytes 0xFE and 0xFF as dots, e.g. 'X', 'G', 0xFF, 0 shows
    // as "XG.".
    QByteArray shown;
    for (int i = 0; i < DeviceMap::TypeTagSize; ++i) {
        const quint8 byte = quint8(tag[i]);
        if (byte == 0)
            break;
        shown.append(byte == 0xFE || byte == 0xFF ? '.' : char(byte));
    }
    return QString::fromLatin1(shown);
}

QString mismatchText(const char *tag)
{
    return tr("Device Type Mismatch(%1)").arg(tagDisplayText(tag));
}

QString readFailureText(int readResult)
{
    // %1 is the count that the read returned, shown as it is.
    return tr("Could not Get Device(Read length %1 should be 4)").arg(readResult);
}

} // namespace DeviceType
