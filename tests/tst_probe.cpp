/*
 * Drives Dialog::probeDeviceType against a local KamoSimulator and checks four things: its return
 * value, its communication-error flag, the warning boxes a ModalAnswerer records, and the
 * simulator's transaction log. deviceAnswer runs a table of type tags and injected read faults,
 * each both with and without message boxes. The other two tests aim the dialog through its line
 * edits, once at a port above 65535 and once at an empty port. Each test builds its own simulator,
 * dialog and answerer, so no state carries from one row to the next.
 */
#include "checkreport.h"
#include "devicemap.h"
#include "dialog.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "kamosimulator.h"

#include <QtTest>

using Fault = KamoSimulator::Fault;
using FaultKind = KamoSimulator::FaultKind;
Q_DECLARE_METATYPE(KamoSimulator::Fault)

namespace
{

// Window title that every expected box must carry, shared by the two tests that check box
// contents.
const QString Title = QStringLiteral("Communication Error");

} // namespace

class tst_Probe : public QObject
{
    Q_OBJECT

private slots:
    void deviceAnswer_data();
    void deviceAnswer();
    void portReducedTo16Bits();
    void nothingAnswers();
};

void tst_Probe::deviceAnswer_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<Fault>("fault"); // on the type read
    QTest::addColumn<bool>("showMessages");
    QTest::addColumn<bool>("isXg");
    QTest::addColumn<bool>("commError");
    QTest::addColumn<QString>("boxText"); // empty: no box

    struct Case {
        const char *name;
        QByteArray tag;
        Fault fault;
        bool isXg;
        bool commError;
        QString boxText;
    };
    // Only the exact tag VRLG makes the probe return true. The expected texts show how other tags
    // are rendered: 0xFF and 0xFE bytes appear as dots, and the text stops at the first NUL, so
    // four zeros give empty parentheses. 0xE9 comes out as é. Every injected fault sets the error
    // flag and reports a read length, with -1 for a reply carrying the wrong ID.
    const QList<Case> cases = {
        {"XG tag", "VRLG", {}, true, false, {}},
        // The tag is compared byte for byte: lower case is another device.
        {"lower case tag", "vrlg", {}, false, false, "Device Type Mismatch(vrlg)"},
        {"erased", QByteArray(4, '\xff'), {}, false, false, "Device Type Mismatch(....)"},
        {"zeros", QByteArray(4, '\0'), {}, false, false, "Device Type Mismatch()"},
        {"NUL in the middle", QByteArray("VR\0G", 4), {}, false, false, "Device Type Mismatch(VR)"},
        {"FE and Latin-1",
         QByteArray("\xfe"
                    "A\xe9"
                    "B"),
         {},
         false,
         false,
         QString::fromUtf8("Device Type Mismatch(.A\xc3\xa9"
                           "B)")},
        {"two data bytes",
         "VRLG",
         {FaultKind::FewerData, 2},
         false,
         true,
         "Could not Get Device(Read length 2 should be 4)"},
        {"header only",
         "VRLG",
         {FaultKind::HeaderOnly, 0},
         false,
         true,
         "Could not Get Device(Read length 0 should be 4)"},
        {"wrong ID",
         "VRLG",
         {FaultKind::WrongId, 0},
         false,
         true,
         "Could not Get Device(Read length -1 should be 4)"},
    };
    for (const Case &c : cases) {
        // Each case becomes two rows. In the quiet row the expected box text is emptied, so with
        // showMessages false no box may appear, while the return value and error flag expected
        // stay the same.
        for (const bool show : {true, false}) {
            QTest::addRow("%s, %s", c.name, show ? "boxes" : "quiet")
                << c.tag << c.fault << show << c.isXg << c.commError
                << (show ? c.boxText : QString());
        }
    }
}

void tst_Probe::deviceAnswer()
{
    QFETCH(QByteArray, tag);
    QFETCH(Fault, fault);
    QFETCH(bool, showMessages);
    QFETCH(bool, isXg);
    QFETCH(bool, commError);
    QFETCH(QString, boxText);

    SimFixture fixture;
    // A zero port would mean the simulator never bound a socket, and every later check would be
    // meaningless.
    QVERIFY(fixture.sim.port() != 0);
    fixture.sim.setMemory(DeviceMap::TypeTagAddress, tag);
    // The fault is tied to a read at the tag address, so it hits the probe's only transaction.
    if (fault.kind != FaultKind::None)
        fixture.sim.injectAt(DeviceMap::TypeTagAddress, fault, KamoSimulator::Op::Read);

    Dialog dialog;
    fixture.aim(dialog);
    ModalAnswerer answerer;
    // Only a row that expects a box plans an OK press; the unexpected count checked below must
    // stay zero.
    if (!boxText.isEmpty())
        answerer.thenPress(QMessageBox::Ok);

    // Start the flag at the opposite of the expected value, so the comparison below only passes if
    // probeDeviceType really assigned it.
    bool gotCommError = !commError;
    QCOMPARE(dialog.probeDeviceType(showMessages, gotCommError), isXg);
    QCOMPARE(gotCommError, commError);

    const QList<ShownDialog> shown = answerer.shown();
    QCOMPARE(answerer.unexpected(), 0);
    if (boxText.isEmpty()) {
        QVERIFY(shown.isEmpty());
    } else {
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].className, QStringLiteral("QMessageBox"));
        QCOMPARE(shown[0].title, Title);
        QCOMPARE(shown[0].text, boxText);
        QCOMPARE(shown[0].icon, QMessageBox::Warning);
        QCOMPARE(shown[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!shown[0].hasParent);
    }

    // One 4-byte read of the type tag, whatever the answer.
    const QList<KamoSimulator::Transaction> log = fixture.sim.transactions();
    QCOMPARE(log.size(), 1);
    QVERIFY(!log[0].isWrite);
    QCOMPARE(log[0].address, DeviceMap::TypeTagAddress);
    QCOMPARE(log[0].length, DeviceMap::TypeTagSize);
}

// The port field's value is reduced to 16 bits: a simulator on port p answers
// the text 65536 + p. (The field's mask allows five digits, so p is low.)
void tst_Probe::portReducedTo16Bits()
{
    KamoSimulator sim;
    quint16 port = 0;
    // Try ports 20000 to 20099 until the simulator binds one. Worked example: if 20000 binds, the
    // field gets 85536, and the client's targetPort must come out as 85536 - 65536 = 20000.
    for (quint16 candidate = 20000; candidate < 20100 && port == 0; ++candidate) {
        if (sim.start(QHostAddress::LocalHost, candidate))
            port = candidate;
    }
    QVERIFY2(port != 0, "no free port between 20000 and 20099");
    sim.setMemory(DeviceMap::TypeTagAddress, QByteArray("VRLG"));

    Dialog dialog;
    setLineEdit(dialog, "lineEditIP", QStringLiteral("127.0.0.1"));
    setLineEdit(dialog, "lineEditUDP", QString::number(65536 + port));
    ModalAnswerer answerer;
    // Starts true so that a successful probe has to clear it.
    bool commError = true;
    QVERIFY(dialog.probeDeviceType(true, commError));
    QVERIFY(!commError);
    QCOMPARE(dialog.kamoClient().targetPort, port);
    QCOMPARE(answerer.unexpected(), 0);
}

// Nothing answers at port 0 (an empty port field): about 5 s of waiting, then
// the read-failure box with -1. The target is set all the same.
void tst_Probe::nothingAnswers()
{
    SimFixture fixture;
    fixture.sim.setMemory(DeviceMap::TypeTagAddress, QByteArray("VRLG"));
    Dialog dialog;
    fixture.aim(dialog);
    setLineEdit(dialog, "lineEditUDP", QString());

    ModalAnswerer answerer;
    answerer.thenPress(QMessageBox::Ok);
    bool commError = false;
    QVERIFY(!dialog.probeDeviceType(true, commError));
    QVERIFY(commError);
    QCOMPARE(dialog.kamoClient().targetPort, quint16(0));
    QCOMPARE(dialog.kamoClient().targetAddress, QHostAddress(QStringLiteral("127.0.0.1")));

    QCOMPARE(answerer.unexpected(), 0);
    const QList<ShownDialog> shown = answerer.shown();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, Title);
    QCOMPARE(shown[0].text, QStringLiteral("Could not Get Device(Read length -1 should be 4)"));
    QCOMPARE(shown[0].icon, QMessageBox::Warning);
    // Nothing sent to port 0 reaches the simulator, so its log stays empty.
    QVERIFY(fixture.sim.transactions().isEmpty());
}

QTEST_MAIN(tst_Probe)
#include "tst_probe.moc"
