#include "modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMetaObject>
#include <QPushButton>
#include <QtDebug>

namespace
{

// A visible modal dialog: the active modal widget, or a modal top-level
// dialog when Qt has not (yet) registered one. The main window is a dialog
// too, but it is shown without modality and so never matches.
QWidget *findModal()
{
    if (QWidget *active = QApplication::activeModalWidget())
        return active->isVisible() ? active : nullptr;
    const auto topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        if (widget->isVisible() && widget->isModal() && qobject_cast<QDialog *>(widget))
            return widget;
    }
    return nullptr;
}

// Closes like the title bar's close button; falls back to reject() where the
// close is refused (a message box without an escape button ignores it).
void closeDialog(QWidget *widget)
{
    widget->close();
    if (widget->isVisible()) {
        if (auto *dialog = qobject_cast<QDialog *>(widget))
            dialog->reject();
    }
}

} // namespace

ModalAnswerer::ModalAnswerer()
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer.start();
}

ModalAnswerer::~ModalAnswerer() = default;

ModalAnswerer &ModalAnswerer::thenPress(QMessageBox::StandardButton button)
{
    plan.append([button](QWidget *dialog) { press(dialog, button); });
    return *this;
}

ModalAnswerer &ModalAnswerer::thenClose()
{
    plan.append(closeDialog);
    return *this;
}

ModalAnswerer &ModalAnswerer::thenDo(Action action)
{
    plan.append(std::move(action));
    return *this;
}

void ModalAnswerer::reset()
{
    plan.clear();
    dialogs.clear();
    lastHandled = nullptr;
    unexpectedCount = 0;
}

ShownDialog ModalAnswerer::describe(QWidget *dialog)
{
    ShownDialog shown;
    shown.className = QString::fromLatin1(dialog->metaObject()->className());
    shown.title = dialog->windowTitle();
    shown.hasParent = dialog->parentWidget() != nullptr;
    if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
        shown.text = box->text();
        shown.icon = box->icon();
        shown.buttons = box->standardButtons();
        // Only what was set explicitly; Qt's automatic choices are not recorded here.
        if (box->defaultButton())
            shown.defaultButton = box->standardButton(box->defaultButton());
        if (box->escapeButton())
            shown.escapeButton = box->standardButton(box->escapeButton());
    }
    return shown;
}

void ModalAnswerer::press(QWidget *messageBox, QMessageBox::StandardButton button)
{
    auto *box = qobject_cast<QMessageBox *>(messageBox);
    QAbstractButton *target = box ? box->button(button) : nullptr;
    if (!target) {
        // Never leave the test hanging in the box's loop.
        qWarning("ModalAnswerer: %s has no button 0x%x; closing it instead",
                 messageBox->metaObject()->className(), unsigned(button));
        closeDialog(messageBox);
        return;
    }
    target->click();
}

void ModalAnswerer::poll()
{
    QWidget *dialog = findModal();
    if (!dialog || dialog == lastHandled)
        return;
    lastHandled = dialog;
    dialogs.append(describe(dialog));

    Action action;
    if (plan.isEmpty()) {
        ++unexpectedCount;
        action = closeDialog;
    } else {
        action = plan.takeFirst();
    }
    // Act from a posted call, not from this timer's slot: an action that opens
    // another modal dialog would otherwise block this timer in its nested loop.
    QPointer<QWidget> target(dialog);
    QMetaObject::invokeMethod(
        this,
        [target, action]() {
            if (target)
                action(target);
        },
        Qt::QueuedConnection);
}
