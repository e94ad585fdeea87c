#include "writegigabit.h"

#include "devicelink.h"
#include "devicemap.h"
#include "eepromimage.h"

#include <QCoreApplication>
#include <QFileInfo>

using namespace DeviceMap;

bool prepareGigabitImage(DeviceLink &link, char *gigabitImage, QString &confirmation)
{
    const QString line = EepromImage::prepareGigabitSettings(gigabitImage, [&link](char *settings) {
        return link.read(RamGigabitSettings, settings, GigabitSettingsSize) == GigabitSettingsSize;
    });
    confirmation += line;
    return !line.isEmpty();
}

void placeGigabitRecord(char *gigabitImage, const char *record)
{
    EepromImage::placeGigabitRecord(gigabitImage, record);
}

OperationResult updateGigabitDevice(DeviceLink &link, const RecordFile &file)
{
    OperationResult result;
    Operator &op = link.op();
    const Target &target = link.target();
    link.setPhase(Phase::Read);
    const auto fail = [&](Outcome outcome, const QString &title, const QString &text) {
        op.tell(title, text, MessageIcon::Warning);
        result.outcome = outcome;
        result.error = text;
        return link.finished(result);
    };

    if (file.path.isEmpty())
        return fail(Outcome::InvalidInput, QCoreApplication::translate("Dialog", "Operation Error"),
                    QCoreApplication::translate("Dialog", "Please Select MPC File First."));
    if (!target.portOk)
        return fail(
            Outcome::InvalidInput, QCoreApplication::translate("Dialog", "Module Setting Error"),
            QCoreApplication::translate("Dialog", "Invalid UDP Port Number.") + target.portText);

    // Only a 22-byte regular file of a 100/1000M record is written: the file
    // may have been replaced since the Check stage looked at it.
    MpcRecord record = file.record;
    if (!file.loaded || record.interfaceKind() != InterfaceGigabit) {
        const bool unopenable =
            record.failure == MpcRecord::LoadFailure::CannotOpen || !QFileInfo::exists(file.path);
        return fail(Outcome::FileError, QCoreApplication::translate("Dialog", "MPC File Error"),
                    unopenable
                        ? QCoreApplication::translate("Dialog", "Can't Open Selected MPC File(") +
                              file.path + ")."
                        : QCoreApplication::translate("Dialog", "Selected MPC File(") + file.path +
                              ") is Invalid.");
    }

    link.aim();

    char gigabitImage[GigabitImageSize];
    if (link.read(GigabitImageAddress, gigabitImage, GigabitImageSize) != GigabitImageSize)
        return fail(Outcome::Unreachable,
                    QCoreApplication::translate("Dialog", "Module Access Error"),
                    EepromImage::communicationErrorText(target.ipText, target.port));

    QString confirmation = EepromImage::confirmationText(target.ipText, target.port, file.path);
    const bool initialize = prepareGigabitImage(link, gigabitImage, confirmation);
    if (!op.confirm(QCoreApplication::translate("Dialog", "Updating the Device Confirmation"),
                    confirmation, MessageIcon::Information)) {
        result.outcome = Outcome::Cancelled;
        return link.finished(result);
    }

    placeGigabitRecord(gigabitImage, record.bytes());
    link.setPhase(Phase::Write);

    if (!link.enableEepromWrite())
        return fail(Outcome::Refused, QCoreApplication::translate("Dialog", "EEPROM Access Error"),
                    QCoreApplication::translate(
                        "Dialog", "Could not Set Write Enable EEPROM(%1:%2). Operation Failed.")
                        .arg(target.ipText)
                        .arg(target.port));

    const int written = link.write(GigabitImageAddress, gigabitImage, GigabitImageSize);
    // Write enable goes off before the operator sees the result.
    result.disableFailed = !link.setEepromWriteEnable(false);
    if (written == GigabitImageSize) {
        result.written.append({GigabitImageAddress, QByteArray(gigabitImage, GigabitImageSize)});
        result.bytesWritten = GigabitImageSize;
        result.initialized = initialize;
        op.tell(QCoreApplication::translate("Dialog", "MPC Updated Successfully!"),
                EepromImage::withDisableFailure(
                    EepromImage::updatedText(target.ipText, target.port, file.path),
                    result.disableFailed),
                result.disableFailed ? MessageIcon::Warning : MessageIcon::Information);
        return link.finished(result);
    }
    return fail(Outcome::Refused, QCoreApplication::translate("Dialog", "Write Error"),
                EepromImage::withDisableFailure(
                    QCoreApplication::translate(
                        "Dialog", "Could not Write the Device(%1:%2) (%3). Operation Failed.")
                        .arg(target.ipText)
                        .arg(target.port)
                        .arg(written),
                    result.disableFailed));
}
