#include "dialog.h"

#include "device/eepromimage.h"
#include "device/messagebox.h"
#include "device/targetaddress.h"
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

        if (!client.setEepromWriteEnable(true)) {
            // Enable was refused: nothing to switch off again.
            errorText = tr("Could not set EEPROM Write Enable.");
        } else {
            if (client.write(EepromBase, eepromImage, length) != length) {
                errorText = tr("Could not write to Device.");
            } else {
                information = EepromImage::updatedText(ipEdit->text(), port, path);
                if (initialize)
                    copyExtensionArea(information);
            }
            client.setEepromWriteEnable(false);
        }
    }

    if (!errorText.isEmpty())
        showMessage(tr("MPC File or Device Error"), errorText, QMessageBox::Critical);
    if (!information.isEmpty())
        showMessage(tr("EEPROM Initialize Information."), information, QMessageBox::Information);
}
