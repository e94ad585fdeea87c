/*
 * Writes a 100/1000M MPC record into the device's gigabit image. The path and port are checked and
 * the record is reloaded. The device's current image is read, and prepareGigabitImage fills its
 * settings part when the EEPROM counts as blank. After the operator confirms, the record is placed
 * and the whole image is written between write enable and disable. Each early return comes before
 * write enable is switched on.
 */
#include "dialog.h"

#include "device/eepromimage.h"
#include "device/messagebox.h"
#include "device/targetaddress.h"
#include "device/writeenable.h"
#include "mpc/mpcrecord.h"

#include <QFileInfo>
#include <QLineEdit>

using namespace DeviceMap;

void Dialog::updateGigabitDevice()
{
    const QLineEdit *ipEdit = findChild<QLineEdit *>(QStringLiteral("lineEditIP"));
    const QLineEdit *portEdit = findChild<QLineEdit *>(QStringLiteral("lineEditUDP"));
    // An empty text means that no file was chosen.
    const QString path = findChild<QLineEdit *>(QStringLiteral("lineEditMpc"))->text();

    if (path.isEmpty()) {
        showMessage(tr("Operation Error"), tr("Please Select MPC File First."),
                    QMessageBox::Warning);
        return;
    }

    bool portOk = false;
    const int port = parsePortText(portEdit->text(), &portOk);
    if (!portOk) {
        showMessage(tr("Module Setting Error"), tr("Invalid UDP Port Number.") + portEdit->text(),
                    QMessageBox::Warning);
        return;
    }

    // Only a 22-byte regular file of a 100/1000M record is written: the file
    // may have been replaced since the Check stage looked at it.
    MpcRecord record;
    if (!record.load(path) || record.interfaceKind() != InterfaceGigabit) {
        // A missing file counts as unopenable, whatever the loader's own failure was.
        const bool unopenable =
            record.failure == MpcRecord::LoadFailure::CannotOpen || !QFileInfo::exists(path);
        showMessage(tr("MPC File Error"),
                    unopenable ? tr("Can't Open Selected MPC File(") + path + ")."
                               : tr("Selected MPC File(") + path + ") is Invalid.",
                    QMessageBox::Warning);
        return;
    }

    pointClientAtTarget(ipEdit->text(), port);

    // A full image must come back before anything is changed; a short read ends the update.
    char gigabitImage[GigabitImageSize];
    if (client.read(GigabitImageAddress, gigabitImage, GigabitImageSize) != GigabitImageSize) {
        showMessage(tr("Module Access Error"),
                    EepromImage::communicationErrorText(ipEdit->text(), port),
                    QMessageBox::Warning);
        return;
    }

    QString confirmation = EepromImage::confirmationText(ipEdit->text(), port, path);
    // The result is not needed here: a blank EEPROM only adds a line to the confirmation text.
    prepareGigabitImage(gigabitImage, confirmation);
    if (showMessage(tr("Updating the Device Confirmation"), confirmation, QMessageBox::Information,
                    QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;

    // A cancel returned before this, so the device has only been read, never written, in that
    // case.
    placeGigabitRecord(gigabitImage, record.bytes());

    if (!enableEepromWrite(client)) {
        showMessage(tr("EEPROM Access Error"),
                    tr("Could not Set Write Enable EEPROM(%1:%2). Operation Failed.")
                        .arg(ipEdit->text())
                        .arg(port),
                    QMessageBox::Warning);
        return;
    }

    // One write of the whole image; a short count appears as %3 in the error box.
    const int written = client.write(GigabitImageAddress, gigabitImage, GigabitImageSize);
    // Write enable goes off before the operator sees the result.
    const bool disableFailed = !client.setEepromWriteEnable(false);
    if (written == GigabitImageSize)
        showResult(tr("MPC Updated Successfully!"),
                   EepromImage::updatedText(ipEdit->text(), port, path), QMessageBox::Information,
                   disableFailed);
    else
        showResult(tr("Write Error"),
                   tr("Could not Write the Device(%1:%2) (%3). Operation Failed.")
                       .arg(ipEdit->text())
                       .arg(port)
                       .arg(written),
                   QMessageBox::Warning, disableFailed);
}
