// The Write button on XG devices, against the simulator: the Check stage that
// may stop it, the datagrams of the XG procedure in order, what ends up in the
// EEPROM, and every box the operator sees.

#include "devicemap.h"
#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "harness/traffic.h"
#include "harness/writewindow.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// The XG sample record; initTestCase checks it is exactly MpcRecordSize bytes before any row uses
// it.
const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");
// Used only to give the Check stage a record of the other family.
const QByteArray gigabitRecord = makeSampleRecord(1, "VRL-GB1");

// The simulator's RAM block is 0x10 + i: 0xFFFFFF10/11 are 20 21, 0xFFFFFF18
// onwards 28.., the extension area 0xFFFFFF50 onwards 60..
const QByteArray initImage =
    xgRecord.left(16) + QByteArray::fromHex("2021") + xgRecord.mid(16) + countingBytes(0x28, 56);
// The simulator's initialized EEPROM is 0xC0 - i with the state byte 0x01:
// 0xFFFFFC10/11 read 01 af.
const QByteArray recordOnly = xgRecord.left(16) + QByteArray::fromHex("01af") + xgRecord.mid(16);

// {ip}, {port} and {path} are filled in by compareBoxes with the fixture's address, the port text
// and the record's path.
const ExpectedBox confirmInit{
    "Confirmation for Device Updating",
    "Comfirmation for Updating the Device({ip}:{port}) with {path}\r\n"
    "MPC information is updated and EEPROM is initialized with default values.",
    QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel};
// Shown when the EEPROM is already initialized and the box is clear; the text differs from
// confirmInit only in its second line.
const ExpectedBox confirmRecordOnly{
    "Confirmation for Device Updating",
    "Comfirmation for Updating the Device({ip}:{port}) with {path}\r\n"
    "Only MPC information is updated.(The EEPROM has already been "
    "initialized.) ",
    QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel};
// Text of the done notice. When chunks are copied, one line per chunk is appended after it.
const QString updated = "Updated the device({ip}:{port}) successfully with mpc file {path}.";
// One line per copied chunk, starting with a bare CR and giving lower-case hex bounds, e.g.
// chunkCopied.arg("fffffc50", "fffffc5f").
const QString chunkCopied = "\rInitialized the Extention area %1 - %2 of EEPROM by using RAM";

// The notice that ends a Write that went through, with whatever chunk lines were added.
ExpectedBox information(const QString &text)
{
    return {"EEPROM Initialize Information.", text, QMessageBox::Information, QMessageBox::Ok};
}

// The Critical notice for a refused enable or block write.
ExpectedBox xgError(const QString &text)
{
    return {"MPC File or Device Error", text, QMessageBox::Critical, QMessageBox::Ok};
}

// The only box when a read before the confirmation is refused; nothing is written after it.
const ExpectedBox accessError{
    "Module Access Error", "Communication Error at Vorla Module ({ip}:{port}). Operation Failed.",
    QMessageBox::Warning, QMessageBox::Ok};

} // namespace

// Lets FaultKind and Op be data columns.
Q_DECLARE_METATYPE(FaultKind)
Q_DECLARE_METATYPE(Op)

class tst_WriteXg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void write_data();
    void write();
    void portAbove16Bits();
    void portTextNotNumber();
    void unknownProductWritesNothing();
    void checkStageStops_data();
    void checkStageStops();

private:
    QTemporaryDir dir;
    QString xgPath;
    // A new window per test function, made in init() and checked and dropped in cleanup(), so no
    // state passes from one row to the next.
    std::unique_ptr<WriteWindow> w;
};

void tst_WriteXg::initTestCase()
{
    QVERIFY(dir.isValid());
    QCOMPARE(xgRecord.size(), MpcRecordSize);
    // The file name holds a space; compareBoxes compares the boxes against this exact path.
    xgPath = writeFile(dir.path(), "xg record.mpcx", xgRecord);
}

void tst_WriteXg::init()
{
    // Every test starts with an XG window on the record written in initTestCase; tests that need
    // another file or device change them afterwards.
    w.reset(new WriteWindow(Family::Xg, false, xgPath));
}

// Checks that hold after every Write, whatever happened.
void tst_WriteXg::cleanup()
{
    w->verifyEnded();
    w.reset();
    // Run after the window is destroyed, so only a box or window left over from the Write would
    // fail it.
    verifyNoWindowOpen();
}

// Each row gives the device state, the box setting, an optional refused request and the answer to
// the confirmation. It then lists the exact datagrams, the boxes in order and the whole EEPROM
// afterwards.
void tst_WriteXg::write_data()
{
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("initBox");
    QTest::addColumn<bool>("viaButton"); // else updateXgDevice() alone, without the Check stage
    QTest::addColumn<quint32>("faultAddress"); // 0: no fault; else refused (WrongCommand)
    QTest::addColumn<Op>("faultOp");
    QTest::addColumn<int>("confirm"); // the answer to the confirmation
    QTest::addColumn<QStringList>("traffic");
    QTest::addColumn<QList<ExpectedBox>>("boxes");
    QTest::addColumn<QByteArray>("eepromAfter");

    // Reference images from the simulator, to compare the EEPROM against when nothing or only part
    // was written.
    const QByteArray initialized = KamoSimulator::initialEeprom(Family::Xg, false);
    const QByteArray blank = KamoSimulator::initialEeprom(Family::Xg, true);
    // What the simulator's RAM extension area holds: 48 bytes, i.e. three 16-byte chunks.
    const QByteArray extension = countingBytes(0x60, 48);
    // Reads made before the confirmation: 80 bytes of RAM settings and the state byte. Record-only
    // also reads the 80 EEPROM bytes, to keep what the record does not replace.
    const QStringList prepareInit = {rd(RamSettings, 80), rd(EepromState, 1)};
    const QStringList prepareRecordOnly = prepareInit + QStringList{rd(EepromBase, 80)};
    // Traffic of chunk k, e.g. k = 1 reads 16 bytes at 0xFFFFFF60 and writes them, bytes 16 to 31
    // of extension, at 0xFFFFFC60.
    auto chunkTraffic = [&](int k) {
        return QStringList{rd(0xFFFFFF50 + 16 * k, 16),
                           wr(0xFFFFFC50 + 16 * k, extension.mid(16 * k, 16))};
    };
    const QStringList allChunks = chunkTraffic(0) + chunkTraffic(1) + chunkTraffic(2);
    // The chunk lines in the order the chunks are copied, appended to the done notice.
    const QString allCopied = chunkCopied.arg("fffffc50", "fffffc5f") +
                              chunkCopied.arg("fffffc60", "fffffc6f") +
                              chunkCopied.arg("fffffc70", "fffffc7f");
    // The 80-byte initializing image followed by the 48 extension bytes, 128 bytes from
    // EepromBase.
    const QByteArray initEeprom = initImage + extension;
    // Placeholder Op for rows with faultAddress 0, where nothing is injected.
    const auto none = Op::Any;

    // Only the 24-byte record is written; EEPROM bytes from offset 24 on keep their initialized
    // values.
    QTest::newRow("initialized, box clear: record only")
        << false << false << true << 0u << none << int(QMessageBox::Ok)
        << checkStage() + prepareRecordOnly +
               QStringList{enableOn(), wr(EepromBase, recordOnly), enableOff()}
        << QList<ExpectedBox>{confirmRecordOnly, information(updated)}
        << recordOnly + initialized.mid(24);

    // A ticked box initializes even an initialized EEPROM, giving the same traffic and result as a
    // blank one.
    QTest::newRow("initialized, box set: settings and extension from RAM")
        << false << true << true << 0u << none << int(QMessageBox::Ok)
        << checkStage() + prepareInit + QStringList{enableOn(), wr(EepromBase, initImage)} +
               allChunks + QStringList{enableOff()}
        << QList<ExpectedBox>{confirmInit, information(updated + allCopied)} << initEeprom;

    // The state byte shows a blank EEPROM, so the procedure initializes although the box is clear.
    QTest::newRow("blank EEPROM, box clear: initialized as if asked")
        << true << false << true << 0u << none << int(QMessageBox::Ok)
        << checkStage() + prepareInit + QStringList{enableOn(), wr(EepromBase, initImage)} +
               allChunks + QStringList{enableOff()}
        << QList<ExpectedBox>{confirmInit, information(updated + allCopied)} << initEeprom;

    // Offsets 96 to 111 from EepromBase are 0xFFFFFC60 to 0xFFFFFC6F, since the 80-byte image ends
    // where chunk 0xFFFFFC50 begins; that chunk keeps its earlier bytes.
    QByteArray secondChunkKept = initEeprom;
    secondChunkKept.replace(96, 16, initialized.mid(96, 16));
    // A refused RAM read skips that chunk's write. The notice names the RAM range in upper-case
    // hex between the lines of the chunks that were copied.
    QTest::newRow("second extension chunk unreadable")
        << false << true << true << quint32(0xFFFFFF60) << Op::Read << int(QMessageBox::Ok)
        << checkStage() + prepareInit + QStringList{enableOn(), wr(EepromBase, initImage)} +
               chunkTraffic(0) + QStringList{rd(0xFFFFFF60, 16)} + chunkTraffic(2) +
               QStringList{enableOff()}
        << QList<ExpectedBox>{confirmInit,
                              information(
                                  updated + chunkCopied.arg("fffffc50", "fffffc5f") +
                                  "\r\nCould not read the extention area FFFFFF60 - FFFFFF6F." +
                                  chunkCopied.arg("fffffc70", "fffffc7f"))}
        << secondChunkKept;

    // The write is sent and refused, so the traffic matches allChunks while the EEPROM keeps the
    // old chunk. The notice names the EEPROM range in lower-case hex.
    QTest::newRow("second extension chunk write refused")
        << false << true << true << quint32(0xFFFFFC60) << Op::Write << int(QMessageBox::Ok)
        << checkStage() + prepareInit + QStringList{enableOn(), wr(EepromBase, initImage)} +
               allChunks + QStringList{enableOff()}
        << QList<ExpectedBox>{confirmInit,
                              information(
                                  updated + chunkCopied.arg("fffffc50", "fffffc5f") +
                                  "\r\nCould not Write the extention area fffffc60 - fffffc6f "
                                  "of EEPROM" +
                                  chunkCopied.arg("fffffc70", "fffffc7f"))}
        << secondChunkKept;

    // After Cancel nothing beyond the preparing reads goes out, and the blank EEPROM is untouched.
    QTest::newRow("Cancel: no enable, no write")
        << true << true << true << 0u << none << int(QMessageBox::Cancel)
        << checkStage() + prepareInit << QList<ExpectedBox>{confirmInit} << blank;

    // The refusal may be a lost acknowledgement: a disable goes out anyway.
    QTest::newRow("write enable refused: no block, disable still sent")
        << false << false << true << quint32(EepromWriteEnable) << Op::Write << int(QMessageBox::Ok)
        << checkStage() + prepareRecordOnly + QStringList{enableOn(), enableOff()}
        << QList<ExpectedBox>{confirmRecordOnly, xgError("Could not set EEPROM Write Enable.")}
        << initialized;

    // The device refuses the block, so the EEPROM keeps its initialized contents, and the disable
    // still follows the refused write.
    QTest::newRow("block write refused: disable still sent")
        << false << false << true << quint32(EepromBase) << Op::Write << int(QMessageBox::Ok)
        << checkStage() + prepareRecordOnly +
               QStringList{enableOn(), wr(EepromBase, recordOnly), enableOff()}
        << QList<ExpectedBox>{confirmRecordOnly, xgError("Could not write to Device.")}
        << initialized;

    // The device may have performed an initializing write whose reply was
    // lost; a plain retry would then skip the settings and the extension area.
    QTest::newRow("initializing block write refused: retry with the box ticked")
        << true << false << true << quint32(EepromBase) << Op::Write << int(QMessageBox::Ok)
        << checkStage() + prepareInit +
               QStringList{enableOn(), wr(EepromBase, initImage), enableOff()}
        << QList<ExpectedBox>{confirmInit,
                              xgError("Could not write to Device.\r\nThe EEPROM may be partly "
                                      "initialized. Write again with \"Initialize EEPROM\" "
                                      "ticked.")}
        << blank;

    // A failed read while preparing the image is reported (not a silent end).
    QTest::newRow("RAM settings read refused")
        << false << false << true << quint32(RamSettings) << Op::Read << int(QMessageBox::Ok)
        << checkStage() + QStringList{rd(RamSettings, 80)} << QList<ExpectedBox>{accessError}
        << initialized;
    // The refused request is the last datagram: no enable follows, and the EEPROM is unchanged.
    QTest::newRow("EEPROM image read refused")
        << false << false << true << quint32(EepromBase) << Op::Read << int(QMessageBox::Ok)
        << checkStage() + prepareRecordOnly << QList<ExpectedBox>{accessError} << initialized;
    // The Check stage reads the state byte too; the procedure alone reaches this one.
    QTest::newRow("state read refused (procedure alone)")
        << false << false << false << quint32(EepromState) << Op::Read << int(QMessageBox::Ok)
        << prepareInit << QList<ExpectedBox>{accessError} << initialized;
}

// Resets the device and injects the row's fault, sets the box and plans the answers. It then runs
// the Write and compares traffic, boxes, EEPROM and RAM settings.
void tst_WriteXg::write()
{
    QFETCH(bool, blank);
    QFETCH(bool, initBox);
    QFETCH(bool, viaButton);
    QFETCH(quint32, faultAddress);
    QFETCH(Op, faultOp);
    QFETCH(int, confirm);
    QFETCH(QStringList, traffic);
    QFETCH(QList<ExpectedBox>, boxes);
    QFETCH(QByteArray, eepromAfter);

    // Resets the shared fixture's device to the row's state, so earlier rows leave no trace.
    w->fixture.sim.resetDevice(Family::Xg, blank);
    // faultAddress 0 means no refusal; a non-zero one is refused for faultOp.
    if (faultAddress)
        w->fixture.sim.injectAt(faultAddress, {FaultKind::WrongCommand, 0}, faultOp);
    setInitCheckBox(w->dialog, initBox);
    // The int column is cast back to the button chosen for the confirmation.
    w->planAnswers(boxes, QMessageBox::StandardButton(confirm));

    if (viaButton)
        w->clickWrite();
    else
        w->dialog.updateXgDevice();

    // Compares every datagram in order, so an extra, missing or reordered request fails.
    QCOMPARE(trafficOf(w->fixture.sim), traffic);
    compareBoxes(w->answerer.shown(), boxes, w->fixture.portText(), xgPath);
    QCOMPARE(w->fixture.sim.eeprom().toHex(), eepromAfter.toHex());
    // The procedure only reads RAM, so the settings must equal the simulator's initial ones.
    QCOMPARE(w->fixture.sim.ramSettings(), KamoSimulator::initialRam(Family::Xg));
}

// The port field takes five digits: 70000 is shown as typed and sent to 70000 - 65536.
void tst_WriteXg::portAbove16Bits()
{
    // 70000 - 65536 = 4464, so a second simulator listens on 4464 to receive what the field's
    // 70000 sends.
    KamoSimulator high(Family::Xg, false);
    if (!high.start(QHostAddress::LocalHost, 4464))
        QSKIP("127.0.0.1:4464 is taken; 70000 can only reach that port");
    setLineEdit(w->dialog, "lineEditUDP", "70000");

    const QList<ExpectedBox> boxes{confirmRecordOnly, information(updated)};
    w->planAnswers(boxes, QMessageBox::Ok);
    w->clickWrite();

    // The boxes show the port as typed, "70000", not the port actually used.
    compareBoxes(w->answerer.shown(), boxes, "70000", xgPath);
    const QStringList expected =
        checkStage() + QStringList{rd(RamSettings, 80),        rd(EepromState, 1),
                                   rd(EepromBase, 80),         enableOn(),
                                   wr(EepromBase, recordOnly), enableOff()};
    QCOMPARE(trafficOf(high), expected);
    // The fixture's own simulator on its usual port must see nothing.
    QCOMPARE(w->fixture.sim.transactions().size(), 0);
    QCOMPARE(w->dialog.kamoClient().targetPort, quint16(4464));
    // Checked here: cleanup() runs after this simulator is gone.
    QVERIFY(noViolations(high));
    // The write enable must be switched off again at the end of the Write.
    QVERIFY(!high.writeEnabled());
}

// A port text that is no number gets its own box only, and nothing is sent.
void tst_WriteXg::portTextNotNumber()
{
    // An empty field counts as no number too.
    setLineEdit(w->dialog, "lineEditUDP", "");
    const QList<ExpectedBox> boxes{
        {"Parameter Error", "Port  must be interger.", QMessageBox::Warning, QMessageBox::Ok}};
    w->planAnswers(boxes, QMessageBox::Ok);

    w->dialog.updateXgDevice();

    compareBoxes(w->answerer.shown(), boxes, QString(), xgPath);
    // Nothing at all reaches the simulator, not even the Check stage.
    QCOMPARE(w->fixture.sim.transactions().size(), 0);
}

// A file of unknown product matches a 100/1000M device in the Check; the
// Write says so instead of ending in silence.
void tst_WriteXg::unknownProductWritesNothing()
{
    // The device answers as 100/1000M, which per the note above the Check stage matches a file of
    // unknown product.
    w->fixture.sim.resetDevice(Family::Gigabit, false);
    // A file of the right size whose product is not recognized.
    setLineEdit(w->dialog, "lineEditMpc",
                writeFile(dir.path(), "unknown.mpcx", QByteArray(MpcRecordSize, '\0')));
    const QList<ExpectedBox> boxes{
        {"MPC File Error",
         "The product of the MPC file is unknown. Nothing was written to the device.",
         QMessageBox::Warning, QMessageBox::Ok}};
    w->planAnswers(boxes, QMessageBox::Ok);

    w->clickWrite();

    compareBoxes(w->answerer.shown(), boxes, QString(), QString());
    // Only the Check stage goes out; the Write stops before preparing anything.
    QCOMPARE(trafficOf(w->fixture.sim), checkStage());
}

// Rows where the Check stage reports and stops before the XG procedure starts: its report is the
// only box, and the traffic is the Check stage or less.
void tst_WriteXg::checkStageStops_data()
{
    QTest::addColumn<bool>("gigabitFile"); // else the XG file
    QTest::addColumn<bool>("noFile");
    QTest::addColumn<bool>("deviceRefuses");
    QTest::addColumn<QStringList>("traffic");
    QTest::addColumn<QString>("report");

    QTest::newRow("no file") << false << true << false << checkStage()
                             << "MPC(X) File :  Not Selected.\r\nDevice 127.0.0.1 : Vorla XG\r\n"
                                "EEPROM was already initialized\r\n";
    QTest::newRow("100/1000M file, XG device")
        << true << false << false << checkStage()
        << "MPC(X) File :  VRL-GB1\r\n   Interface : 100/1000MbE\r\n"
           "Device 127.0.0.1 : Vorla XG - Mismatch\r\nEEPROM was already initialized\r\n";
    // The refused type-tag read is the only datagram; the report ends with the access error
    // instead of a device line.
    QTest::newRow("device does not answer")
        << false << false << true << QStringList{rd(TypeTagAddress, 4)}
        << "MPC(X) File :  VRL-XG1\r\n   Interface : 10GbE\r\n"
           "Device 127.0.0.1 : Error. Could not access";
}

void tst_WriteXg::checkStageStops()
{
    QFETCH(bool, gigabitFile);
    QFETCH(bool, noFile);
    QFETCH(bool, deviceRefuses);
    QFETCH(QStringList, traffic);
    QFETCH(QString, report);

    if (noFile)
        setLineEdit(w->dialog, "lineEditMpc", QString());
    else if (gigabitFile)
        setLineEdit(w->dialog, "lineEditMpc", writeFile(dir.path(), "gb.mpc", gigabitRecord));
    if (deviceRefuses)
        w->fixture.sim.injectAt(TypeTagAddress, {FaultKind::WrongCommand, 0}, Op::Read);
    // The Check stage's report appears as a Critical box titled "OK".
    const QList<ExpectedBox> boxes{{"OK", report, QMessageBox::Critical, QMessageBox::Ok}};
    w->planAnswers(boxes, QMessageBox::Ok);

    w->clickWrite();

    compareBoxes(w->answerer.shown(), boxes, QString(), QString());
    QCOMPARE(trafficOf(w->fixture.sim), traffic);
    // The EEPROM keeps its initial contents in every row, as the procedure never ran.
    QCOMPARE(w->fixture.sim.eeprom(), KamoSimulator::initialEeprom(Family::Xg, false));
}

QTEST_MAIN(tst_WriteXg)
#include "tst_writexg.moc"
