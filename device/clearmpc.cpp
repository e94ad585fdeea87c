/*
 * Erases the MPC record on the device that the IP and UDP fields name. The work runs in a lambda
 * so that each of its early returns still passes through the re-enabling of the button. The wait
 * cursor is a scoped object, and each box swaps in the arrow cursor while it waits.
 */
#include "dialog.h"

#include "device/devicemap.h"
#include "device/messagebox.h"
#include "device/targetaddress.h"
#include "device/writeenable.h"

#include <QByteArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtDebug>

// Erases the MPC record: after confirmation, fills the record range of the
// EEPROM with 0xFF in 16-byte writes between write enable and disable.
void Dialog::on_ClearMPC_clicked()
{
    // When no button is found, the disabling and re-enabling are skipped.
    auto *button = findChild<QPushButton *>(QStringLiteral("ClearMPC"));

    // The button stays disabled for the whole run, boxes included, so that a
    // second click cannot start another erase.
    if (button)
        button->setEnabled(false);
    const BusyCursor busy;

    const auto clear = [this]() {
        const int answer = showMessage(
            tr("Confirm License Cancellation"),
            tr("Are you sure you want to delete the MPC license information from this device?"),
            QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel);
        if (answer != QMessageBox::Ok) {
            // A cancel leaves the device untouched: write enable has not been switched on yet.
            qDebug("Cancel");
            return;
        }

        auto *ip = findChild<QLineEdit *>(QStringLiteral("lineEditIP"));
        auto *udp = findChild<QLineEdit *>(QStringLiteral("lineEditUDP"));
        bool portOk = false;
        const int port = parsePortText(udp->text(), &portOk);
        if (!portOk) {
            showMessage(tr("Module Setting Error"), tr("Invalid UDP Port Number.") + udp->text(),
                        QMessageBox::Warning);
            return;
        }

        // The client's address and port are set before any device traffic.
        pointClientAtTarget(ip->text(), port);

        // On failure, enableEepromWrite has already sent a disable, so none follows here.
        if (!enableEepromWrite(client)) {
            showMessage(tr("EEPROM Access Error"),
                        tr("Could not Set Write Enable EEPROM(%1:%2). Operation Failed.")
                            .arg(ip->text(), QString::number(port)),
                        QMessageBox::Warning);
            return;
        }

        // One buffer covers the whole range with BlankByte; each chunk writes its own slice of it.
        const QByteArray fill(DeviceMap::ClearChunks * DeviceMap::ClearChunkSize,
                              char(DeviceMap::BlankByte));
        // Starting at the chunk size means no failure; a failed write stores the count that it
        // returned.
        int failedResult = DeviceMap::ClearChunkSize;
        for (int chunk = 0; chunk < DeviceMap::ClearChunks; ++chunk) {
            const int offset = chunk * DeviceMap::ClearChunkSize;
            // With ClearChunkSize 16, chunk 2 has offset 32 and is written at ClearStart + 32.
            const quint32 address = DeviceMap::ClearStart + quint32(offset);
            const int result =
                client.write(address, fill.constData() + offset, DeviceMap::ClearChunkSize);
            qDebug("write %08X %d bytes return %d", address, DeviceMap::ClearChunkSize, result);
            if (result != DeviceMap::ClearChunkSize) {
                failedResult = result;
                // The first failing chunk ends the loop, so the chunks before it stay erased and
                // the later ones are not tried.
                break;
            }
        }

        // Write enable goes off before the operator sees the result.
        const bool disableFailed = !client.setEepromWriteEnable(false);

        if (failedResult != DeviceMap::ClearChunkSize)
            showResult(tr("Write Error"),
                       tr("Can't Write Vorla Module(%1:%2) (%3)")
                           .arg(ip->text(), QString::number(port), QString::number(failedResult)),
                       QMessageBox::Warning, disableFailed);
        else
            showResult(tr("MPC Updated Successfully!"),
                       tr("Succeeded in Cleared MPC from the Vorla module(%1:%2)")
                           .arg(ip->text(), QString::number(port)),
                       QMessageBox::Information, disableFailed);
    };
    // Runs at once; the lambda only gives the steps a common exit before the button is enabled
    // again.
    clear();

    if (button)
        button->setEnabled(true);
}
