// What the two Write procedures hand back to their callers when the device
// refuses a step: the outcome and its text, the ranges written, the extension
// chunks not copied and why, and a write enable that could not be switched
// off. The callers (batch, station, window) branch on these, not on boxes.

#include "devicelink.h"
#include "devicemap.h"
#include "harness/scriptedoperator.h"
#include "harness/simfixture.h"
#include "kamosimulator.h"
#include "qvoamo.h"
#include "samplerecord.h"
#include "writegigabit.h"
#include "writexg.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

// Registers Family and Outcome with the metatype system so the data table can hold them as columns
// and QFETCH can read them back.
Q_DECLARE_METATYPE(Family)
Q_DECLARE_METATYPE(Outcome)

namespace
{

// A refusal (WrongCommand) of requests for one start address.
struct Refusal {
    // Start address whose requests the simulator answers with WrongCommand instead of carrying
    // them out.
    quint32 address;
    // Which kind of request at that address is refused, so a read and a write of the same address
    // can be told apart.
    Op op;
    int skip; // requests for that address that pass first
};

// The operator records titles as "confirm:" for a question and "tell:" for a notice, so these are
// compared against op.titles() as whole strings.
const QString xgConfirm = QStringLiteral("confirm: Confirmation for Device Updating");
const QString gbConfirm = QStringLiteral("confirm: Updating the Device Confirmation");
// Appended to the error text when the disable is refused after an earlier refusal. When the write
// itself succeeded, the error stays empty and only disableFailed shows the refused disable.
const QString disableText = QStringLiteral("\r\nCould not reset EEPROM Write Enable.");

// Formats one written range as an 8-digit lower-case hex address and a decimal size, e.g.
// range(0xFFFFFC50, 16) gives "fffffc50 16", so a list of ranges compares order and sizes in one
// QCOMPARE.
QString range(quint32 address, int size)
{
    return QStringLiteral("%1 %2").arg(address, 8, 16, QLatin1Char('0')).arg(size);
}

// Expected reason for a chunk whose RAM source could not be read; the arguments are upper-case hex
// without the 0x, which the text supplies.
QString chunkUnread(const char *from, const char *to, const char *ram)
{
    return QStringLiteral("extension area 0x%1 to 0x%2 not copied: its RAM copy at 0x%3 could "
                          "not be read")
        .arg(QLatin1String(from), QLatin1String(to), QLatin1String(ram));
}

} // namespace

// Needed for the refusals column, since Refusal is a local type.
Q_DECLARE_METATYPE(QList<Refusal>)

class tst_WriteResults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedStep_data();
    void refusedStep();

private:
    // Holds the two record files written once in initTestCase; every row loads one of them by
    // family.
    QTemporaryDir dir;
};

void tst_WriteResults::initTestCase()
{
    QVERIFY(dir.isValid());
    // One record per family, written under fixed names that refusedStep picks by family.
    writeFile(dir.path(), "r.mpcx", makeSampleRecord(2, "VRL-XG1"));
    writeFile(dir.path(), "r.mpc", makeSampleRecord(1, "VRL-GB1"));
}

// One row per refused step. Each row gives the refusals to inject and every field of
// OperationResult the caller would branch on, plus the box titles the operator saw.
void tst_WriteResults::refusedStep_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<bool>("blank"); // XG: a blank EEPROM is initialized
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QList<Refusal>>("refusals");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("error"); // {port}: the simulator's port
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("chunkErrors"); // in the order of chunksFailed
    QTest::addColumn<QList<quint32>>("chunksFailed");
    QTest::addColumn<bool>("disableFailed");
    QTest::addColumn<QStringList>("titles");

    const QString xgDone = QStringLiteral("tell: EEPROM Initialize Information.");
    const QString xgError = QStringLiteral("tell: MPC File or Device Error");
    const QString gbDone = QStringLiteral("tell: MPC Updated Successfully!");
    // With skip 1 the first write to EepromWriteEnable (switching it on) passes and the second
    // (switching it off) is refused.
    const Refusal disable{EepromWriteEnable, Op::Write, 1};
    // The initializing write: 80 bytes at EepromBase, then the three 16-byte extension chunks in
    // address order, 80 + 3 * 16 = 128 bytes in all.
    const QStringList xgInitWritten{range(EepromBase, 80), range(0xFFFFFC50, 16),
                                    range(0xFFFFFC60, 16), range(0xFFFFFC70, 16)};

    // Refusing the RAM read at 0xFFFFFF60 drops only the matching EEPROM chunk 0xFFFFFC60. The
    // chunks on either side are still written and the outcome stays Done, so written has 80 + 16 +
    // 16 = 112 bytes.
    QTest::newRow("XG, initializing, second chunk unreadable")
        << Family::Xg << true << "{port}" << QList<Refusal>{{0xFFFFFF60, Op::Read, 0}}
        << Outcome::Done << QString()
        << QStringList{range(EepromBase, 80), range(0xFFFFFC50, 16), range(0xFFFFFC70, 16)}
        << QStringList{chunkUnread("FFFFFC60", "FFFFFC6F", "FFFFFF60")}
        << QList<quint32>{0xFFFFFC60} << false << QStringList{xgConfirm, xgDone};
    // Refused chunk writes leave those ranges out of written, and each gets its own reason.
    // chunksFailed and chunkErrors list them in the same address order.
    QTest::newRow("XG, initializing, first and third chunk writes refused")
        << Family::Xg << true << "{port}"
        << QList<Refusal>{{0xFFFFFC50, Op::Write, 0}, {0xFFFFFC70, Op::Write, 0}} << Outcome::Done
        << QString() << QStringList{range(EepromBase, 80), range(0xFFFFFC60, 16)}
        << QStringList{"extension area 0xFFFFFC50 to 0xFFFFFC5F not copied: the EEPROM write "
                       "was not acknowledged",
                       "extension area 0xFFFFFC70 to 0xFFFFFC7F not copied: the EEPROM write "
                       "was not acknowledged"}
        << QList<quint32>{0xFFFFFC50, 0xFFFFFC70} << false << QStringList{xgConfirm, xgDone};
    // Everything is written and only the disable fails: the outcome is still Done with no error
    // text, and disableFailed alone tells the caller the enable is still on.
    QTest::newRow("XG, initializing, disable refused")
        << Family::Xg << true << "{port}" << QList<Refusal>{disable} << Outcome::Done << QString()
        << xgInitWritten << QStringList() << QList<quint32>() << true
        << QStringList{xgConfirm, xgDone};
    // Without initialization only the 24-byte record at EepromBase is written.
    QTest::newRow("XG, record only, disable refused")
        << Family::Xg << false << "{port}" << QList<Refusal>{disable} << Outcome::Done << QString()
        << QStringList{range(EepromBase, 24)} << QStringList() << QList<quint32>() << true
        << QStringList{xgConfirm, xgDone};
    // The block write is refused, so nothing counts as written. The error joins the write failure
    // and the disable failure, and the operator gets the error notice instead of the done notice.
    QTest::newRow("XG, block write and disable refused")
        << Family::Xg << false << "{port}" << QList<Refusal>{{EepromBase, Op::Write, 0}, disable}
        << Outcome::Refused << "Could not write to Device." + disableText << QStringList()
        << QStringList() << QList<quint32>() << true << QStringList{xgConfirm, xgError};
    // A refused enable gives Refused with its own text and nothing written, while disableFailed is
    // expected to stay false.
    QTest::newRow("XG, enable refused")
        << Family::Xg << false << "{port}" << QList<Refusal>{{EepromWriteEnable, Op::Write, 0}}
        << Outcome::Refused << "Could not set EEPROM Write Enable." << QStringList()
        << QStringList() << QList<quint32>() << false << QStringList{xgConfirm, xgError};
    // A refused read of the state byte is reported as Unreachable. The only box is the access
    // error, with no confirmation asked.
    QTest::newRow("XG, state unreadable")
        << Family::Xg << false << "{port}" << QList<Refusal>{{EepromState, Op::Read, 0}}
        << Outcome::Unreachable
        << "Communication Error at Vorla Module (127.0.0.1:{port}). Operation Failed."
        << QStringList() << QStringList() << QList<quint32>() << false
        << QStringList{"tell: Module Access Error"};
    // A port text that is no number gives InvalidInput and its parameter box, but for XG the error
    // text stays empty.
    QTest::newRow("XG, port text no number: its own box only")
        << Family::Xg << false << "x" << QList<Refusal>() << Outcome::InvalidInput << QString()
        << QStringList() << QStringList() << QList<quint32>() << false
        << QStringList{"tell: Parameter Error"};

    // The 100/1000M procedure writes one 64-byte image at GigabitImageAddress; a refused disable
    // is reported as in the XG case.
    QTest::newRow("100/1000M, disable refused")
        << Family::Gigabit << false << "{port}" << QList<Refusal>{disable} << Outcome::Done
        << QString() << QStringList{range(GigabitImageAddress, 64)} << QStringList()
        << QList<quint32>() << true << QStringList{gbConfirm, gbDone};
    // The 100/1000M refusal text differs from the XG one but ends with the same disableText.
    QTest::newRow("100/1000M, block write and disable refused")
        << Family::Gigabit << false << "{port}"
        << QList<Refusal>{{GigabitImageAddress, Op::Write, 0}, disable} << Outcome::Refused
        << "Could not Write the Device(127.0.0.1:{port}) (-1). Operation Failed." + disableText
        << QStringList() << QStringList() << QList<quint32>() << true
        << QStringList{gbConfirm, "tell: Write Error"};
    QTest::newRow("100/1000M, enable refused")
        << Family::Gigabit << false << "{port}" << QList<Refusal>{{EepromWriteEnable, Op::Write, 0}}
        << Outcome::Refused
        << "Could not Set Write Enable EEPROM(127.0.0.1:{port}). Operation Failed." << QStringList()
        << QStringList() << QList<quint32>() << false
        << QStringList{gbConfirm, "tell: EEPROM Access Error"};
    // A refused read of the image before writing is reported as Unreachable, as in the XG case for
    // the state byte.
    QTest::newRow("100/1000M, image unreadable")
        << Family::Gigabit << false << "{port}"
        << QList<Refusal>{{GigabitImageAddress, Op::Read, 0}} << Outcome::Unreachable
        << "Communication Error at Vorla Module (127.0.0.1:{port}). Operation Failed."
        << QStringList() << QStringList() << QList<quint32>() << false
        << QStringList{"tell: Module Access Error"};
    // Unlike the XG row, the 100/1000M procedure puts the port text into error as well as showing
    // its box.
    QTest::newRow("100/1000M, port text no number")
        << Family::Gigabit << false << "x" << QList<Refusal>() << Outcome::InvalidInput
        << "Invalid UDP Port Number.x" << QStringList() << QStringList() << QList<quint32>()
        << false << QStringList{"tell: Module Setting Error"};
}

// Builds a fresh simulator per row, injects the refusals, and runs the family's procedure directly
// without the window. It then checks each result field and that the simulator memory holds every
// range reported as written.
void tst_WriteResults::refusedStep()
{
    QFETCH(Family, family);
    QFETCH(bool, blank);
    QFETCH(QString, portText);
    QFETCH(QList<Refusal>, refusals);
    QFETCH(Outcome, outcome);
    QFETCH(QString, error);
    QFETCH(QStringList, written);
    QFETCH(QStringList, chunkErrors);
    QFETCH(QList<quint32>, chunksFailed);
    QFETCH(bool, disableFailed);
    QFETCH(QStringList, titles);

    // For XG a blank EEPROM makes the procedure initialize, which brings in the extension chunks.
    SimFixture fixture(family, blank);
    // Each refusal is injected as WrongCommand for its address and kind of request; its skip lets
    // that many earlier requests pass.
    for (const Refusal &refusal : refusals)
        fixture.sim.injectAt(refusal.address, {FaultKind::WrongCommand, 0}, refusal.op, -1,
                             refusal.skip);
    QVoAmo client;
    ScriptedOperator op;
    // One yes is queued for the confirmation; notices are recorded by their titles.
    op.answers << true;
    // "{port}" in the row is replaced by the fixture's port, since the port is only known once the
    // simulator runs; a text like "x" goes through unchanged.
    DeviceLink link(
        client, Target::fromTexts(fixture.ipText(), portText.replace("{port}", fixture.portText())),
        op);
    // Working state passed to the XG procedure only.
    XgWorkingState xg;
    const QString path = dir.filePath(family == Family::Xg ? "r.mpcx" : "r.mpc");
    const OperationResult result = family == Family::Xg
                                       ? updateXgDevice(link, RecordFile::load(path), xg, false)
                                       : updateGigabitDevice(link, RecordFile::load(path));

    QCOMPARE(result.outcome, outcome);
    // The same placeholder is filled in the expected error; an empty error stays empty.
    QCOMPARE(result.error, error.replace("{port}", fixture.portText()));
    // Rebuilt in the order of result.written, so the order of writing is checked too.
    QStringList ranges;
    for (const WrittenRange &w : result.written)
        ranges << range(w.address, w.bytes.size());
    QCOMPARE(ranges, written);
    // bytesWritten must equal the sum of the written sizes, e.g. 80 + 16 + 16 = 112 in the first
    // row.
    int bytes = 0;
    for (const WrittenRange &w : result.written)
        bytes += w.bytes.size();
    QCOMPARE(result.bytesWritten, bytes);
    QCOMPARE(result.extensionChunksFailed, chunksFailed);
    QCOMPARE(result.extensionChunkErrors, chunkErrors);
    QCOMPARE(result.disableFailed, disableFailed);
    // The titles list the boxes in the order they were shown, so a missing confirmation or a
    // swapped notice fails here.
    QCOMPARE(op.titles(), titles);
    // Every range said to be written holds its bytes.
    for (const WrittenRange &w : result.written)
        QCOMPARE(fixture.sim.memory(w.address, w.bytes.size()).toHex(), w.bytes.toHex());
}

// Defines main() for this test object; the moc include below compiles its slots.
QTEST_MAIN(tst_WriteResults)
#include "tst_writeresults.moc"
