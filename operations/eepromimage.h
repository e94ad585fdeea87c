#ifndef EEPROMIMAGE_H
#define EEPROMIMAGE_H

#include "devicemap.h"

#include <QString>

#include <functional>

// Byte work of the two Write procedures: where the record goes in each EEPROM
// image, when a 100/1000M EEPROM counts as blank, the built-in settings used
// when nothing better can be read, and the texts the procedures report.
// No device access here.
namespace EepromImage
{

// Settings for 0xFFFFFC18 to 0xFFFFFC3F of a blank 100/1000M EEPROM whose RAM
// settings cannot be read.
extern const unsigned char defaultSettings[DeviceMap::GigabitSettingsSize];

// --- XG image (0xFFFFFC00 to 0xFFFFFC4F) ---

// Record bytes 0-15 to image bytes 0-15, 16-21 to image bytes 18-23. Image
// bytes 16-17 (the state byte and its neighbour) and 24 onwards are kept.
void placeXgRecord(char *image, const char *record);

// True when bytes 8 to 11 of the RAM settings image are the XG type tag.
bool settingsCarryXgTag(const char *ramImage);

// The whole settings block goes out with the record only when initializing.
int xgWriteLength(bool initialize);

// The second file/device check of the XG procedure: empty when the pair may be
// written, else the error text.
QString xgPairError(int fileKind, bool deviceIsXg);

// confirmationText() and the line that says whether the settings are
// initialized too.
QString xgConfirmationText(const QString &ipText, int port, const QString &path, bool initialize);

// --- Extension area (RAM 0xFFFFFF50 to EEPROM 0xFFFFFC50, three chunks) ---

enum class ChunkOutcome { Copied, ReadFailed, WriteFailed };

quint32 extensionRamAddress(int chunk);
quint32 extensionEepromAddress(int chunk);
// The line the information text gets for one chunk.
QString extensionChunkLine(int chunk, ChunkOutcome outcome);
// A failed chunk in the command line's words: its EEPROM addresses and what failed.
QString extensionChunkFailure(int chunk, ChunkOutcome outcome);

// --- 100/1000M image (0xFFFFFC10 to 0xFFFFFC4F) ---

// Decides on a blank image read from 0xFFFFFC10 and fills its settings part:
// readRamSettings reads the 40 RAM settings bytes straight into the image and
// tells whether it got them all; when it did not, the whole image is zeroed and
// defaultSettings used. Returns the line for the confirmation text, empty (and
// the image untouched, RAM not read) when the EEPROM is initialized.
QString prepareGigabitSettings(char *image,
                               const std::function<bool(char *settings)> &readRamSettings);
// Marker 0x01 at byte 0, record 0-5 at bytes 2-7, record 6-21 at bytes 48-63.
void placeGigabitRecord(char *image, const char *record);

// --- Texts shared by both procedures ---

// "Comfirmation for Updating the Device(ip:port) with path", the start of both
// confirmations.
QString confirmationText(const QString &ipText, int port, const QString &path);
QString updatedText(const QString &ipText, int port, const QString &path);
QString communicationErrorText(const QString &ipText, int port);

// The result text of a procedure that switched write enable on, with the
// line that says switching it off failed.
QString withDisableFailure(const QString &text, bool disableFailed);

} // namespace EepromImage

#endif // EEPROMIMAGE_H
