/*
 * Runs the 100/1000M write. It checks the typed inputs and the loaded record, reads the 64-byte
 * image from the device, fills blank settings when needed, asks for confirmation, places the
 * record into the image and writes it back as one block between enable and disable. Each failure
 * before the write goes through stop, so the operator sees a warning and the result carries the
 * same text. Every path ends through link.finished.
 */
#include "writegigabit.h"

#include "devicelink.h"
#include "devicemap.h"
#include "eepromimage.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <optional>

using namespace DeviceMap;

bool prepareGigabitImage(DeviceLink &link, char *gigabitImage, QString &confirmation)
{
    // Settings are read from RAM only if prepareGigabitSettings calls the lambda; a short read is
    // reported to it as false.
    const QString line = EepromImage::prepareGigabitSettings(gigabitImage, [&link](char *settings) {
        return link.read(RamGigabitSettings, settings, GigabitSettingsSize) == GigabitSettingsSize;
    });
    confirmation += line;
    // A non-empty line means the image was filled as blank, and the caller treats that as an
    // initializing write.
    return !line.isEmpty();
}

void placeGigabitRecord(char *gigabitImage, const char *record)
{
    EepromImage::placeGigabitRecord(gigabitImage, record);
}

namespace
{

// Why the procedure ends, as the operator is told.
struct Stop {
    Outcome outcome;
    QString title;
    QString text;
};

// Ends the procedure with a warning box that says why.
OperationResult stop(DeviceLink &link, OperationResult &result, const Stop &why)
{
    link.op().tell(why.title, why.text, MessageIcon::Warning);
    result.outcome = why.outcome;
    result.error = why.text;
    return link.finished(result);
}

// Why the file or the port text cannot be used, if they cannot. Only a
// 22-byte regular file of a 100/1000M record is written: the file may have
// been replaced since the Check stage looked at it.
std::optional<Stop> inputError(const Target &target, const RecordFile &file, MpcRecord &record)
{
    // The checks run in order (no path, a bad port text, then the record), and only the first
    // failure is reported.
    if (file.path.isEmpty())
        return Stop{Outcome::InvalidInput, QCoreApplication::translate("Dialog", "Operation Error"),
                    QCoreApplication::translate("Dialog", "Please Select MPC File First.")};
    if (!target.portOk)
        return Stop{
            Outcome::InvalidInput, QCoreApplication::translate("Dialog", "Module Setting Error"),
            QCoreApplication::translate("Dialog", "Invalid UDP Port Number.") + target.portText};
    // A loaded record of another family is reported here as an invalid file, not as a mismatch.
    if (file.loaded && record.interfaceKind() == InterfaceGigabit)
        return std::nullopt;
    // A path that no longer exists gets the cannot-open text; otherwise the file is called
    // invalid.
    const bool unopenable =
        record.failure == MpcRecord::LoadFailure::CannotOpen || !QFileInfo::exists(file.path);
    return Stop{Outcome::FileError, QCoreApplication::translate("Dialog", "MPC File Error"),
                unopenable
                    ? QCoreApplication::translate("Dialog", "Can't Open Selected MPC File(") +
                          file.path + ")."
                    : QCoreApplication::translate("Dialog", "Selected MPC File(") + file.path +
                          ") is Invalid."};
}

// Write enable on, the one block, write enable off (before the operator
// sees the result), and the box that tells the result.
OperationResult writeGigabitImage(DeviceLink &link, const RecordFile &file, const char *image,
                                  bool initialize, OperationResult &result)
{
    const Target &target = link.target();
    if (!link.enableEepromWrite())
        return stop(link, result,
                    {Outcome::Refused, QCoreApplication::translate("Dialog", "EEPROM Access Error"),
                     QCoreApplication::translate(
                         "Dialog", "Could not Set Write Enable EEPROM(%1:%2). Operation Failed.")
                         .arg(target.ipText)
                         .arg(target.port)});

    const int written = link.write(GigabitImageAddress, image, GigabitImageSize);
    // The disable is sent right after the write, before its count is checked, so a failed write
    // still tries to switch write enable off.
    result.disableFailed = !link.setEepromWriteEnable(false);
    // The byte count the client returned is shown in the message.
    if (written != GigabitImageSize)
        return stop(link, result,
                    {Outcome::Refused, QCoreApplication::translate("Dialog", "Write Error"),
                     EepromImage::withDisableFailure(
                         QCoreApplication::translate(
                             "Dialog", "Could not Write the Device(%1:%2) (%3). Operation Failed.")
                             .arg(target.ipText)
                             .arg(target.port)
                             .arg(written),
                         result.disableFailed)});

    // Only a full block is recorded as written, which a later read-back comparison uses.
    result.written.append({GigabitImageAddress, QByteArray(image, GigabitImageSize)});
    result.bytesWritten = GigabitImageSize;
    result.initialized = initialize;
    link.op().tell(
        QCoreApplication::translate("Dialog", "MPC Updated Successfully!"),
        EepromImage::withDisableFailure(
            EepromImage::updatedText(target.ipText, target.port, file.path), result.disableFailed),
        result.disableFailed ? MessageIcon::Warning : MessageIcon::Information);
    return link.finished(result);
}

} // namespace

OperationResult updateGigabitDevice(DeviceLink &link, const RecordFile &file)
{
    OperationResult result;
    const Target &target = link.target();
    link.setPhase(Phase::Read);

    // The record is copied once, so the input check and placeGigabitRecord use the same bytes.
    MpcRecord record = file.record;
    if (const std::optional<Stop> why = inputError(target, file, record))
        return stop(link, result, *why);

    link.aim();

    char gigabitImage[GigabitImageSize];
    // The current image is read first because only the record's part is replaced; the rest goes
    // back as read or as filled from RAM.
    if (link.read(GigabitImageAddress, gigabitImage, GigabitImageSize) != GigabitImageSize)
        return stop(link, result,
                    {Outcome::Unreachable,
                     QCoreApplication::translate("Dialog", "Module Access Error"),
                     EepromImage::communicationErrorText(target.ipText, target.port)});

    QString confirmation = EepromImage::confirmationText(target.ipText, target.port, file.path);
    // Blankness is decided before confirmation so that the confirmation text can already say the
    // settings will be filled.
    const bool initialize = prepareGigabitImage(link, gigabitImage, confirmation);
    if (!link.op().confirm(
            QCoreApplication::translate("Dialog", "Updating the Device Confirmation"), confirmation,
            MessageIcon::Information)) {
        result.outcome = Outcome::Cancelled;
        return link.finished(result);
    }

    placeGigabitRecord(gigabitImage, record.bytes());
    // The phase changes to Write only after confirmation, so the enable and the block write count
    // under it.
    link.setPhase(Phase::Write);
    return writeGigabitImage(link, file, gigabitImage, initialize, result);
}
