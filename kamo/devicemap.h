#ifndef DEVICEMAP_H
#define DEVICEMAP_H

#include <QtGlobal>

// Every register address and size of the Vorla device that the utility and
// its simulator use. The EEPROM image of a RAM settings location lies
// RamToEepromOffset below it.
namespace DeviceMap
{

constexpr quint32 RamToEepromOffset = 0x300;

// EEPROM
constexpr quint32 EepromBase = 0xFFFFFC00;
constexpr int EepromSize = 128; // 0xFFFFFC00 to 0xFFFFFC7F
constexpr quint32 EepromState = 0xFFFFFC10;
constexpr quint8 EepromNeedsInitBit = 0x80;
constexpr quint32 EepromWriteEnable = 0xFFFFFCFF;
constexpr quint8 WriteEnableOn = 0x00;
constexpr quint8 WriteEnableOff = 0xFF;

// XG image at EepromBase: record bytes 0-15 at image 0-15 and 16-21 at image
// 18-23; image 16-17 are the state byte and its neighbour.
constexpr int XgImageSize = 80;
constexpr int XgRecordWriteSize = 24;
constexpr int XgRecordFirstPart = 16;
constexpr int XgRecordSecondOffset = 18;
constexpr int XgImageBufferSize = 128; // image plus the extension area copy

constexpr quint32 EepromExtension = 0xFFFFFC50;
constexpr int ExtensionChunkSize = 16;
constexpr int ExtensionChunks = 3;

// 100/1000M image at EepromState: marker, own byte, record 0-5,
// 40 settings bytes, record 6-21.
constexpr quint32 GigabitImageAddress = EepromState;
constexpr int GigabitImageSize = 64;
constexpr int GigabitRecordFirstOffset = 2;
constexpr int GigabitRecordFirstPart = 6;
constexpr int GigabitSettingsOffset = 8;
constexpr int GigabitSettingsSize = 40;
constexpr int GigabitRecordSecondOffset = 48;
constexpr quint8 GigabitInitializedMarker = 0x01;
constexpr int GigabitBlankMarker1 = 8;  // EEPROM 0xFFFFFC18
constexpr int GigabitBlankMarker2 = 11; // EEPROM 0xFFFFFC1B
constexpr quint8 BlankByte = 0xFF;

// Clear erases the whole record range in 16-byte pieces.
constexpr quint32 ClearStart = EepromBase;
constexpr int ClearChunkSize = 16;
constexpr int ClearChunks = 8;

// RAM settings
constexpr quint32 RamSettings = 0xFFFFFF00;
constexpr int RamSettingsSize = 80;
constexpr quint32 RamSettingsBlockEnd = 0xFFFFFF7F; // settings and extension area
constexpr quint32 TypeTagAddress = 0xFFFFFF08;
constexpr int TypeTagSize = 4;
constexpr int TypeTagImageOffset = 8;
constexpr char XgTypeTag[] = "VRLG";
constexpr quint32 RamGigabitSettings = 0xFFFFFF18;
constexpr quint32 RamExtension = 0xFFFFFF50;

constexpr int MpcRecordSize = 22;

} // namespace DeviceMap

#endif // DEVICEMAP_H
