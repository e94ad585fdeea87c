#include "dialog.h"

#include "device/messagebox.h"
#include "mpc/mpcrecord.h"

void Dialog::on_Write_MPCX_clicked()
{
    const BusyCursor busy;
    QString report;
    int mpcInterface = InterfaceUnknown;
    bool commError = false;
    if (!checkMpcAndDevice(report, mpcInterface, commError)) {
        showMessage(tr("OK"), report, QMessageBox::Critical);
        return;
    }

    switch (mpcInterface) {
    case InterfaceGigabit:
        updateGigabitDevice();
        break;
    case InterfaceXg:
        updateXgDevice();
        break;
    default:
        // A file of unknown product matches a 100/1000M device in the Check;
        // the operator must learn that nothing was written.
        showMessage(
            tr("MPC File Error"),
            tr("The product of the MPC file is unknown. Nothing was written to the device."),
            QMessageBox::Warning);
        break;
    }
}
