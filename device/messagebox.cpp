/*
 * Implements the message boxes and the wait cursor declared in the header. Both work through Qt's
 * application-wide override cursor stack, so each set is paired with a restore.
 */
#include "device/messagebox.h"

#include <QApplication>
#include <QCoreApplication>

int showMessage(const QString &title, const QString &text, QMessageBox::Icon icon,
                QMessageBox::StandardButtons buttons)
{
    // Pushed over a BusyCursor's wait cursor and popped after exec, so the wait cursor returns
    // once the box closes.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    QMessageBox box(icon, title, text, buttons);
    const int answer = box.exec();
    QApplication::restoreOverrideCursor();
    return answer;
}

int showResult(const QString &title, const QString &text, QMessageBox::Icon icon,
               bool disableFailed)
{
    if (!disableFailed)
        return showMessage(title, text, icon);
    // Critical and Warning stay as they are; only Information is raised to Warning.
    return showMessage(
        title,
        text + QStringLiteral("\r\n") +
            QCoreApplication::translate("Dialog", "Could not reset EEPROM Write Enable."),
        icon == QMessageBox::Information ? QMessageBox::Warning : icon);
}

BusyCursor::BusyCursor()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

BusyCursor::~BusyCursor()
{
    QApplication::restoreOverrideCursor();
}
