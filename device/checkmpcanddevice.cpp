#include "dialog.h"

// TODO(stub): replaced by the real operation.
bool Dialog::checkMpcAndDevice(QString &, int &, bool &)
{
    return false;
}
void Dialog::on_Check_clicked() {}
