// EEPROM write enable around every procedure that writes (the XG Write, the
// 100/1000M Write and Clear): a failed enable is followed by a disable, the
// disable goes out before the result box, and a failed disable is told.

#include "devicemap.h"
#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

// Registered with the meta-type system so that discipline_data can carry fault kinds in its
// columns.
Q_DECLARE_METATYPE(FaultKind)

namespace
{

// Each record is written to a file before the click; the XG one serves both the xg and the clear
// procedures, since both run on an XG device.
const QByteArray xgRecord = makeSampleRecord(2, "VX10XG");
const QByteArray gigabitRecord = makeSampleRecord(1, "VRL-GB1");
// Appended by withNotReset to a result box when the disable that ends a procedure is faulted.
const QString notReset = "\r\nCould not reset EEPROM Write Enable.";

// One procedure's expected EEPROM traffic and its four possible boxes; {ip}, {port} and {path} in
// the box texts are filled in by compareBoxes.
struct Procedure {
    Family family;
    QString button;
    quint32 blockAddress; // the first EEPROM write after the enable
    QStringList writes;   // every EEPROM write between enable and disable
    ExpectedBox confirmation;
    ExpectedBox enableError;
    ExpectedBox success;
    ExpectedBox writeError;
};

// Any name other than "xg" and "gigabit" yields the Clear procedure.
Procedure procedure(const QString &name)
{
    const QString accessError = "Could not Set Write Enable EEPROM({ip}:{port}). Operation Failed.";
    const QString updated = "Updated the device({ip}:{port}) successfully with mpc file {path}.";
    const QString confirm = "Comfirmation for Updating the Device({ip}:{port}) with {path}";
    const auto ok = QMessageBox::Ok;
    const auto okCancel = QMessageBox::Ok | QMessageBox::Cancel;
    if (name == "xg") {
        const QByteArray eeprom = KamoSimulator::initialEeprom(Family::Xg, false);
        // The XG image is the record's first 16 bytes, then the 2 bytes the EEPROM already holds
        // at offsets 16 and 17, then the rest of the record, sent as one write at EepromBase.
        const QByteArray image = xgRecord.left(16) + eeprom.mid(16, 2) + xgRecord.mid(16);
        return {
            Family::Xg,
            "Write_MPCX",
            EepromBase,
            {wr(EepromBase, image)},
            {"Confirmation for Device Updating",
             confirm + "\r\nOnly MPC information is updated.(The EEPROM has already been "
                       "initialized.) ",
             QMessageBox::Information, okCancel},
            {"MPC File or Device Error", "Could not set EEPROM Write Enable.",
             QMessageBox::Critical, ok},
            {"EEPROM Initialize Information.", updated, QMessageBox::Information, ok},
            {"MPC File or Device Error", "Could not write to Device.", QMessageBox::Critical, ok}};
    }
    if (name == "gigabit") {
        const QByteArray eeprom = KamoSimulator::initialEeprom(Family::Gigabit, false);
        // The 100/1000M image starts with 0x01, keeps the EEPROM byte at 0x11 and the 40 bytes
        // from 0x18, and splits the record around them after its first 6 bytes.
        const QByteArray image = QByteArray("\x01") + eeprom.mid(0x11, 1) + gigabitRecord.left(6) +
                                 eeprom.mid(0x18, 40) + gigabitRecord.mid(6);
        return {Family::Gigabit,
                "Write_MPCX",
                GigabitImageAddress,
                {wr(GigabitImageAddress, image)},
                {"Updating the Device Confirmation", confirm, QMessageBox::Information, okCancel},
                {"EEPROM Access Error", accessError, QMessageBox::Warning, ok},
                {"MPC Updated Successfully!", updated, QMessageBox::Information, ok},
                {"Write Error", "Could not Write the Device({ip}:{port}) (-1). Operation Failed.",
                 QMessageBox::Warning, ok}};
    }
    // Clear erases ClearChunks consecutive chunks filled with BlankByte; chunk 2, for example,
    // starts at ClearStart + 2 * ClearChunkSize.
    QStringList erase;
    for (int chunk = 0; chunk < ClearChunks; ++chunk)
        erase << wr(ClearStart + quint32(chunk * ClearChunkSize),
                    QByteArray(ClearChunkSize, char(BlankByte)));
    return {
        Family::Xg,
        "ClearMPC",
        ClearStart,
        erase,
        {"Confirm License Cancellation",
         "Are you sure you want to delete the MPC license information from this device?",
         QMessageBox::Question, okCancel},
        {"EEPROM Access Error", accessError, QMessageBox::Warning, ok},
        {"MPC Updated Successfully!", "Succeeded in Cleared MPC from the Vorla module({ip}:{port})",
         QMessageBox::Information, ok},
        {"Write Error", "Can't Write Vorla Module({ip}:{port}) (-1)", QMessageBox::Warning, ok}};
}

// The disable failure is always added to the text; an Information box becomes a Warning, while
// Warning and Critical boxes keep their icons.
ExpectedBox withNotReset(ExpectedBox box)
{
    box.text += notReset;
    if (box.icon == QMessageBox::Information)
        box.icon = QMessageBox::Warning;
    return box;
}

} // namespace

class tst_WriteEnable : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void discipline_data();
    void discipline();

private:
    QTemporaryDir dir;
};

void tst_WriteEnable::init()
{
    QVERIFY(dir.isValid());
}

void tst_WriteEnable::cleanup()
{
    verifyNoWindowOpen();
}

void tst_WriteEnable::discipline_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<FaultKind>("enableFault");  // on the enable request
    QTest::addColumn<FaultKind>("disableFault"); // on the disable request
    QTest::addColumn<bool>("blockRefused");      // the first EEPROM write refused
    QTest::addColumn<QString>("outcome");        // which result box
    QTest::addColumn<bool>("toldNotReset");
    QTest::addColumn<bool>("enabledAfter"); // the device's write enable at the end

    const auto none = FaultKind::None;
    // WrongCommand: the device refused. WrongId: the device acted and only its
    // acknowledgement was lost.
    const auto refused = FaultKind::WrongCommand;
    const auto lost = FaultKind::WrongId;
    // Seven rows for each of the three procedures; toldNotReset is set only where the disable is
    // faulted, and enabledAfter only where the device refused the disable, because a lost
    // acknowledgement still leaves the device disabled.
    for (const char *name : {"xg", "gigabit", "clear"}) {
        QTest::addRow("%s: enable refused, disable sent anyway", name)
            << name << refused << none << false << "enableError" << false << false;
        // The device did enable writing, yet the procedure reports the enable as failed; the
        // disable it still sends is what leaves write enable off at the end.
        QTest::addRow("%s: enable performed, acknowledgement lost", name)
            << name << lost << none << false << "enableError" << false << false;
        QTest::addRow("%s: success, disable before the box", name)
            << name << none << none << false << "success" << false << false;
        QTest::addRow("%s: success, disable refused", name)
            << name << none << refused << false << "success" << true << true;
        QTest::addRow("%s: success, disable acknowledgement lost", name)
            << name << none << lost << false << "success" << true << false;
        QTest::addRow("%s: write refused, disable before the box", name)
            << name << none << none << true << "writeError" << false << false;
        QTest::addRow("%s: write refused, disable refused", name)
            << name << none << refused << true << "writeError" << true << true;
    }
}

void tst_WriteEnable::discipline()
{
    QFETCH(QString, name);
    QFETCH(FaultKind, enableFault);
    QFETCH(FaultKind, disableFault);
    QFETCH(bool, blockRefused);
    QFETCH(QString, outcome);
    QFETCH(bool, toldNotReset);
    QFETCH(bool, enabledAfter);

    const Procedure p = procedure(name);
    SimFixture fixture(p.family, false);
    KamoSimulator &sim = fixture.sim;
    // Snapshot compared at the end for every outcome except success.
    const QByteArray before = sim.eeprom();
    if (enableFault != FaultKind::None)
        sim.injectAt(EepromWriteEnable, {enableFault, 0}, Op::Write, 1);
    // Enable and disable are both writes to EepromWriteEnable, so the disable fault carries a
    // further argument that sets it apart from the enable fault.
    if (disableFault != FaultKind::None)
        sim.injectAt(EepromWriteEnable, {disableFault, 0}, Op::Write, 1, 1);
    // Only the first EEPROM write is refused; the procedure sends no further writes after it,
    // which the expected traffic checks.
    if (blockRefused)
        sim.injectAt(p.blockAddress, {FaultKind::WrongCommand, 0}, Op::Write, 1);

    const QString path =
        writeFile(dir.path(), name + ".mpc", p.family == Family::Xg ? xgRecord : gigabitRecord);
    Dialog dialog;
    fixture.aim(dialog);
    setLineEdit(dialog, "lineEditMpc", path);

    ExpectedBox result = outcome == "enableError" ? p.enableError
                         : outcome == "success"   ? p.success
                                                  : p.writeError;
    if (toldNotReset)
        result = withNotReset(result);
    const QList<ExpectedBox> boxes{p.confirmation, result};

    QList<int> countsAtBoxes;
    ModalAnswerer answerer;
    // Records the transaction count each time a box shows: first at the confirmation, then at the
    // result box.
    planAnswers(answerer, boxes, QMessageBox::Ok,
                [&](bool) { countsAtBoxes << sim.transactionCount(); });
    dialog.findChild<QPushButton *>(p.button)->click();

    compareBoxes(answerer.shown(), boxes, fixture.portText(), path);
    QCOMPARE(answerer.unexpected(), 0);
    QCOMPARE(countsAtBoxes.size(), 2);

    // Expected traffic after the confirmation: the enable, then the writes unless the enable
    // failed (only the refused first one if a write is refused), then the disable in every case.
    QStringList expected{enableOn()};
    if (outcome != "enableError")
        expected += blockRefused ? QStringList(p.writes.mid(0, 1)) : p.writes;
    expected << enableOff();
    // Only the traffic after the confirmation is compared, so reads made before it do not matter
    // here.
    QCOMPARE(trafficOf(sim).mid(countsAtBoxes.at(0)), expected);
    // Nothing goes out after the result box has shown: the disable came first.
    QCOMPARE(countsAtBoxes.at(1), sim.transactionCount());
    QCOMPARE(sim.writeEnabled(), enabledAfter);
    QVERIFY(noViolations(sim));
    // When the enable failed or the first write was refused, nothing reached the EEPROM.
    if (outcome != "success")
        QCOMPARE(sim.eeprom().toHex(), before.toHex());
}

QTEST_MAIN(tst_WriteEnable)
#include "tst_writeenable.moc"
