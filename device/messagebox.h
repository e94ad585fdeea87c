#ifndef MESSAGEBOX_H
#define MESSAGEBOX_H

#include <QMessageBox>
#include <QString>

// Every message of the operations: a parentless modal box with the default
// window flags; no button is marked default. Returns the button pressed.
int showMessage(const QString &title, const QString &text, QMessageBox::Icon icon,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok);

#endif // MESSAGEBOX_H
