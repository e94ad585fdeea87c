// Address texts that cannot be a device: nothing reaches the simulator (which
// 0.0.0.0 would reach over loopback), and every operation says so at once
// instead of waiting for replies to requests that were never sent.

#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "kamosimulator.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QtTest>

class tst_UnusableTarget : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { verifyNoWindowOpen(); }
    void operations_data();
    void operations();
};

void tst_UnusableTarget::operations_data()
{
    QTest::addColumn<QString>("ipText");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QList<ExpectedBox>>("boxes");

    const auto okCancel = QMessageBox::Ok | QMessageBox::Cancel;
    const ExpectedBox clearConfirmation{
        "Confirm License Cancellation",
        "Are you sure you want to delete the MPC license information from this device?",
        QMessageBox::Question, okCancel};
    const auto enableError = [](const QString &ip) {
        return ExpectedBox{"EEPROM Access Error",
                           "Could not Set Write Enable EEPROM(" + ip +
                               ":{port}). Operation Failed.",
                           QMessageBox::Warning, QMessageBox::Ok};
    };
    const auto checkReport = [](const QString &ip) {
        return ExpectedBox{
            "OK", "MPC(X) File :  Not Selected.\r\nDevice " + ip + " : Error. Could not access",
            QMessageBox::Critical, QMessageBox::Ok};
    };
    // Broadcast and multicast texts are refused by the same rule (see
    // tst_targetaddress); they are not sent here, where a fault would let a
    // datagram leave loopback.
    for (const char *ip : {"000.000.000.000", "0.0.0.0", "999.999.999.999"}) {
        QTest::addRow("%s, Check", ip) << ip << "Check" << QList<ExpectedBox>{checkReport(ip)};
        QTest::addRow("%s, Clear", ip)
            << ip << "ClearMPC" << QList<ExpectedBox>{clearConfirmation, enableError(ip)};
    }
}

void tst_UnusableTarget::operations()
{
    QFETCH(QString, ipText);
    QFETCH(QString, button);
    QFETCH(QList<ExpectedBox>, boxes);

    SimFixture fixture;
    Dialog dialog;
    fixture.aim(dialog); // the simulator's port, so that 0.0.0.0 would reach it
    setLineEdit(dialog, "lineEditIP", ipText);

    ModalAnswerer answerer;
    planAnswers(answerer, boxes, QMessageBox::Ok);
    QElapsedTimer timer;
    timer.start();
    dialog.findChild<QPushButton *>(button)->click();
    const qint64 elapsed = timer.elapsed();

    compareBoxes(answerer.shown(), boxes, fixture.portText(), QString());
    QCOMPARE(answerer.unexpected(), 0);
    QCOMPARE(fixture.sim.transactionCount(), 0);
    // No reply is waited for (an unanswered request costs about 5 s).
    QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
}

QTEST_MAIN(tst_UnusableTarget)
#include "tst_unusabletarget.moc"
