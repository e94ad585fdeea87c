#ifndef WRITEWINDOW_H
#define WRITEWINDOW_H

#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"

#include <QList>
#include <QString>

// One Write through the real window, for either family: a simulator, the
// window aimed at it with a record file, the answers to its boxes, and what
// the device had seen when each box showed.
class WriteWindow
{
public:
    WriteWindow(KamoSimulator::Family family, bool eepromBlank, const QString &recordPath);

    // Plans one answer per box (Ok, or `confirm` for an Ok/Cancel box) and
    // notes the device's transaction count at each box and its write count
    // at each confirmation.
    void planAnswers(const QList<ExpectedBox> &boxes, QMessageBox::StandardButton confirm);
    void clickWrite();
    // What must hold after every Write (see verifyWriteEnded).
    void verifyEnded() const;

    SimFixture fixture;
    Dialog dialog;
    ModalAnswerer answerer;
    QList<int> countsAtBoxes;
    QList<int> writesAtConfirmation;
};

#endif // WRITEWINDOW_H
