/*
 * Shows the window's message boxes and manages the override cursor around them. showMessage pushes
 * an arrow cursor for as long as a box waits. MessageBoxOperator answers the Operator interface
 * through showMessage after mapping its icon type. BusyCursor pushes a wait cursor for its own
 * lifetime.
 */
#include "messageboxoperator.h"

#include <QApplication>

namespace
{

QMessageBox::Icon boxIcon(MessageIcon icon)
{
    // MessageIcon::Question, and any value outside the listed cases, ends at the Question icon
    // after the switch.
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Critical:
        return QMessageBox::Critical;
    case MessageIcon::Question:
        break;
    }
    return QMessageBox::Question;
}

} // namespace

int showMessage(const QString &title, const QString &text, QMessageBox::Icon icon,
                QMessageBox::StandardButtons buttons)
{
    // Override cursors stack: this arrow sits above any BusyCursor's wait cursor, and the restore
    // pops only the arrow, so the wait cursor returns.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    QMessageBox box(icon, title, text, buttons);
    const int answer = box.exec();
    QApplication::restoreOverrideCursor();
    return answer;
}

bool MessageBoxOperator::confirm(const QString &title, const QString &text, MessageIcon icon)
{
    // True only for the Ok button; any other result counts as a refusal.
    return showMessage(title, text, boxIcon(icon), QMessageBox::Ok | QMessageBox::Cancel) ==
           QMessageBox::Ok;
}

void MessageBoxOperator::tell(const QString &title, const QString &text, MessageIcon icon)
{
    showMessage(title, text, boxIcon(icon));
}

BusyCursor::BusyCursor()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

BusyCursor::~BusyCursor()
{
    QApplication::restoreOverrideCursor();
}
