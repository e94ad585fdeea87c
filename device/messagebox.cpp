#include "device/messagebox.h"

int showMessage(const QString &title, const QString &text, QMessageBox::Icon icon,
                QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons);
    return box.exec();
}
