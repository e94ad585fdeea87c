#ifndef EXPECTEDBOXES_H
#define EXPECTEDBOXES_H

#include "harness/modalanswerer.h"

#include <QList>
#include <QMessageBox>
#include <QMetaType>
#include <QString>

#include <functional>

class KamoSimulator;

// A message box a test expects. The text may hold {ip}, {port} and {path},
// filled in by fillIn() when it is compared.
struct ExpectedBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

Q_DECLARE_METATYPE(ExpectedBox)

// text with {ip} as 127.0.0.1 (the simulator's address), {port} and {path}
// as given.
QString fillIn(QString text, const QString &port, const QString &path);

// Compares the boxes shown with the expected ones, in order: their number,
// each a plain QMessageBox without a parent and without an explicitly set
// default or escape button, with the title, filled-in text, icon and buttons.
void compareBoxes(const QList<ShownDialog> &shown, const QList<ExpectedBox> &expected,
                  const QString &port, const QString &path);

// Plans one answer per expected box: `confirm` for a box with Cancel (a
// confirmation), Ok for any other. beforeAnswer(isConfirmation) runs while
// the box is shown, to note the device's state at that moment.
void planAnswers(ModalAnswerer &answerer, const QList<ExpectedBox> &boxes,
                 QMessageBox::StandardButton confirm,
                 const std::function<void(bool isConfirmation)> &beforeAnswer = {});

// What must hold after every Write, whatever happened: the device saw no
// violation and has write enable off, no write was made before a
// confirmation was answered (the write counts noted then), and every planned
// box appeared and no other.
void verifyWriteEnded(const KamoSimulator &sim, const ModalAnswerer &answerer,
                      const QList<int> &writesAtConfirmation);

// Fails for a top-level window or box still visible.
void verifyNoWindowOpen();

#endif // EXPECTEDBOXES_H
