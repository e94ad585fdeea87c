/*
 * Supplies the translated text pieces that check.cpp joins into the Check report, and the messages
 * of the type probe. The device line's wording and the match verdict both come from one table
 * keyed on probe outcome and file state. Its texts are kept untranslated until deviceLine()
 * translates them in the "Dialog" context and puts the address in. The DeviceType helpers compare
 * a raw type tag with the XG tag and turn unknown tags into displayable text.
 */
#include "checkreport.h"

#include "devicemap.h"
#include "productname.h"

#include <QCoreApplication>

#include <cstring>

// The report and the probe's boxes belong to the main window's texts: each one
// is translated in the context "Dialog", written out in full so that lupdate
// files it there too.

namespace CheckReport
{

QString reportStart()
{
    return QCoreApplication::translate("Dialog", "MPC(X) File :  ");
}

QString notSelectedText()
{
    return QCoreApplication::translate("Dialog", "Not Selected.");
}

QString interfaceText(int kind)
{
    // Any kind other than these two, such as 0 for an unrecognised product, gets the default text.
    switch (kind) {
    case InterfaceGigabit:
        return QCoreApplication::translate("Dialog", "100/1000MbE");
    case InterfaceXg:
        return QCoreApplication::translate("Dialog", "10GbE");
    default:
        return QCoreApplication::translate("Dialog", "Unkonw");
    }
}

QString loadedFileText(const QString &productName, int kind)
{
    return productName + QCoreApplication::translate("Dialog", "\r\n   Interface : ") +
           interfaceText(kind);
}

QString loadErrorText(const QString &errorText)
{
    return QCoreApplication::translate("Dialog", "Error %1").arg(errorText);
}

QString lineBreak()
{
    return QStringLiteral("\r\n");
}

namespace
{

// The device line before the address goes in, and its verdict.
struct LineSource {
    // Only marked for lupdate by QT_TRANSLATE_NOOP. The text is still the source string and is
    // translated later in deviceLine().
    const char *text;
    bool verdict;
};

// The verdict is true only for an XG device with an XG file or a 100/1000M device with a non-XG
// loaded file. For example, a non-XG device with a LoadedXg file falls through to the final
// Mismatch line with false.
LineSource deviceLineSource(bool deviceIsXg, bool commError, FileState file)
{
    // The probe never reports an XG device together with a communication
    // error; should it ever, the device counts as not reached.
    if (commError)
        return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Error. Could not access"), false};
    if (deviceIsXg) {
        switch (file) {
        case FileState::Missing:
            return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Vorla XG"), false};
        case FileState::LoadedXg:
            return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Vorla XG - Matched"), true};
        case FileState::LoadedOther:
            return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Vorla XG - Mismatch"), false};
        }
    }
    switch (file) {
    case FileState::Missing:
        return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Vorla 100/1000M"), false};
    case FileState::LoadedOther:
        return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Vorla 100/1000M  - Matched"), true};
    case FileState::LoadedXg:
        break;
    }
    // Reached only for a non-XG device paired with an XG file.
    return {QT_TRANSLATE_NOOP("Dialog", "Device %1 : Vorla 100/1000M - Mismatch."), false};
}

} // namespace

DeviceLine deviceLine(bool deviceIsXg, bool commError, FileState file, const QString &ipText)
{
    const LineSource source = deviceLineSource(deviceIsXg, commError, file);
    // The address is filled in after translation, so every translation must keep its %1.
    return {QCoreApplication::translate("Dialog", source.text).arg(ipText), source.verdict};
}

QString eepromStateLine(bool needsInit, bool stateReadFailed)
{
    // needsInit is tested first, so a true value is reported even when stateReadFailed is also
    // set.
    if (needsInit)
        return QCoreApplication::translate("Dialog", "\r\nEEOROM needs to be inbitialized.\r\n");
    if (stateReadFailed)
        return QString();
    return QCoreApplication::translate("Dialog", "\r\nEEPROM was already initialized\r\n");
}

QString forceLine()
{
    return QCoreApplication::translate("Dialog", "\r\nEEPROM is forcibly initialized");
}

} // namespace CheckReport

namespace DeviceType
{

bool isXgTag(const char *tag)
{
    // Exactly TypeTagSize bytes are compared, with no stop at a NUL. The caller must pass at least
    // that many readable bytes.
    return std::memcmp(tag, DeviceMap::XgTypeTag, DeviceMap::TypeTagSize) == 0;
}

QString tagDisplayText(const char *tag)
{
    // The tag bytes 'A', 'B', 0xFF, 0 show as "AB.": the 0xFF becomes a dot and the zero ends the
    // text.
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
    return QCoreApplication::translate("Dialog", "Device Type Mismatch(%1)")
        .arg(tagDisplayText(tag));
}

QString readFailureText(int readResult)
{
    // readResult is the link's raw return, for example -1 when the link refused the read after a
    // stop.
    return QCoreApplication::translate("Dialog", "Could not Get Device(Read length %1 should be 4)")
        .arg(readResult);
}

} // namespace DeviceType
