// The Clear MPCX operation against the simulator: confirmation, port check,
// write enable, the eight 0xFF writes, disable, and the boxes on every path.
#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/logcapture.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "harness/traffic.h"

#include "devicemap.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

namespace
{

const QString confirmTitle = QStringLiteral("Confirm License Cancellation");

// The first box on every path: a question with Ok and Cancel.
ExpectedBox confirmation()
{
    return {confirmTitle,
            QStringLiteral(
                "Are you sure you want to delete the MPC license information from this device?"),
            QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel};
}

// A one-button result box; {ip} and {port} in the text stay as placeholders until compareBoxes
// fills them.
ExpectedBox result(const char *title, const char *text, QMessageBox::Icon icon)
{
    return {QString::fromLatin1(title), QString::fromLatin1(text), icon, QMessageBox::Ok};
}

// A KAMO write request as the client must send it; hex may contain blanks,
// "%1" stands for the request ID.
QByteArray frame(const char *hex, quint8 id)
{
    // The ID fills %1 as two hex digits with a leading zero, and fromHex skips the blanks; for
    // example frame("FF 80 %1 10", 5) gives the bytes FF 80 05 10.
    return QByteArray::fromHex(
        QString::fromLatin1(hex).arg(uint(id), 2, 16, QLatin1Char('0')).toLatin1());
}

// One erase request: the write header, the chunk's address as four bytes, then ClearChunkSize
// bytes of 0xFF; with the start and 16-byte chunks shown in the log lines (FFFFFC00), chunk 2
// gives address FFFFFC20.
QByteArray clearChunkRequest(quint8 id, int chunk)
{
    const quint32 address = DeviceMap::ClearStart + quint32(chunk * DeviceMap::ClearChunkSize);
    QByteArray request = frame("FF 80 %1 10", id);
    // Shifts 24, 16, 8 and 0 put the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8)
        request.append(char((address >> shift) & 0xFF));
    return request + QByteArray(DeviceMap::ClearChunkSize, char(0xFF));
}

// Returns null if the button's object name changes; paths checks for that before clicking.
QPushButton *clearButton(Dialog &dialog)
{
    return dialog.findChild<QPushButton *>(QStringLiteral("ClearMPC"));
}

} // namespace

class tst_Clear : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void paths_data();
    void paths();
    void successSendsTenExactRequests();
    void failedWriteStopsAndDisablesBeforeTheBox();
    void portAbove16BitsIsReducedButShownAsTyped();
};

// Runs after each row, so a box the answerer did not close is reported against the row that left
// it.
void tst_Clear::cleanup()
{
    const auto topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels)
        QVERIFY2(!qobject_cast<QMessageBox *>(widget), "a message box was left behind");
}

void tst_Clear::paths_data()
{
    // "{port}" is replaced in paths by the simulator's port text.
    QTest::addColumn<QString>("port"); // "{port}": the simulator's port
    QTest::addColumn<bool>("unmask");
    // A chunk or enable address whose write the simulator refuses; 0 injects nothing.
    QTest::addColumn<quint32>("refuseAt"); // write address the device refuses, 0: none
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QList<ExpectedBox>>("boxes");
    // The total number of requests the simulator must have seen.
    QTest::addColumn<int>("requests");
    // How many leading chunks must read 0xFF afterwards; the rest must be unchanged.
    QTest::addColumn<int>("erasedChunks");
    // Whether the debug log must contain a Cancel line.
    QTest::addColumn<bool>("cancelLogged");

    const QString simPort = QStringLiteral("{port}");
    const QStringList okOk{QStringLiteral("Ok"), QStringLiteral("Ok")};

    QTest::newRow("cancel") << simPort << false << 0u << QStringList{QStringLiteral("Cancel")}
                            << QList<ExpectedBox>{confirmation()} << 0 << 0 << true;
    // Closing the box counts as a cancel and logs the same line.
    QTest::newRow("confirmation closed")
        << simPort << false << 0u << QStringList{QStringLiteral("Close")}
        << QList<ExpectedBox>{confirmation()} << 0 << 0 << true;
    // A bad port stops the operation after the confirmation, before any request.
    QTest::newRow("empty port") << QString() << false << 0u << okOk
                                << QList<ExpectedBox>{confirmation(),
                                                      result("Module Setting Error",
                                                             "Invalid UDP Port Number.",
                                                             QMessageBox::Warning)}
                                << 0 << 0 << false;
    // The form's mask admits digits only, so a non-numeric text reaches the
    // operation only without it; the operation's own check must not rely on
    // the mask, so the test removes it.
    QTest::newRow("non-numeric port")
        << QStringLiteral("46x0") << true << 0u << okOk
        << QList<ExpectedBox>{confirmation(),
                              result("Module Setting Error", "Invalid UDP Port Number.46x0",
                                     QMessageBox::Warning)}
        << 0 << 0 << false;
    // Two requests and no erased chunk: the refusal ends the erase before any chunk write, and
    // paths still needs write enable off at the end.
    QTest::newRow("enable refused")
        << simPort << false << DeviceMap::EepromWriteEnable << okOk
        << QList<ExpectedBox>{confirmation(),
                              result("EEPROM Access Error",
                                     "Could not Set Write Enable EEPROM({ip}:{port}). "
                                     "Operation Failed.",
                                     QMessageBox::Warning)}
        << 2 << 0 << false;
    // Five requests: the enable, three chunk writes and the disable; only the first two chunks
    // change, because the refused write leaves memory as it was.
    QTest::newRow("third write refused")
        << simPort << false << DeviceMap::ClearStart + 2 * DeviceMap::ClearChunkSize << okOk
        << QList<ExpectedBox>{confirmation(),
                              result("Write Error", "Can't Write Vorla Module({ip}:{port}) (-1)",
                                     QMessageBox::Warning)}
        << 5 << 2 << false;
    // Ten requests: the enable, eight chunk writes and the disable, with all eight chunks erased.
    QTest::newRow("success")
        << simPort << false << 0u << okOk
        << QList<ExpectedBox>{confirmation(),
                              result("MPC Updated Successfully!",
                                     "Succeeded in Cleared MPC from the Vorla module({ip}:{port})",
                                     QMessageBox::Information)}
        << 10 << 8 << false;
}

// Every path: the boxes in order, the button disabled while each box is shown
// and enabled afterwards, nothing sent before Ok, and the EEPROM changed only
// by acknowledged writes made while write enable was on.
void tst_Clear::paths()
{
    QFETCH(QString, port);
    QFETCH(bool, unmask);
    QFETCH(quint32, refuseAt);
    QFETCH(QStringList, answers);
    QFETCH(QList<ExpectedBox>, boxes);
    QFETCH(int, requests);
    QFETCH(int, erasedChunks);
    QFETCH(bool, cancelLogged);

    SimFixture fixture;
    KamoSimulator &sim = fixture.sim;
    const QByteArray before = sim.eeprom();
    // With no 0xFF byte at the start, any 0xFF found afterwards proves a write landed there.
    QVERIFY2(!before.contains(char(0xFF)), "the starting EEPROM must show the erase");
    // The fault is injected on a write to that address only, so earlier writes still succeed.
    if (refuseAt)
        sim.injectAt(refuseAt, {KamoSimulator::FaultKind::WrongCommand, 0},
                     KamoSimulator::Op::Write, 1);

    Dialog dialog;
    fixture.aim(dialog);
    auto *udp = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditUDP"));
    if (unmask)
        udp->setInputMask(QString());
    // fillIn puts in the fixture's port; an empty text stays empty.
    port = fillIn(port, fixture.portText(), QString());
    udp->setText(port);
    // Confirms the field took the text as given; with the mask on, a non-digit would not get
    // through.
    QCOMPARE(udp->text(), port);
    QPushButton *button = clearButton(dialog);
    QVERIFY(button);

    QList<bool> enabledWhileShown;
    QList<int> requestsWhileShown;
    ModalAnswerer answerer;
    for (const QString &answer : answers) {
        // Answer is captured by value because the loop variable is gone when the box appears; each
        // box notes whether the button was enabled and how many requests had been sent by then.
        answerer.thenDo([&, answer](QWidget *box) {
            enabledWhileShown << button->isEnabled();
            requestsWhileShown << sim.transactionCount();
            if (answer == QLatin1String("Close"))
                box->close();
            else
                ModalAnswerer::press(box, answer == QLatin1String("Ok") ? QMessageBox::Ok
                                                                        : QMessageBox::Cancel);
        });
    }
    // Started before the click so the whole operation's debug output is captured.
    DebugLogCapture log;
    button->click();

    // Fills {ip} and {port} from the fixture before comparing each box in order.
    compareBoxes(answerer.shown(), boxes, fixture.portText(), QString());
    QCOMPARE(answerer.unexpected(), 0);
    QCOMPARE(enabledWhileShown.size(), boxes.size());
    for (int i = 0; i < boxes.size(); ++i)
        QVERIFY2(!enabledWhileShown.at(i), qPrintable(boxes.at(i).title));
    // value(0, -1) yields -1 when no box was shown, so a missing confirmation fails here too.
    QCOMPARE(requestsWhileShown.value(0, -1), 0); // nothing before the operator's Ok
    QVERIFY(button->isEnabled());

    QCOMPARE(sim.transactionCount(), requests);
    QVERIFY(noViolations(sim));
    // Write enable must be off when the operation ends, whatever path it took.
    QVERIFY(!sim.writeEnabled());
    QCOMPARE(log.lines().contains(QStringLiteral("Cancel")), cancelLogged);
    if (requests == 0) {
        // Cancel and a bad port leave the client's target as it was.
        QVERIFY(dialog.kamoClient().targetAddress.isNull());
        QCOMPARE(dialog.kamoClient().targetPort, quint16(4660));
    }

    // The left/mid split assumes sim.eeprom() starts where the erase starts; for the third-write
    // row, 2 chunks of 16 bytes means the first 32 bytes are 0xFF.
    const int erasedBytes = erasedChunks * DeviceMap::ClearChunkSize;
    const QByteArray after = sim.eeprom();
    QCOMPARE(after.left(erasedBytes), QByteArray(erasedBytes, char(0xFF)));
    QCOMPARE(after.mid(erasedBytes), before.mid(erasedBytes));
}

void tst_Clear::successSendsTenExactRequests()
{
    SimFixture fixture;
    KamoSimulator &sim = fixture.sim;
    Dialog dialog;
    fixture.aim(dialog);
    // Clear works on the device alone: the file field and the check box do not matter.
    setLineEdit(dialog, "lineEditMpc", QStringLiteral("/nonexistent/missing.mpcx"));
    setInitCheckBox(dialog, true);

    ModalAnswerer answerer;
    // The first Ok confirms and the second closes the result box.
    answerer.thenPress(QMessageBox::Ok).thenPress(QMessageBox::Ok);
    DebugLogCapture log;
    clearButton(dialog)->click();

    QCOMPARE(answerer.shown().size(), 2);
    QCOMPARE(answerer.shown().at(1).title, QStringLiteral("MPC Updated Successfully!"));

    const QList<KamoSimulator::Transaction> log10 = sim.transactions();
    QCOMPARE(log10.size(), 10);
    // The first request's third byte is its ID; each later request must carry the next ID, with
    // quint8 wrapping past 255.
    const quint8 firstId = quint8(log10.at(0).request.at(2));
    QCOMPARE(log10.at(0).request, frame("FF 80 %1 01 FFFFFCFF 00", firstId));
    for (int chunk = 0; chunk < DeviceMap::ClearChunks; ++chunk)
        QCOMPARE(log10.at(1 + chunk).request,
                 clearChunkRequest(quint8(firstId + 1 + chunk), chunk));
    QCOMPARE(log10.at(9).request, frame("FF 80 %1 01 FFFFFCFF FF", quint8(firstId + 9)));
    for (const auto &t : log10)
        QVERIFY(t.answered);

    // The eight chunks cover all EepromSize bytes the simulator holds.
    QCOMPARE(sim.eeprom(), QByteArray(DeviceMap::EepromSize, char(0xFF)));
    QVERIFY(noViolations(sim));
    // One log line per chunk write with its address, length and the count returned.
    QCOMPARE(
        clientWriteLines(log.lines()),
        QStringList({"write FFFFFC00 16 bytes return 16", "write FFFFFC10 16 bytes return 16",
                     "write FFFFFC20 16 bytes return 16", "write FFFFFC30 16 bytes return 16",
                     "write FFFFFC40 16 bytes return 16", "write FFFFFC50 16 bytes return 16",
                     "write FFFFFC60 16 bytes return 16", "write FFFFFC70 16 bytes return 16"}));
}

// The erase stops at the refused write, and write enable is switched off
// before the Write Error box shows.
void tst_Clear::failedWriteStopsAndDisablesBeforeTheBox()
{
    SimFixture fixture;
    KamoSimulator &sim = fixture.sim;
    const quint32 third = DeviceMap::ClearStart + 2 * DeviceMap::ClearChunkSize;
    // The third chunk write is refused.
    sim.injectAt(third, {KamoSimulator::FaultKind::WrongCommand, 0}, KamoSimulator::Op::Write, 1);
    Dialog dialog;
    fixture.aim(dialog);

    // Start values that fail the checks below if the handler for the error box never runs.
    int requestsWhileErrorShown = -1;
    bool enabledWhileErrorShown = true;
    ModalAnswerer answerer;
    // The first box is the confirmation; the second is the error box, and its handler records the
    // state at the moment it shows.
    answerer.thenPress(QMessageBox::Ok).thenDo([&](QWidget *box) {
        requestsWhileErrorShown = sim.transactionCount();
        enabledWhileErrorShown = sim.writeEnabled();
        ModalAnswerer::press(box, QMessageBox::Ok);
    });
    DebugLogCapture log;
    clearButton(dialog)->click();

    QCOMPARE(answerer.shown().size(), 2);
    QCOMPARE(answerer.shown().at(1).title, QStringLiteral("Write Error"));
    QCOMPARE(requestsWhileErrorShown, 5); // enable, three writes, disable
    QVERIFY(!enabledWhileErrorShown);

    const QList<KamoSimulator::Transaction> sent = sim.transactions();
    QCOMPARE(sent.size(), 5);
    // Index 3 is the third chunk write, after the enable and two writes.
    QCOMPARE(sent.at(3).address, third);
    const quint8 firstId = quint8(sent.at(0).request.at(2));
    // The disable is still sent after the refusal, with the next ID.
    QCOMPARE(sent.at(4).request, frame("FF 80 %1 01 FFFFFCFF FF", quint8(firstId + 4)));
    QVERIFY(!sim.writeEnabled());
    // The log ends at the refused write, whose return is -1.
    QCOMPARE(clientWriteLines(log.lines()),
             QStringList({"write FFFFFC00 16 bytes return 16", "write FFFFFC10 16 bytes return 16",
                          "write FFFFFC20 16 bytes return -1"}));
}

// 99999 fits the five-digit field; the client uses its low 16 bits (34463)
// while the boxes show the number as converted.
void tst_Clear::portAbove16BitsIsReducedButShownAsTyped()
{
    // 99999 - 65536 = 34463, the low 16 bits, so the simulator listens where the reduced port
    // points; no SimFixture is used because the port must be this one.
    KamoSimulator sim;
    if (!sim.start(QHostAddress::LocalHost, 34463))
        QSKIP("UDP port 34463 on 127.0.0.1 is in use; 99999 can only reach a device there");
    Dialog dialog;
    setLineEdit(dialog, "lineEditIP", QStringLiteral("127.0.0.1"));
    setLineEdit(dialog, "lineEditUDP", QStringLiteral("99999"));

    ModalAnswerer answerer;
    answerer.thenPress(QMessageBox::Ok).thenPress(QMessageBox::Ok);
    clearButton(dialog)->click();

    // The client's target holds the reduced port, while the success text below shows 99999.
    QCOMPARE(dialog.kamoClient().targetPort, quint16(34463));
    QCOMPARE(sim.transactionCount(), 10);
    QCOMPARE(answerer.shown().size(), 2);
    QCOMPARE(answerer.shown().at(1).text,
             QStringLiteral("Succeeded in Cleared MPC from the Vorla module(127.0.0.1:99999)"));
}

// QTEST_MAIN creates the QApplication that the dialog and its message boxes need.
QTEST_MAIN(tst_Clear)
#include "tst_clear.moc"
