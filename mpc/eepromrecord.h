#ifndef EEPROMRECORD_H
#define EEPROMRECORD_H

#include <QByteArray>
#include <QString>

// Which record the 128 EEPROM bytes of 0xFFFFFC00 to 0xFFFFFC7F hold, and
// whether it is installed whole: byte work shared by the device operations,
// the record store and the jobs.

// Both blank markers of a 100/1000M settings image (0xFFFFFC18 and
// 0xFFFFFC1B) read 0xFF.
bool gigabitSettingsBlank(const char *image);

// Bit 7 of the state byte (0xFFFFFC10) in the 128 EEPROM bytes.
bool stateNeedsInit(const QByteArray &eeprom);

// The 22 record bytes at the family's places in the 128 EEPROM bytes.
QByteArray installedRecord(bool deviceIsXg, const QByteArray &eeprom);

// Record places that hold no record: 22 bytes, all 0xFF, as erased. Every
// front end calls them by one word, "blank".
bool recordBlank(const QByteArray &record);
QString blankRecordWord();

// True when the XG extension area 0xFFFFFC50 to 0xFFFFFC7F in the 128 EEPROM
// bytes is all 0xFF: an initializing write did not finish.
bool xgExtensionBlank(const QByteArray &eeprom);

// True when a Write of record would change nothing: the record is at the
// family's places and the EEPROM is initialized (for XG devices with an
// extension area copied, for 100/1000M devices with the marker byte the Write
// sets and settings that are not blank).
bool recordInstalled(bool deviceIsXg, const QByteArray &eeprom, const QByteArray &record);

#endif // EEPROMRECORD_H
