/*
 * Reads the device's state into the dialog's eepromImage buffer and fills parts of it for the XG
 * and 100/1000M update paths. readDeviceSettings points the client at the target, reads the RAM
 * settings and sets the needsInit and deviceIsXg members. prepareEepromImage calls it first and,
 * unless the EEPROM is to be initialized, replaces the buffer with the EEPROM's own image. The
 * byte work itself is done by EepromImage functions, fed with this buffer and the device reads.
 */
#include "dialog.h"

#include "device/eepromimage.h"
#include "device/messagebox.h"
#include "device/targetaddress.h"

#include <QLineEdit>

#include <cstring>

using namespace DeviceMap;

bool Dialog::readDeviceSettings(bool showMessages)
{
    auto *ipEdit = findChild<QLineEdit *>(QStringLiteral("lineEditIP"));
    auto *portEdit = findChild<QLineEdit *>(QStringLiteral("lineEditUDP"));

    bool portOk = false;
    const int port = parsePortText(portEdit->text(), &portOk);
    if (!portOk) {
        if (showMessages)
            showMessage(tr("Parameter Error"),
                        tr("Port %1 must be interger.").arg(portEdit->text()),
                        QMessageBox::Warning);
        return false;
    }
    pointClientAtTarget(ipEdit->text(), port);

    // Cleared first, so bytes beyond RamSettingsSize are zero rather than left over from an
    // earlier run.
    std::memset(eepromImage, 0, sizeof eepromImage);
    // A failed read returns false without a box even when showMessages is set; the caller must
    // report it.
    if (client.read(RamSettings, eepromImage, RamSettingsSize) != RamSettingsSize)
        return false;

    // It starts as an error, so a state read that does not clear it counts as failed.
    bool stateError = true;
    needsInit = client.eepromNeedsInit(&stateError);
    // The device kind comes from the tag in the RAM settings just read, not from a separate type
    // read.
    deviceIsXg = EepromImage::settingsCarryXgTag(eepromImage);
    return !stateError;
}

bool Dialog::prepareEepromImage(bool forceInit)
{
    if (!readDeviceSettings(true))
        return false;
    // Initializing: the RAM image just read is the starting point.
    if (forceInit || needsInit)
        return true;

    // The RAM image is dropped: a plain update starts from the EEPROM's current XgImageSize bytes.
    std::memset(eepromImage, 0, sizeof eepromImage);
    return client.read(EepromBase, eepromImage, XgImageSize) == XgImageSize;
}

void Dialog::placeXgRecord(const char *record)
{
    EepromImage::placeXgRecord(eepromImage, record);
}

void Dialog::copyExtensionArea(QString &information)
{
    using EepromImage::ChunkOutcome;
    for (int chunk = 0; chunk < ExtensionChunks; ++chunk) {
        // Chunk k lands at (EepromExtension - EepromBase) + k * ExtensionChunkSize, mirroring its
        // place in the EEPROM.
        char *buffer = eepromImage + (EepromExtension - EepromBase) + chunk * ExtensionChunkSize;
        std::memset(buffer, 0, ExtensionChunkSize);
        ChunkOutcome outcome = ChunkOutcome::ReadFailed;
        if (client.read(EepromImage::extensionRamAddress(chunk), buffer, ExtensionChunkSize) ==
            ExtensionChunkSize) {
            const int written = client.write(EepromImage::extensionEepromAddress(chunk), buffer,
                                             ExtensionChunkSize);
            outcome =
                written == ExtensionChunkSize ? ChunkOutcome::Copied : ChunkOutcome::WriteFailed;
        }
        // A failed chunk is reported and the next one is still tried.
        information += EepromImage::extensionChunkLine(chunk, outcome);
    }
}

// Returns true when the EEPROM counted as blank and the settings part was filled.
bool Dialog::prepareGigabitImage(char *gigabitImage, QString &confirmation)
{
    const QString line = EepromImage::prepareGigabitSettings(gigabitImage, [this](char *settings) {
        return client.read(RamGigabitSettings, settings, GigabitSettingsSize) ==
               GigabitSettingsSize;
    });
    confirmation += line;
    // The result rests only on whether EepromImage returned a line.
    return !line.isEmpty();
}

void Dialog::placeGigabitRecord(char *gigabitImage, const char *record)
{
    EepromImage::placeGigabitRecord(gigabitImage, record);
}
