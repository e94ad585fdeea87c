/*
 * Drives the dialog's Check button against a simulated device and checks the single report box it
 * shows. Each data row sets the simulator's family, its type tag and EEPROM state byte, and may
 * inject a fault on the type read or the state read; the dialog gets the address text, a file path
 * and the force check box. After the click the test compares the box's text and icon, the requests
 * sent (the type read, then the state read only when the type read was answered) and an EEPROM
 * left unchanged. It then calls checkMpcAndDevice directly and expects the same report, verdict,
 * interface and communication-error flag. A last test feeds CheckReport::deviceLine a combination
 * the probe does not produce.
 */
#include "checkreport.h"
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

using Fault = KamoSimulator::Fault;
using FaultKind = KamoSimulator::FaultKind;
using Family = KamoSimulator::Family;

namespace
{

// Which path pathFor returns: None leaves the field empty, Missing names a file never written, and
// TooLong is one byte over the record size.
enum class File { None, Xg, Gigabit, Unknown, Missing, TooLong };
// Xg and Gigabit answer as that family; the other four run the XG family with a fault injected on
// the type read.
enum class Device { Xg, Gigabit, Silent, WrongId, ShortReply, FewerData };
// Lies outside the 0..255 range of a state byte, so no real state can be mistaken for it; report
// injects a fault on the state read instead of storing a byte.
constexpr int StateReadFails = -1;

// Written into the sample records; the expected file lines in report_data spell the same names, so
// the two must change together.
const char XgName[] = "VRL-XG1";
const char GigabitName[] = "VRL-GB1";

} // namespace

// Lets the two enums be used as data-table columns.
Q_DECLARE_METATYPE(File)
Q_DECLARE_METATYPE(Device)

class tst_Check : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void report_data();
    void report();
    void inconsistentProbeCountsAsNotReached();

private:
    // The path typed into lineEditMpc for each kind of file.
    QString pathFor(File file) const;

    // Lives as long as the test object, so the files written once in initTestCase serve every row.
    QTemporaryDir dir;
};

void tst_Check::initTestCase()
{
    QVERIFY(dir.isValid());
    const QByteArray xg = makeSampleRecord(2, XgName);
    const QByteArray gigabit = makeSampleRecord(1, GigabitName);
    // Both sample records must be exactly one record long, so the valid files differ from the
    // too-long one in size.
    QCOMPARE(xg.size(), DeviceMap::MpcRecordSize);
    QCOMPARE(gigabit.size(), DeviceMap::MpcRecordSize);
    writeFile(dir.path(), "xg.mpcx", xg);
    writeFile(dir.path(), "gigabit.mpc", gigabit);
    // Right size, but the expected report reads it as an unknown product with interface 0.
    writeFile(dir.path(), "unknown.mpcx", QByteArray(DeviceMap::MpcRecordSize, '\0'));
    writeFile(dir.path(), "toolong.mpcx", QByteArray(DeviceMap::MpcRecordSize + 1, '\0'));
}

QString tst_Check::pathFor(File file) const
{
    switch (file) {
    case File::None:
        return QString();
    case File::Xg:
        return dir.filePath("xg.mpcx");
    case File::Gigabit:
        return dir.filePath("gigabit.mpc");
    case File::Unknown:
        return dir.filePath("unknown.mpcx");
    case File::Missing:
        return dir.filePath("missing.mpcx");
    case File::TooLong:
        return dir.filePath("toolong.mpcx");
    }
    return QString();
}

void tst_Check::report_data()
{
    QTest::addColumn<File>("file");
    QTest::addColumn<Device>("device");
    // The byte stored at EepromState, or StateReadFails.
    QTest::addColumn<int>("stateByte"); // or StateReadFails
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("ipText");
    // Expected report with %D for the directory of the test files; the IP
    // text is spelled out.
    QTest::addColumn<QString>("report");
    // What checkMpcAndDevice returns; together with commError it picks the box icon.
    QTest::addColumn<bool>("verdict");
    // The interface value checkMpcAndDevice must write, as in the file's own line: 2 for the XG
    // file, 1 for the other, 0 when there is no usable file.
    QTest::addColumn<int>("mpcInterface");
    QTest::addColumn<bool>("commError");

    const QString ip = QStringLiteral("127.0.0.1");
    // These fragments are compared character for character, spacing and CRLFs included, so their
    // wording must match the dialog exactly.
    const QString none = QStringLiteral("MPC(X) File :  Not Selected.\r\n");
    const QString xgFile = QStringLiteral("MPC(X) File :  VRL-XG1\r\n   Interface : 10GbE\r\n");
    const QString gbFile =
        QStringLiteral("MPC(X) File :  VRL-GB1\r\n   Interface : 100/1000MbE\r\n");
    const QString unknownFile =
        QStringLiteral("MPC(X) File :  Unkonwn Prodcut\r\n   Interface : Unkonw\r\n");
    const QString initialized = QStringLiteral("\r\nEEPROM was already initialized\r\n");
    const QString needsInit = QStringLiteral("\r\nEEOROM needs to be inbitialized.\r\n");
    // No CRLF at its end: the force line is always the last line of a report.
    const QString forced = QStringLiteral("\r\nEEPROM is forcibly initialized");

    // The two complete reports of the Check description, with the
    // simulator's address in place of the default target.
    QTest::newRow("no file, XG device, initialized")
        << File::None << Device::Xg << 0x01 << false << ip
        << "MPC(X) File :  Not Selected.\r\nDevice 127.0.0.1 : Vorla XG\r\n"
           "EEPROM was already initialized\r\n"
        << false << 0 << false;
    // A type read with no answer gives the access error; no state line follows, and neither does
    // the force line, though force is on.
    QTest::newRow("no file, no answer, forced")
        << File::None << Device::Silent << 0x01 << true << ip
        << "MPC(X) File :  Not Selected.\r\nDevice 127.0.0.1 : Error. Could not access" << false
        << 0 << true;

    // XG device rows; the address text is reported as typed.
    QTest::newRow("XG file, XG device, needs init, forced")
        << File::Xg << Device::Xg << 0x80 << true << "127.000.000.001"
        << xgFile + "Device 127.000.000.001 : Vorla XG - Matched" + needsInit + forced << true << 2
        << false;
    // The file's interface is still reported, 1, though the pair mismatches; state 0xFF reads as
    // needing initialization.
    QTest::newRow("100/1000M file, XG device, erased")
        << File::Gigabit << Device::Xg << 0xFF << false << ip
        << gbFile + "Device 127.0.0.1 : Vorla XG - Mismatch" + needsInit << false << 1 << false;
    QTest::newRow("unknown file, XG device")
        << File::Unknown << Device::Xg << 0x01 << false << ip
        << unknownFile + "Device 127.0.0.1 : Vorla XG - Mismatch" + initialized << false << 0
        << false;
    // A missing file gives the file error with the full path, filled in from %D, and the device
    // line loses its match suffix; the state and force lines still follow.
    QTest::newRow("missing file, XG device, forced")
        << File::Missing << Device::Xg << 0x01 << true << ip
        << "MPC(X) File :  Error Selected MPC File(%D/missing.mpcx) seems Invalid. size is 0\r\n"
           "Device 127.0.0.1 : Vorla XG" +
               initialized + forced
        << false << 0 << false;
    // Matching pair whose state read then fails: verdict stands, no state
    // line, the force line still comes.
    QTest::newRow("XG file, XG device, state read fails, forced")
        << File::Xg << Device::Xg << StateReadFails << true << ip
        << xgFile + "Device 127.0.0.1 : Vorla XG - Matched" + forced << true << 2 << true;

    // 100/1000M device rows.
    QTest::newRow("no file, 100/1000M device, needs init")
        << File::None << Device::Gigabit << 0x80 << false << ip
        << none + "Device 127.0.0.1 : Vorla 100/1000M" + needsInit << false << 0 << false;
    // Lines for this device family put two blanks before Matched, while their mismatch line has
    // one blank and a closing period (XG file row); both forms are compared exactly.
    QTest::newRow("100/1000M file, 100/1000M device, forced")
        << File::Gigabit << Device::Gigabit << 0x01 << true << ip
        << gbFile + "Device 127.0.0.1 : Vorla 100/1000M  - Matched" + initialized + forced << true
        << 1 << false;
    // Here an unknown file counts as Matched, so the verdict is true even with interface 0.
    QTest::newRow("unknown file, 100/1000M device, erased")
        << File::Unknown << Device::Gigabit << 0xFF << false << ip
        << unknownFile + "Device 127.0.0.1 : Vorla 100/1000M  - Matched" + needsInit << true << 0
        << false;
    QTest::newRow("XG file, 100/1000M device")
        << File::Xg << Device::Gigabit << 0x01 << false << ip
        << xgFile + "Device 127.0.0.1 : Vorla 100/1000M - Mismatch." + initialized << false << 2
        << false;
    QTest::newRow("too long file, 100/1000M device")
        << File::TooLong << Device::Gigabit << 0x01 << false << ip
        << "MPC(X) File :  Error Selected MPC File(%D/toolong.mpcx) seems Invalid. size is 23\r\n"
           "Device 127.0.0.1 : Vorla 100/1000M" +
               initialized
        << false << 0 << false;
    // The failed state read sets commError while the verdict stays true, which still makes the box
    // Critical.
    QTest::newRow("100/1000M file, 100/1000M device, state read fails")
        << File::Gigabit << Device::Gigabit << StateReadFails << false << ip
        << gbFile + "Device 127.0.0.1 : Vorla 100/1000M  - Matched" << true << 1 << true;

    // No valid answer to the type read, without the 5 s of silence.
    QTest::newRow("XG file, wrong ID, forced")
        << File::Xg << Device::WrongId << 0x01 << true << ip
        << xgFile + "Device 127.0.0.1 : Error. Could not access" << false << 2 << true;
    // The numbers in the fault give the reply's short length and the count of data bytes; either
    // way the type read counts as unanswered.
    QTest::newRow("100/1000M file, short reply")
        << File::Gigabit << Device::ShortReply << 0x01 << false << ip
        << gbFile + "Device 127.0.0.1 : Error. Could not access" << false << 1 << true;
    QTest::newRow("unknown file, two data bytes")
        << File::Unknown << Device::FewerData << 0x80 << true << ip
        << unknownFile + "Device 127.0.0.1 : Error. Could not access" << false << 0 << true;
}

void tst_Check::report()
{
    QFETCH(File, file);
    QFETCH(Device, device);
    QFETCH(int, stateByte);
    QFETCH(bool, force);
    QFETCH(QString, ipText);
    QFETCH(QString, report);
    QFETCH(bool, verdict);
    QFETCH(int, mpcInterface);
    QFETCH(bool, commError);
    // Puts the real test folder into the expected text before any comparison.
    report.replace(QLatin1String("%D"), dir.path());

    // Only the Gigabit row gets that family; every fault row runs the XG family.
    SimFixture fixture(device == Device::Gigabit ? Family::Gigabit : Family::Xg);
    KamoSimulator &sim = fixture.sim;
    // Every row but Gigabit stores the XG tag, so in the fault rows the tag is there but its read
    // fails.
    sim.setMemory(DeviceMap::TypeTagAddress,
                  device == Device::Gigabit ? QByteArray("VRL1") : QByteArray("VRLG"));
    // The state read answers with the wrong ID instead of returning a stored byte.
    if (stateByte == StateReadFails)
        sim.injectAt(DeviceMap::EepromState, {FaultKind::WrongId, 0}, KamoSimulator::Op::Read);
    else
        sim.setMemory(DeviceMap::EepromState, QByteArray(1, char(stateByte)));
    // Faults for the four rows whose type read must fail; the two answering devices are absent, so
    // nothing is injected for them.
    const QMap<Device, Fault> typeReadFaults = {
        {Device::Silent, {FaultKind::NoReply, 0}},
        {Device::WrongId, {FaultKind::WrongId, 0}},
        {Device::ShortReply, {FaultKind::ShortReply, 5}},
        {Device::FewerData, {FaultKind::FewerData, 2}},
    };
    if (typeReadFaults.contains(device))
        sim.injectAt(DeviceMap::TypeTagAddress, typeReadFaults[device], KamoSimulator::Op::Read);

    Dialog dialog;
    fixture.aim(dialog);
    setLineEdit(dialog, "lineEditIP", ipText);
    setLineEdit(dialog, "lineEditMpc", pathFor(file));
    setInitCheckBox(dialog, force);
    // Check must only read, so this copy is compared with the EEPROM after the click.
    const QByteArray eepromBefore = sim.eeprom();

    // The real button, answered like an operator.
    auto *check = dialog.findChild<QPushButton *>(QStringLiteral("Check"));
    QVERIFY(check);
    ModalAnswerer answerer;
    // Ok is queued for one box only; unexpected() counts any box beyond it.
    answerer.thenPress(QMessageBox::Ok);
    check->click();

    QCOMPARE(answerer.unexpected(), 0);
    // Information only for a true verdict with no communication error; otherwise Critical.
    const QMessageBox::Icon icon =
        verdict && !commError ? QMessageBox::Information : QMessageBox::Critical;
    compareBoxes(answerer.shown(), {{"OK", report, icon, QMessageBox::Ok}}, QString(), QString());

    // Only the type read and, when that was answered, the state read.
    const bool typeAnswered = device == Device::Xg || device == Device::Gigabit;
    // A failed type read sends just the four-byte type read; the state read follows only an
    // answered one.
    QCOMPARE(trafficOf(sim),
             typeAnswered ? checkStage() : QStringList{rd(DeviceMap::TypeTagAddress, 4)});
    QCOMPARE(sim.eeprom(), eepromBefore);
    QVERIFY(noViolations(sim));

    // The outputs the Write operation builds on. The silent device is left
    // out here: another 5 s would show nothing new.
    if (device == Device::Silent)
        return;
    // Each out value starts as something checkMpcAndDevice must overwrite (stale text, -1, the
    // opposite flag), so a value it forgets to set fails the comparison.
    QString built = QStringLiteral("left over from an earlier run");
    int builtInterface = -1;
    bool builtCommError = !commError;
    QCOMPARE(dialog.checkMpcAndDevice(built, builtInterface, builtCommError), verdict);
    QCOMPARE(built, report);
    QCOMPARE(builtInterface, mpcInterface);
    QCOMPARE(builtCommError, commError);
}

// The probe never reports an XG device with a communication error; if it
// ever did, the report must not claim a device it could not read.
void tst_Check::inconsistentProbeCountsAsNotReached()
{
    using CheckReport::FileState;
    // For each of the three file states, a line for a device that was both reported and not
    // reached must fall back to the access error and a false verdict.
    for (const FileState file : {FileState::Missing, FileState::LoadedXg, FileState::LoadedOther}) {
        const CheckReport::DeviceLine line = CheckReport::deviceLine(true, true, file, "1.2.3.4");
        QCOMPARE(line.text, QStringLiteral("Device 1.2.3.4 : Error. Could not access"));
        QVERIFY(!line.verdict);
    }
}

// QTEST_MAIN creates the QApplication that the Dialog widget needs.
QTEST_MAIN(tst_Check)
#include "tst_check.moc"
