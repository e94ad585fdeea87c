// The Write button on 100/1000M devices, against the simulator: the one
// 64-byte block at 0xFFFFFC10, its settings taken from the EEPROM, the RAM or
// the default table, every box, and write enable staying on until the
// operator has closed the result box.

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

#include <sys/stat.h>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// rec0to5 and rec6to21 are the parts of the record before and after byte 6; every image places
// them around the 40 settings bytes.
const QByteArray record = makeSampleRecord(1, "VRL-GB1");
const QByteArray rec0to5 = record.left(6);
const QByteArray rec6to21 = record.mid(6);

// The reads a Write may make before the confirmation: the whole 64-byte block, then the 40 RAM
// settings bytes only when that block reads as blank.
const QString imageRead = rd(GigabitImageAddress, 64);
const QString ramRead = rd(RamGigabitSettings, 40);

const QString confirmText = "Comfirmation for Updating the Device({ip}:{port}) with {path}";

// The line is empty when the EEPROM already holds settings, and otherwise says where the settings
// came from.
ExpectedBox confirmation(const QString &line)
{
    return {"Updating the Device Confirmation", confirmText + line, QMessageBox::Information,
            QMessageBox::Ok | QMessageBox::Cancel};
}

const ExpectedBox success{"MPC Updated Successfully!",
                          "Updated the device({ip}:{port}) successfully with mpc file {path}.",
                          QMessageBox::Information, QMessageBox::Ok};

} // namespace

// Lets a data column hold the operation a fault applies to.
Q_DECLARE_METATYPE(Op)

class tst_WriteGigabit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void write_data();
    void write();
    void inputErrors_data();
    void inputErrors();

private:
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<WriteWindow> w;
};

void tst_WriteGigabit::initTestCase()
{
    QVERIFY(dir.isValid());
    QCOMPARE(record.size(), MpcRecordSize);
    // Written once; every case reuses the same file.
    path = writeFile(dir.path(), "gigabit record.mpc", record);
}

void tst_WriteGigabit::init()
{
    // Each case gets a fresh window, simulator and dialog for the 100/1000M family.
    w.reset(new WriteWindow(Family::Gigabit, false, path));
}

// Checks that hold after every Write, whatever happened.
void tst_WriteGigabit::cleanup()
{
    // verifyEnded runs while the window still exists, then it is destroyed before the check that
    // no window is left open.
    w->verifyEnded();
    w.reset();
    verifyNoWindowOpen();
}

void tst_WriteGigabit::write_data()
{
    QTest::addColumn<QByteArray>("eepromBefore"); // 0xFFFFFC00 to 0xFFFFFC7F
    QTest::addColumn<bool>("initBox");
    QTest::addColumn<bool>("viaButton");       // else updateGigabitDevice() alone
    QTest::addColumn<quint32>("faultAddress"); // 0: no fault; else refused (WrongCommand)
    QTest::addColumn<Op>("faultOp");
    QTest::addColumn<int>("confirm"); // the answer to the confirmation
    QTest::addColumn<QStringList>("traffic");
    QTest::addColumn<QList<ExpectedBox>>("boxes");
    QTest::addColumn<QList<int>>("countsAtBoxes"); // device transactions when each box shows
    QTest::addColumn<QByteArray>("eepromAfter");

    // The simulator's initialized EEPROM is 0xC0 - i with the state byte 0x01,
    // its RAM 0x10 + i (0xFFFFFF18 onwards: 28..).
    const QByteArray initialized = KamoSimulator::initialEeprom(Family::Gigabit, false);
    const QByteArray blank = KamoSimulator::initialEeprom(Family::Gigabit, true);
    // A copy of the initialized EEPROM whose only change is 0xFF at 0x18, the first settings byte.
    QByteArray only18 = initialized;
    only18[0x18] = '\xff';
    // The copy starts at 0xFFFFFC00, so offset 0x10 is 0xFFFFFC10; the 64-byte image replaces
    // exactly the block the Write sends.
    auto after = [](QByteArray eeprom, const QByteArray &image) {
        return eeprom.replace(0x10, 64, image);
    };

    // From the 0xC0 - i rule, the kept byte at 0x11 is 0xC0 - 0x11 = 0xAF, and the settings from
    // 0x18 count down from 0xC0 - 0x18 = 0xA8 over 40 bytes.
    const QByteArray keptImage =
        QByteArray::fromHex("01af") + rec0to5 + countingBytes(0xA8, 40, -1) + rec6to21;
    // The settings here come from RAM, counting up from 0x28, and the second byte is 0xFF instead
    // of the kept 0xAF.
    const QByteArray ramImage =
        QByteArray::fromHex("01ff") + rec0to5 + countingBytes(0x28, 40) + rec6to21;
    const QByteArray defaultImage =
        QByteArray::fromHex("0100") + rec0to5 + gigabitDefaultSettings() + rec6to21;
    // The first settings byte stays 0xFF and the rest count down from 0xC0 - 0x19 = 0xA7; one 0xFF
    // does not make the block read as blank, so no RAM read follows.
    const QByteArray only18Image =
        QByteArray::fromHex("01af") + rec0to5 + "\xff" + countingBytes(0xA7, 39, -1) + rec6to21;
    const QString fromRam = "\r\nInitialized EEPROM by using current RAM setting.";
    const QString fromDefaults = "\r\nInitialize EEPROM by using default values(can't read RAM)";
    const int ok = QMessageBox::Ok;
    const quint32 none = 0;

    // The check box plays no part: each case runs with it clear and set.
    for (bool box : {false, true}) {
        const char *b = box ? "box set" : "box clear";

        // checkStage() accounts for two transactions, so with the image read the confirmation
        // shows at 3, and the result box at 6 after the enable, the block write and the disable.
        QTest::addRow("initialized, %s", b)
            << initialized << box << true << none << Op::Any << ok
            << checkStage() + QStringList{imageRead, enableOn(), wr(GigabitImageAddress, keptImage),
                                          enableOff()}
            << QList<ExpectedBox>{confirmation(QString()), success} << QList<int>{3, 6}
            << after(initialized, keptImage);

        // The blank block adds the RAM read, which moves both boxes on by one: 4 and 7.
        QTest::addRow("blank, RAM readable, %s", b)
            << blank << box << true << none << Op::Any << ok
            << checkStage() + QStringList{imageRead, ramRead, enableOn(),
                                          wr(GigabitImageAddress, ramImage), enableOff()}
            << QList<ExpectedBox>{confirmation(fromRam), success} << QList<int>{4, 7}
            << after(blank, ramImage);

        // The refused RAM read still counts as a transaction, so the counts match the readable
        // case; only the settings and the confirmation line differ.
        QTest::addRow("blank, RAM unreadable, %s", b)
            << blank << box << true << quint32(RamGigabitSettings) << Op::Read << ok
            << checkStage() + QStringList{imageRead, ramRead, enableOn(),
                                          wr(GigabitImageAddress, defaultImage), enableOff()}
            << QList<ExpectedBox>{confirmation(fromDefaults), success} << QList<int>{4, 7}
            << after(blank, defaultImage);

        QTest::addRow("0xFF only at 0xFFFFFC18, %s", b)
            << only18 << box << true << none << Op::Any << ok
            << checkStage() + QStringList{imageRead, enableOn(),
                                          wr(GigabitImageAddress, only18Image), enableOff()}
            << QList<ExpectedBox>{confirmation(QString()), success} << QList<int>{3, 6}
            << after(only18, only18Image);

        // Cancel ends the Write after the reads: no enable goes out and the blank EEPROM stays as
        // it was.
        QTest::addRow("Cancel, %s", b)
            << blank << box << true << none << Op::Any << int(QMessageBox::Cancel)
            << checkStage() + QStringList{imageRead, ramRead}
            << QList<ExpectedBox>{confirmation(fromRam)} << QList<int>{4} << blank;

        // The refused enable is still followed by a disable, giving 5 transactions at the error
        // box, and no block is written.
        QTest::addRow("write enable refused, %s", b)
            << initialized << box << true << quint32(EepromWriteEnable) << Op::Write << ok
            << checkStage() + QStringList{imageRead, enableOn(), enableOff()}
            << QList<ExpectedBox>{confirmation(QString()),
                                  {"EEPROM Access Error",
                                   "Could not Set Write Enable EEPROM({ip}:{port}). Operation "
                                   "Failed.",
                                   QMessageBox::Warning, QMessageBox::Ok}}
            << QList<int>{3, 5} << initialized;

        // Write enable is off before the result box shows: 6 transactions then.
        QTest::addRow("block write refused, %s", b)
            << initialized << box << true << quint32(GigabitImageAddress) << Op::Write << ok
            << checkStage() + QStringList{imageRead, enableOn(), wr(GigabitImageAddress, keptImage),
                                          enableOff()}
            << QList<
                   ExpectedBox>{confirmation(QString()),
                                {"Write Error",
                                 "Could not Write the Device({ip}:{port}) (-1). Operation Failed.",
                                 QMessageBox::Warning, QMessageBox::Ok}}
            << QList<int>{3, 6} << initialized;

        // The Check stage reads 0xFFFFFC10 too; the procedure alone reaches this one.
        QTest::addRow("image read refused (procedure alone), %s", b)
            << initialized << box << false << quint32(GigabitImageAddress) << Op::Read << ok
            << QStringList{imageRead}
            << QList<ExpectedBox>{{"Module Access Error",
                                   "Communication Error at Vorla Module ({ip}:{port}). Operation "
                                   "Failed.",
                                   QMessageBox::Warning, QMessageBox::Ok}}
            << QList<int>{1} << initialized;
    }
}

void tst_WriteGigabit::write()
{
    QFETCH(QByteArray, eepromBefore);
    QFETCH(bool, initBox);
    QFETCH(bool, viaButton);
    QFETCH(quint32, faultAddress);
    QFETCH(Op, faultOp);
    QFETCH(int, confirm);
    QFETCH(QStringList, traffic);
    QFETCH(QList<ExpectedBox>, boxes);
    QFETCH(QList<int>, countsAtBoxes);
    QFETCH(QByteArray, eepromAfter);

    KamoSimulator &sim = w->fixture.sim;
    // The EEPROM takes the row's starting state before the dialog sends anything.
    sim.setMemory(EepromBase, eepromBefore);
    // faultOp limits the refusal to reads or to writes at that address, so the image read and the
    // image write can be faulted apart.
    if (faultAddress)
        sim.injectAt(faultAddress, {FaultKind::WrongCommand, 0}, faultOp);
    setInitCheckBox(w->dialog, initBox);
    w->planAnswers(boxes, QMessageBox::StandardButton(confirm));

    if (viaButton)
        w->clickWrite();
    else
        w->dialog.updateGigabitDevice();

    QCOMPARE(trafficOf(sim), traffic);
    compareBoxes(w->answerer.shown(), boxes, w->fixture.portText(), path);
    QCOMPARE(w->countsAtBoxes, countsAtBoxes);
    // Compared as hex so that a mismatch prints readable bytes.
    QCOMPARE(sim.eeprom().toHex(), eepromAfter.toHex());
}

// Checks of the procedure's own that the Check stage normally forestalls;
// each ends in its box before anything is sent.
void tst_WriteGigabit::inputErrors_data()
{
    QTest::addColumn<QString>("file"); // name in the test directory, or empty
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text"); // {path}: the file's path

    // The port text is valid in every row except "empty port", so each row trips exactly one
    // check.
    QTest::newRow("no path") << QString() << QByteArray() << "4660"
                             << "Operation Error"
                             << "Please Select MPC File First.";
    QTest::newRow("empty port") << "r.mpc" << record << ""
                                << "Module Setting Error"
                                << "Invalid UDP Port Number.";
    // The content is empty, so no file is created at this path.
    QTest::newRow("file missing") << "missing.mpc" << QByteArray() << "4660"
                                  << "MPC File Error"
                                  << "Can't Open Selected MPC File({path}).";
    QTest::newRow("file of 21 bytes") << "short.mpc" << record.left(21) << "4660"
                                      << "MPC File Error"
                                      << "Selected MPC File({path}) is Invalid.";
    // Files put in the record's place after the Check stage looked at it.
    QTest::newRow("FIFO: never opened blocking") << "fifo.mpc" << QByteArray("fifo") << "4660"
                                                 << "MPC File Error"
                                                 << "Selected MPC File({path}) is Invalid.";
    // Longer than a record, although it begins with a whole one.
    QTest::newRow("longer file starting with an XG record")
        << "long.mpc" << makeSampleRecord(2, "VX10XG") + QByteArray(10, '\0') << "4660"
        << "MPC File Error"
        << "Selected MPC File({path}) is Invalid.";
    // A record made for the XG device is refused by the 100/1000M procedure.
    QTest::newRow("XG record") << "xg.mpc" << makeSampleRecord(2, "VX10XG") << "4660"
                               << "MPC File Error"
                               << "Selected MPC File({path}) is Invalid.";
    QTest::newRow("directory") << "dir.mpc" << QByteArray("directory") << "4660"
                               << "MPC File Error"
                               << "Selected MPC File({path}) is Invalid.";
}

void tst_WriteGigabit::inputErrors()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, portText);
    QFETCH(QString, title);
    QFETCH(QString, text);

    QString filePath;
    if (content == "fifo") {
        filePath = dir.filePath(file);
        // mkfifo must return 0, or the case stops before the dialog runs.
        QCOMPARE(::mkfifo(QFile::encodeName(filePath).constData(), 0600), 0);
    } else if (content == "directory") {
        filePath = dir.filePath(file);
        QVERIFY(QDir().mkpath(filePath));
    } else if (!file.isEmpty()) {
        // Empty content leaves the path pointing at nothing.
        filePath = content.isEmpty() ? dir.filePath(file) : writeFile(dir.path(), file, content);
    }
    setLineEdit(w->dialog, "lineEditMpc", filePath);
    setLineEdit(w->dialog, "lineEditUDP", portText);
    // Every input error is expected as a Warning with only an Ok button.
    const QList<ExpectedBox> boxes{{title, text, QMessageBox::Warning, QMessageBox::Ok}};
    w->planAnswers(boxes, QMessageBox::Ok);

    w->dialog.updateGigabitDevice();

    compareBoxes(w->answerer.shown(), boxes, w->fixture.portText(), filePath);
    // Each check ends before any device transaction.
    QCOMPARE(w->fixture.sim.transactionCount(), 0);
}

QTEST_MAIN(tst_WriteGigabit)
#include "tst_writegigabit.moc"
