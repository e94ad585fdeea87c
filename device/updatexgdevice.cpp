#include "dialog.h"

#include "device/eepromimage.h"
#include "device/messagebox.h"
#include "device/targetaddress.h"
#include "device/writeenable.h"
#include "mpc/mpcrecord.h"

#include <QCheckBox>
#include <QLineEdit>

using namespace DeviceMap;

void Dialog::updateXgDevice()
{
    const QString path = findChild<QLineEdit *>(QStringLiteral("lineEditMpc"))->text();
    MpcRecord record;
    if (!record.load(path)) {
        showMessage(tr("Operation Error"), record.errorText, QMessageBox::Critical);
        return;
    }

    const bool forceInit = findChild<QCheckBox *>(QStringLiteral("check_init_eeprom"))->isChecked();
    const QLineEdit *ipEdit = findChild<QLineEdit *>(QStringLiteral("lineEditIP"));
    bool portOk = false;
    const int port =
        parsePortText(findChild<QLineEdit *>(QStringLiteral("lineEditUDP"))->text(), &portOk);

    if (!prepareEepromImage(forceInit)) {
        // A bad port text has had its own box; anything else was a failed
        // device read and must not end in silence.
        if (portOk)
            showMessage(tr("Module Access Error"),
                        EepromImage::communicationErrorText(ipEdit->text(), port),
                        QMessageBox::Warning);
        return;
    }

    QString errorText = EepromImage::xgPairError(record.interfaceKind(), deviceIsXg);
    QString information;
    const bool initialize = forceInit || needsInit;

    if (errorText.isEmpty()) {
        const QString confirmation =
            EepromImage::xgConfirmationText(ipEdit->text(), port, path, initialize);
        if (showMessage(tr("Confirmation for Device Updating"), confirmation,
                        QMessageBox::Information,
                        QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
            return;

        placeXgRecord(record.bytes());
        const int length = EepromImage::xgWriteLength(initialize);

        bool disableFailed = false;
        if (!enableEepromWrite(client)) {
            errorText = tr("Could not set EEPROM Write Enable.");
        } else {
            if (client.write(EepromBase, eepromImage, length) != length) {
                errorText = tr("Could not write to Device.");
                // The device may have performed a lost initializing write:
                // its state then reads initialized and a plain retry would
                // leave the settings and the extension area as they are.
                if (initialize)
                    errorText += QStringLiteral("\r\n") +
                                 tr("The EEPROM may be partly initialized. Write again with "
                                    "\"Initialize EEPROM\" ticked.");
            } else {
                information = EepromImage::updatedText(ipEdit->text(), port, path);
                if (initialize)
                    copyExtensionArea(information);
            }
            disableFailed = !client.setEepromWriteEnable(false);
        }
        // A failed disable is told once, in whichever box reports the result.
        if (!errorText.isEmpty())
            showResult(tr("MPC File or Device Error"), errorText, QMessageBox::Critical,
                       disableFailed);
        if (!information.isEmpty())
            showResult(tr("EEPROM Initialize Information."), information, QMessageBox::Information,
                       disableFailed);
        return;
    }

    showMessage(tr("MPC File or Device Error"), errorText, QMessageBox::Critical);
}
