/*
 * Plans the answers to a test's message boxes through a ModalAnswerer and checks afterwards what
 * it recorded. planAnswers must run before the code under test opens its boxes, because a box that
 * finds no planned answer is closed as unexpected.
 */
#include "expectedboxes.h"

#include "harness/traffic.h"
#include "kamosimulator.h"

#include <QApplication>
#include <QtTest>

QString fillIn(QString text, const QString &port, const QString &path)
{
    // The path is inserted last, so a {port} or {ip} inside it stays as written.
    return text.replace("{ip}", "127.0.0.1").replace("{port}", port).replace("{path}", path);
}

void compareBoxes(const QList<ShownDialog> &shown, const QList<ExpectedBox> &expected,
                  const QString &port, const QString &path)
{
    // The counts are compared first so the loop never indexes past either list. A failing QCOMPARE
    // returns from this helper only.
    QCOMPARE(shown.size(), expected.size());
    for (int i = 0; i < shown.size(); ++i) {
        QCOMPARE(shown[i].className, QString("QMessageBox"));
        QCOMPARE(shown[i].title, expected[i].title);
        QCOMPARE(shown[i].text, fillIn(expected[i].text, port, path));
        QCOMPARE(shown[i].icon, expected[i].icon);
        QCOMPARE(shown[i].buttons, expected[i].buttons);
        QCOMPARE(shown[i].defaultButton, QMessageBox::NoButton);
        QCOMPARE(shown[i].escapeButton, QMessageBox::NoButton);
        QVERIFY(!shown[i].hasParent);
    }
}

void planAnswers(ModalAnswerer &answerer, const QList<ExpectedBox> &boxes,
                 QMessageBox::StandardButton confirm,
                 const std::function<void(bool isConfirmation)> &beforeAnswer)
{
    for (const ExpectedBox &box : boxes) {
        // A box with Cancel among its buttons counts as a confirmation. With confirm Cancel, an
        // Ok|Cancel box gets Cancel while a plain Ok box still gets Ok.
        const bool isConfirmation = box.buttons.testFlag(QMessageBox::Cancel);
        const QMessageBox::StandardButton answer = isConfirmation ? confirm : QMessageBox::Ok;
        // beforeAnswer is copied into the action, which runs later, when the box appears, long
        // after this call has returned.
        answerer.thenDo([beforeAnswer, isConfirmation, answer](QWidget *w) {
            if (beforeAnswer)
                beforeAnswer(isConfirmation);
            ModalAnswerer::press(w, answer);
        });
    }
}

void verifyWriteEnded(const KamoSimulator &sim, const ModalAnswerer &answerer,
                      const QList<int> &writesAtConfirmation)
{
    QVERIFY2(noViolations(sim), "EEPROM written while disabled, or RAM written");
    QVERIFY2(!sim.writeEnabled(), "the device was left write-enabled");
    // Each count was noted while a confirmation was still open, so any non-zero value means a
    // write came before the answer.
    for (int writes : writesAtConfirmation)
        QCOMPARE(writes, 0);
    QCOMPARE(answerer.unexpected(), 0);
    QVERIFY2(answerer.planUsedUp(), "an expected box did not appear");
}

void verifyNoWindowOpen()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY2(!w->isVisible(), qPrintable(w->windowTitle() + " left open"));
}
