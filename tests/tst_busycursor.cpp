// The wait cursor shows while an operation talks to the device, the normal
// cursor while a box waits for the operator, and none is left behind.

#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace
{

// The application's cursor: -1 for none, else its shape.
int cursorShape()
{
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor ? int(cursor->shape()) : -1;
}

} // namespace

class tst_BusyCursor : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { verifyNoWindowOpen(); }
    void operations_data();
    void operations();
};

void tst_BusyCursor::operations_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("boxes");

    QTest::newRow("Check") << "Check" << 1;
    QTest::newRow("Write MPC(X)") << "Write_MPCX" << 2;
    QTest::newRow("Clear MPCX") << "ClearMPC" << 2;
}

void tst_BusyCursor::operations()
{
    QFETCH(QString, button);
    QFETCH(int, boxes);

    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "r.mpcx", makeSampleRecord(2, "VX10XG"));
    SimFixture fixture;
    Dialog dialog;
    fixture.aim(dialog);
    setLineEdit(dialog, "lineEditMpc", path);

    // The simulator answers while the window's thread is blocked in the
    // transaction, so the cursor it notes is the one shown during it.
    std::atomic<int> transactions{0};
    std::atomic<int> notWaitCursor{0};
    fixture.sim.setObserver([&](const KamoSimulator::Transaction &) {
        ++transactions;
        if (cursorShape() != int(Qt::WaitCursor))
            ++notWaitCursor;
    });

    QList<int> shapesAtBoxes;
    ModalAnswerer answerer;
    for (int i = 0; i < boxes; ++i)
        answerer.thenDo([&](QWidget *box) {
            shapesAtBoxes << cursorShape();
            ModalAnswerer::press(box, QMessageBox::Ok);
        });
    QCOMPARE(cursorShape(), -1);
    dialog.findChild<QPushButton *>(button)->click();
    fixture.sim.setObserver({});

    QCOMPARE(answerer.shown().size(), boxes);
    QVERIFY(transactions > 0);
    QCOMPARE(int(notWaitCursor), 0);
    QCOMPARE(shapesAtBoxes, QVector<int>(boxes, int(Qt::ArrowCursor)).toList());
    QCOMPARE(cursorShape(), -1);
}

QTEST_MAIN(tst_BusyCursor)
#include "tst_busycursor.moc"
