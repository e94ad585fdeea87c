/*
 * Reads record placement and installed state out of the 128-byte EEPROM image. installedRecord
 * reassembles the 22 record bytes from the family's two places, and recordInstalled adds the
 * family's checks that initialization finished.
 */
#include "eepromrecord.h"

#include "devicemap.h"

using namespace DeviceMap;

bool recordBlank(const QByteArray &record)
{
    return record.size() == MpcRecordSize && record.count(char(BlankByte)) == record.size();
}

QString blankRecordWord()
{
    return QStringLiteral("blank");
}

bool gigabitSettingsBlank(const char *image)
{
    return quint8(image[GigabitBlankMarker1]) == BlankByte &&
           quint8(image[GigabitBlankMarker2]) == BlankByte;
}

bool stateNeedsInit(const QByteArray &eeprom)
{
    // The state byte is image index 0x10 (16).
    return (quint8(eeprom.at(int(EepromState - EepromBase))) & EepromNeedsInitBit) != 0;
}

QByteArray installedRecord(bool deviceIsXg, const QByteArray &eeprom)
{
    // Any other size gives an empty array, which never equals a 22-byte record.
    if (eeprom.size() != EepromSize)
        return QByteArray();
    // XG: image bytes 0–15, then 6 bytes at 18–23.
    if (deviceIsXg)
        return eeprom.mid(0, XgRecordFirstPart) +
               eeprom.mid(XgRecordSecondOffset, MpcRecordSize - XgRecordFirstPart);
    // 100/1000M: the image starts at index 16, so record 0–5 sit at 18–23 and record 6–21 at
    // 64–79.
    const int image = int(GigabitImageAddress - EepromBase);
    return eeprom.mid(image + GigabitRecordFirstOffset, GigabitRecordFirstPart) +
           eeprom.mid(image + GigabitRecordSecondOffset, MpcRecordSize - GigabitRecordFirstPart);
}

bool xgExtensionBlank(const QByteArray &eeprom)
{
    const int start = int(EepromExtension - EepromBase);
    const int length = ExtensionChunks * ExtensionChunkSize;
    // The area is image 80–127; a shorter array counts as not blank.
    return eeprom.size() >= start + length &&
           eeprom.mid(start, length).count(char(BlankByte)) == length;
}

bool recordInstalled(bool deviceIsXg, const QByteArray &eeprom, const QByteArray &record)
{
    if (eeprom.size() != EepromSize || installedRecord(deviceIsXg, eeprom) != record)
        return false;
    const int image = int(GigabitImageAddress - EepromBase);
    if (deviceIsXg)
        return !stateNeedsInit(eeprom) && !xgExtensionBlank(eeprom);
    // Index 16 must hold the initialized marker 0x01, and the settings must not read blank.
    return quint8(eeprom.at(image)) == GigabitInitializedMarker &&
           !gigabitSettingsBlank(eeprom.constData() + image);
}
