/*
 * Does the byte work and text building for the two EEPROM write procedures; no device access
 * happens here. Records are copied into an XG or 100/1000M image at fixed split offsets. A blank
 * 100/1000M image gets its settings from RAM through a caller-supplied reader, or from the
 * built-in table. The extension area chunk helpers map each chunk to its RAM and EEPROM addresses
 * and report its outcome. All operator texts are translated in the "Dialog" context. The command
 * line's chunk failure text stays untranslated.
 */
#include "eepromimage.h"

#include "checkreport.h"
#include "eepromrecord.h"
#include "productname.h"

#include <QCoreApplication>

#include <cstring>

namespace EepromImage
{

// Message texts belong to the main window's translation context ("Dialog").

const unsigned char defaultSettings[DeviceMap::GigabitSettingsSize] = {
    0xC0, 0xA8, 0x0A, 0x10, 0x00, 0x18, 0x00, 0x17, // 0xFFFFFC18
    0x05, 0xB4, 0x12, 0x34, 0x03, 0xE8, 0xEA, 0x60, // 0xFFFFFC20
    0x13, 0x88, 0x2B, 0xF2, 0x01, 0xF4, 0x01, 0xF4, // 0xFFFFFC28
    0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0xFFFFFC30
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0xFFFFFC38
};

namespace
{

// Eight lower-case hex digits, zero-padded; 0xFC50 gives "0000fc50".
QString hex8(quint32 value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

void placeXgRecord(char *image, const char *record)
{
    using namespace DeviceMap;
    // The image must reach at least XgRecordSecondOffset plus the remaining record bytes; nothing
    // here checks its size.
    std::memcpy(image, record, XgRecordFirstPart);
    std::memcpy(image + XgRecordSecondOffset, record + XgRecordFirstPart,
                MpcRecordSize - XgRecordFirstPart);
}

bool settingsCarryXgTag(const char *ramImage)
{
    return DeviceType::isXgTag(ramImage + DeviceMap::TypeTagImageOffset);
}

int xgWriteLength(bool initialize)
{
    return initialize ? DeviceMap::XgImageSize : DeviceMap::XgRecordWriteSize;
}

QString xgPairError(int fileKind, bool deviceIsXg)
{
    // Only an XG file with an XG device passes. A Gigabit file with a non-XG device gets its own
    // text, and every other pair, including an unloaded kind 0, gets the general mismatch text.
    if (fileKind == InterfaceXg && deviceIsXg)
        return QString();
    if (fileKind == InterfaceGigabit && !deviceIsXg)
        return QCoreApplication::translate(
            "Dialog", "MPC File and Device are NOT XG Device, and not MPC File for XG.");
    return QCoreApplication::translate("Dialog", "The MPC(X) file and device do not match.");
}

QString xgConfirmationText(const QString &ipText, int port, const QString &path, bool initialize)
{
    QString text = confirmationText(ipText, port, path);
    if (initialize)
        text += QCoreApplication::translate(
            "Dialog",
            "\r\nMPC information is updated and EEPROM is initialized with default values.");
    else
        text += QCoreApplication::translate(
            "Dialog",
            "\r\nOnly MPC information is updated.(The EEPROM has already been initialized.) ");
    return text;
}

quint32 extensionRamAddress(int chunk)
{
    // No range check is made: the chunk index is scaled by ExtensionChunkSize and added to the RAM
    // base as it is.
    return DeviceMap::RamExtension + quint32(chunk * DeviceMap::ExtensionChunkSize);
}

quint32 extensionEepromAddress(int chunk)
{
    // The EEPROM address is always the RAM address minus RamToEepromOffset, so the two stay in
    // step chunk by chunk.
    return extensionRamAddress(chunk) - DeviceMap::RamToEepromOffset;
}

QString extensionChunkFailure(int chunk, ChunkOutcome outcome)
{
    const quint32 eeprom = extensionEepromAddress(chunk);
    // Both ends are shown in upper case with a 0x prefix; the last address is the start plus
    // ExtensionChunkSize minus 1.
    const QString range = QStringLiteral("0x%1 to 0x%2")
                              .arg(hex8(eeprom).toUpper(),
                                   hex8(eeprom + DeviceMap::ExtensionChunkSize - 1).toUpper());
    // Any outcome other than ReadFailed gets the write-failure wording.
    return outcome == ChunkOutcome::ReadFailed
               ? QStringLiteral("extension area %1 not copied: its RAM copy at 0x%2 could not "
                                "be read")
                     .arg(range, hex8(extensionRamAddress(chunk)).toUpper())
               : QStringLiteral("extension area %1 not copied: the EEPROM write was not "
                                "acknowledged")
                     .arg(range);
}

QString extensionChunkLine(int chunk, ChunkOutcome outcome)
{
    const quint32 last = DeviceMap::ExtensionChunkSize - 1;
    const quint32 ram = extensionRamAddress(chunk);
    const quint32 eeprom = extensionEepromAddress(chunk);
    switch (outcome) {
    case ChunkOutcome::ReadFailed:
        // RAM addresses in upper case, EEPROM addresses in lower case.
        return QCoreApplication::translate("Dialog",
                                           "\r\nCould not read the extention area %1 - %2.")
            .arg(hex8(ram).toUpper(), hex8(ram + last).toUpper());
    case ChunkOutcome::WriteFailed:
        return QCoreApplication::translate(
                   "Dialog", "\r\nCould not Write the extention area %1 - %2 of EEPROM")
            .arg(hex8(eeprom), hex8(eeprom + last));
    case ChunkOutcome::Copied:
        break;
    }
    return QCoreApplication::translate(
               "Dialog", "\rInitialized the Extention area %1 - %2 of EEPROM by using RAM")
        .arg(hex8(eeprom), hex8(eeprom + last));
}

QString prepareGigabitSettings(char *image,
                               const std::function<bool(char *settings)> &readRamSettings)
{
    using namespace DeviceMap;
    // An image that is not blank is left untouched and the RAM reader is never called.
    if (!::gigabitSettingsBlank(image))
        return QString();
    // The reader writes straight into the image at the settings offset.
    if (readRamSettings(image + GigabitSettingsOffset))
        return QCoreApplication::translate("Dialog",
                                           "\r\nInitialized EEPROM by using current RAM setting.");
    // The whole image is zeroed: the byte after the marker goes out as 0x00.
    std::memset(image, 0, GigabitImageSize);
    std::memcpy(image + GigabitSettingsOffset, defaultSettings, GigabitSettingsSize);
    return QCoreApplication::translate(
        "Dialog", "\r\nInitialize EEPROM by using default values(can't read RAM)");
}

void placeGigabitRecord(char *image, const char *record)
{
    using namespace DeviceMap;
    // The marker is written for every placed record, so a written image always carries it.
    image[0] = char(GigabitInitializedMarker);
    std::memcpy(image + GigabitRecordFirstOffset, record, GigabitRecordFirstPart);
    std::memcpy(image + GigabitRecordSecondOffset, record + GigabitRecordFirstPart,
                MpcRecordSize - GigabitRecordFirstPart);
}

QString confirmationText(const QString &ipText, int port, const QString &path)
{
    return QCoreApplication::translate("Dialog",
                                       "Comfirmation for Updating the Device(%1:%2) with %3")
        .arg(ipText)
        .arg(port)
        .arg(path);
}

QString updatedText(const QString &ipText, int port, const QString &path)
{
    return QCoreApplication::translate("Dialog",
                                       "Updated the device(%1:%2) successfully with mpc file %3.")
        .arg(ipText)
        .arg(port)
        .arg(path);
}

QString communicationErrorText(const QString &ipText, int port)
{
    return QCoreApplication::translate(
               "Dialog", "Communication Error at Vorla Module (%1:%2). Operation Failed.")
        .arg(ipText)
        .arg(port);
}

QString withDisableFailure(const QString &text, bool disableFailed)
{
    // Without a disable failure the text is returned unchanged.
    if (!disableFailed)
        return text;
    return text + QStringLiteral("\r\n") +
           QCoreApplication::translate("Dialog", "Could not reset EEPROM Write Enable.");
}

} // namespace EepromImage
