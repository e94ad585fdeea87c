#ifndef MESSAGEBOX_H
#define MESSAGEBOX_H

#include <QMessageBox>
#include <QString>

// Every message of the operations: a parentless modal box with the default
// window flags; no button is marked default. Returns the button pressed.
// The normal cursor shows while the box waits for the operator.
int showMessage(const QString &title, const QString &text, QMessageBox::Icon icon,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// The result box of a procedure that switched EEPROM write enable on. When
// switching it off failed, the operator is told: the text gets a line saying
// so and an Information box becomes a Warning.
int showResult(const QString &title, const QString &text, QMessageBox::Icon icon,
               bool disableFailed);

// The wait cursor for as long as an operation talks to the device.
class BusyCursor
{
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

#endif // MESSAGEBOX_H
