#ifndef MESSAGEBOXOPERATOR_H
#define MESSAGEBOXOPERATOR_H

#include "operatorinterface.h"

#include <QMessageBox>
#include <QString>

// Every message of the window: a parentless modal box with the default
// window flags; no button is marked default. Returns the button pressed.
// The normal cursor shows while the box waits for the operator.
int showMessage(const QString &title, const QString &text, QMessageBox::Icon icon,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// The operator at the window: confirmations are Ok/Cancel boxes, results
// Ok boxes.
class MessageBoxOperator : public Operator
{
public:
    bool confirm(const QString &title, const QString &text, MessageIcon icon) override;
    void tell(const QString &title, const QString &text, MessageIcon icon) override;
};

// The wait cursor for as long as an operation talks to the device.
class BusyCursor
{
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

#endif // MESSAGEBOXOPERATOR_H
