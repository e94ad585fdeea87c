/*
 * Sets up one Write through the real window. The constructor aims the dialog at the fixture's
 * simulator and fills the record path. planAnswers has to come before clickWrite so the boxes get
 * answered, and verifyEnded judges the outcome from the notes gathered at each box.
 */
#include "writewindow.h"

#include "harness/traffic.h"

#include <QPushButton>
#include <QtTest>

WriteWindow::WriteWindow(KamoSimulator::Family family, bool eepromBlank, const QString &recordPath)
    : fixture(family, eepromBlank)
{
    fixture.aim(dialog);
    setLineEdit(dialog, "lineEditMpc", recordPath);
}

void WriteWindow::planAnswers(const QList<ExpectedBox> &boxes, QMessageBox::StandardButton confirm)
{
    ::planAnswers(answerer, boxes, confirm, [this](bool isConfirmation) {
        // Runs as each box shows, so the counts record what the device had seen at that moment.
        countsAtBoxes << fixture.sim.transactionCount();
        if (isConfirmation)
            writesAtConfirmation << writeCount(fixture.sim);
    });
}

void WriteWindow::clickWrite()
{
    auto *button = dialog.findChild<QPushButton *>(QStringLiteral("Write_MPCX"));
    QVERIFY(button);
    button->click();
}

void WriteWindow::verifyEnded() const
{
    verifyWriteEnded(fixture.sim, answerer, writesAtConfirmation);
}
