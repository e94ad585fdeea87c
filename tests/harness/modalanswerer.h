#ifndef MODALANSWERER_H
#define MODALANSWERER_H

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// What a modal dialog looked like when it was shown.
struct ShownDialog {
    QString className; // e.g. "QMessageBox", "QFileDialog", "AboutDialog"
    QString title;
    QString text; // QMessageBox::text(), empty for other dialogs
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton; // explicitly set default
    QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;  // explicitly set escape
    bool hasParent = false;
};

// Answers modal dialogs as a test plans, in the order they appear, and records
// each one. Polls QApplication::activeModalWidget() every 10 ms so that it
// works inside any nested modal loop. A dialog that appears when the plan is
// used up is recorded as unexpected and rejected, so a test never hangs.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    using Action = std::function<void(QWidget *)>;

    ModalAnswerer();
    ~ModalAnswerer() override;

    // Plan the answer to the next dialog that appears.
    ModalAnswerer &thenPress(QMessageBox::StandardButton button); // message box button
    ModalAnswerer &thenClose();                                   // title bar close / reject
    ModalAnswerer &thenDo(Action action);                         // anything else

    QList<ShownDialog> shown() const { return dialogs; }
    int unexpected() const { return unexpectedCount; }
    bool planUsedUp() const { return plan.isEmpty(); }
    void reset();

    static ShownDialog describe(QWidget *dialog);
    static void press(QWidget *messageBox, QMessageBox::StandardButton button);

private:
    void poll();

    QTimer timer;
    QList<Action> plan;
    QList<ShownDialog> dialogs;
    QPointer<QWidget> lastHandled;
    int unexpectedCount = 0;
};

#endif // MODALANSWERER_H
