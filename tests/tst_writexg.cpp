// The Write button on XG devices, against the simulator: the Check stage that
// may stop it, the datagrams of the XG procedure in order, what ends up in the
// EEPROM, and every box the operator sees.

#include "device/devicemap.h"
#include "dialog.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "simulator/kamosimulator.h"
#include "simulator/samplerecord.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

struct Box {
    QString title;
    QString text; // {ip}, {port} and {path} are filled in by the test
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

// One request as "R ffffff08 4" or "W fffffc00 24 <data hex>", from its bytes.
QString describeRequest(const QByteArray &r)
{
    if (r.size() < 8 || quint8(r[0]) != 0xFF)
        return "malformed " + r.toHex();
    const quint8 command = quint8(r[1]);
    const int n = quint8(r[3]);
    const quint32 address = qFromBigEndian<quint32>(r.constData() + 4);
    const QString head = QString("%1 %2").arg(address, 8, 16, QLatin1Char('0')).arg(n);
    if (command == 0xC0 && r.size() == 8)
        return "R " + head;
    if (command == 0x80 && r.size() == 8 + n)
        return "W " + head + " " + r.mid(8).toHex();
    return "malformed " + r.toHex();
}

QStringList trafficOf(const KamoSimulator &sim)
{
    QStringList lines;
    for (const auto &t : sim.transactions())
        lines << describeRequest(t.request);
    return lines;
}

int writeCount(const KamoSimulator &sim)
{
    int writes = 0;
    for (const auto &t : sim.transactions())
        writes += t.request.size() > 1 && quint8(t.request[1]) == 0x80;
    return writes;
}

QString rd(quint32 address, int n)
{
    return QString("R %1 %2").arg(address, 8, 16, QLatin1Char('0')).arg(n);
}

QString wr(quint32 address, const QByteArray &data)
{
    return QString("W %1 %2 ").arg(address, 8, 16, QLatin1Char('0')).arg(data.size()) +
           data.toHex();
}

QByteArray counting(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(first + i));
    return bytes;
}

const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");
const QByteArray gigabitRecord = makeSampleRecord(1, "VRL-GB1");

const QString enableOn = wr(EepromWriteEnable, QByteArray(1, '\x00'));
const QString enableOff = wr(EepromWriteEnable, QByteArray(1, '\xff'));
const QStringList checkStage = {rd(TypeTagAddress, 4), rd(EepromState, 1)};

// The simulator's RAM block is 0x10 + i: 0xFFFFFF10/11 are 20 21, 0xFFFFFF18
// onwards 28.., the extension area 0xFFFFFF50 onwards 60..
const QByteArray initImage =
    xgRecord.left(16) + QByteArray::fromHex("2021") + xgRecord.mid(16) + counting(0x28, 56);
// The simulator's initialized EEPROM is 0xC0 - i with the state byte 0x01:
// 0xFFFFFC10/11 read 01 af.
const QByteArray recordOnly = xgRecord.left(16) + QByteArray::fromHex("01af") + xgRecord.mid(16);

const Box confirmInit{"Confirmation for Device Updating",
                      "Comfirmation for Updating the Device({ip}:{port}) with {path}\r\n"
                      "MPC information is updated and EEPROM is initialized with default values.",
                      QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel};
const Box confirmRecordOnly{"Confirmation for Device Updating",
                            "Comfirmation for Updating the Device({ip}:{port}) with {path}\r\n"
                            "Only MPC information is updated.(The EEPROM has already been "
                            "initialized.) ",
                            QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel};
const QString updated = "Updated the device({ip}:{port}) successfully with mpc file {path}.";
const QString chunkCopied = "\rInitialized the Extention area %1 - %2 of EEPROM by using RAM";

Box information(const QString &text)
{
    return {"EEPROM Initialize Information.", text, QMessageBox::Information, QMessageBox::Ok};
}

Box xgError(const QString &text)
{
    return {"MPC File or Device Error", text, QMessageBox::Critical, QMessageBox::Ok};
}

const Box accessError{"Module Access Error",
                      "Communication Error at Vorla Module ({ip}:{port}). Operation Failed.",
                      QMessageBox::Warning, QMessageBox::Ok};

} // namespace

Q_DECLARE_METATYPE(Box)
Q_DECLARE_METATYPE(QList<Box>)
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
    // Plans the answers (Ok, or `confirm` for Ok/Cancel boxes), noting the
    // number of write requests the device has seen when each confirmation shows.
    void planAnswers(const QList<Box> &boxes, QMessageBox::StandardButton confirm);
    void compareBoxes(const QList<Box> &expected, const QString &port, const QString &path);
    void clickWrite();

    QTemporaryDir dir;
    QString xgPath;
    std::unique_ptr<SimFixture> fixture;
    KamoSimulator *sim = nullptr; // the device the current test talks to
    std::unique_ptr<Dialog> dialog;
    std::unique_ptr<ModalAnswerer> answerer;
    QList<int> writesAtConfirmation;
};

void tst_WriteXg::initTestCase()
{
    QVERIFY(dir.isValid());
    QCOMPARE(xgRecord.size(), MpcRecordSize);
    xgPath = writeFile(dir.path(), "xg record.mpcx", xgRecord);
}

void tst_WriteXg::init()
{
    fixture.reset(new SimFixture(Family::Xg, false));
    sim = &fixture->sim;
    dialog.reset(new Dialog);
    fixture->aim(*dialog);
    setLineEdit(*dialog, "lineEditMpc", xgPath);
    answerer.reset(new ModalAnswerer);
    writesAtConfirmation.clear();
}

// Checks that hold after every Write, whatever happened.
void tst_WriteXg::cleanup()
{
    const auto violations = sim->violations();
    for (const auto &v : violations)
        qWarning("violation %d at %08X in transaction %d", int(v.kind), v.address, v.transaction);
    QVERIFY2(violations.isEmpty(), "EEPROM written while disabled, or RAM written");
    QVERIFY2(!sim->writeEnabled(), "the device was left write-enabled");
    for (int writes : writesAtConfirmation)
        QCOMPARE(writes, 0);
    QCOMPARE(answerer->unexpected(), 0);
    QVERIFY2(answerer->planUsedUp(), "an expected box did not appear");

    answerer.reset();
    dialog.reset();
    fixture.reset();
    sim = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY2(!w->isVisible(), qPrintable(w->windowTitle() + " left open"));
}

void tst_WriteXg::planAnswers(const QList<Box> &boxes, QMessageBox::StandardButton confirm)
{
    for (const Box &box : boxes) {
        const bool isConfirmation = box.buttons.testFlag(QMessageBox::Cancel);
        const QMessageBox::StandardButton answer = isConfirmation ? confirm : QMessageBox::Ok;
        answerer->thenDo([this, isConfirmation, answer](QWidget *w) {
            if (isConfirmation)
                writesAtConfirmation << writeCount(*sim);
            ModalAnswerer::press(w, answer);
        });
    }
}

void tst_WriteXg::compareBoxes(const QList<Box> &expected, const QString &port, const QString &path)
{
    const QList<ShownDialog> shown = answerer->shown();
    QCOMPARE(shown.size(), expected.size());
    for (int i = 0; i < shown.size(); ++i) {
        QString text = expected[i].text;
        text.replace("{ip}", "127.0.0.1").replace("{port}", port).replace("{path}", path);
        QCOMPARE(shown[i].className, QString("QMessageBox"));
        QCOMPARE(shown[i].title, expected[i].title);
        QCOMPARE(shown[i].text, text);
        QCOMPARE(shown[i].icon, expected[i].icon);
        QCOMPARE(shown[i].buttons, expected[i].buttons);
        QCOMPARE(shown[i].defaultButton, QMessageBox::NoButton);
        QCOMPARE(shown[i].escapeButton, QMessageBox::NoButton);
        QVERIFY(!shown[i].hasParent);
    }
}

void tst_WriteXg::clickWrite()
{
    auto *button = dialog->findChild<QPushButton *>("Write_MPCX");
    QVERIFY(button);
    button->click();
}

void tst_WriteXg::write_data()
{
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("initBox");
    QTest::addColumn<bool>("viaButton"); // else updateXgDevice() alone, without the Check stage
    QTest::addColumn<quint32>("faultAddress"); // 0: no fault; else refused (WrongCommand)
    QTest::addColumn<Op>("faultOp");
    QTest::addColumn<int>("confirm"); // the answer to the confirmation
    QTest::addColumn<QStringList>("traffic");
    QTest::addColumn<QList<Box>>("boxes");
    QTest::addColumn<QByteArray>("eepromAfter");

    const QByteArray initialized = KamoSimulator::initialEeprom(Family::Xg, false);
    const QByteArray blank = KamoSimulator::initialEeprom(Family::Xg, true);
    const QByteArray extension = counting(0x60, 48);
    const QStringList prepareInit = {rd(RamSettings, 80), rd(EepromState, 1)};
    const QStringList prepareRecordOnly = prepareInit + QStringList{rd(EepromBase, 80)};
    auto chunkTraffic = [&](int k) {
        return QStringList{rd(0xFFFFFF50 + 16 * k, 16),
                           wr(0xFFFFFC50 + 16 * k, extension.mid(16 * k, 16))};
    };
    const QStringList allChunks = chunkTraffic(0) + chunkTraffic(1) + chunkTraffic(2);
    const QString allCopied = chunkCopied.arg("fffffc50", "fffffc5f") +
                              chunkCopied.arg("fffffc60", "fffffc6f") +
                              chunkCopied.arg("fffffc70", "fffffc7f");
    const QByteArray initEeprom = initImage + extension;
    const auto none = Op::Any;

    QTest::newRow("initialized, box clear: record only")
        << false << false << true << 0u << none << int(QMessageBox::Ok)
        << checkStage + prepareRecordOnly +
               QStringList{enableOn, wr(EepromBase, recordOnly), enableOff}
        << QList<Box>{confirmRecordOnly, information(updated)} << recordOnly + initialized.mid(24);

    QTest::newRow("initialized, box set: settings and extension from RAM")
        << false << true << true << 0u << none << int(QMessageBox::Ok)
        << checkStage + prepareInit + QStringList{enableOn, wr(EepromBase, initImage)} + allChunks +
               QStringList{enableOff}
        << QList<Box>{confirmInit, information(updated + allCopied)} << initEeprom;

    QTest::newRow("blank EEPROM, box clear: initialized as if asked")
        << true << false << true << 0u << none << int(QMessageBox::Ok)
        << checkStage + prepareInit + QStringList{enableOn, wr(EepromBase, initImage)} + allChunks +
               QStringList{enableOff}
        << QList<Box>{confirmInit, information(updated + allCopied)} << initEeprom;

    QByteArray secondChunkKept = initEeprom;
    secondChunkKept.replace(96, 16, initialized.mid(96, 16));
    QTest::newRow("second extension chunk unreadable")
        << false << true << true << quint32(0xFFFFFF60) << Op::Read << int(QMessageBox::Ok)
        << checkStage + prepareInit + QStringList{enableOn, wr(EepromBase, initImage)} +
               chunkTraffic(0) + QStringList{rd(0xFFFFFF60, 16)} + chunkTraffic(2) +
               QStringList{enableOff}
        << QList<Box>{confirmInit,
                      information(updated + chunkCopied.arg("fffffc50", "fffffc5f") +
                                  "\r\nCould not read the extention area FFFFFF60 - FFFFFF6F." +
                                  chunkCopied.arg("fffffc70", "fffffc7f"))}
        << secondChunkKept;

    QTest::newRow("second extension chunk write refused")
        << false << true << true << quint32(0xFFFFFC60) << Op::Write << int(QMessageBox::Ok)
        << checkStage + prepareInit + QStringList{enableOn, wr(EepromBase, initImage)} + allChunks +
               QStringList{enableOff}
        << QList<Box>{confirmInit,
                      information(updated + chunkCopied.arg("fffffc50", "fffffc5f") +
                                  "\r\nCould not Write the extention area fffffc60 - fffffc6f "
                                  "of EEPROM" +
                                  chunkCopied.arg("fffffc70", "fffffc7f"))}
        << secondChunkKept;

    QTest::newRow("Cancel: no enable, no write")
        << true << true << true << 0u << none << int(QMessageBox::Cancel)
        << checkStage + prepareInit << QList<Box>{confirmInit} << blank;

    QTest::newRow("write enable refused: no block, no disable")
        << false << false << true << quint32(EepromWriteEnable) << Op::Write << int(QMessageBox::Ok)
        << checkStage + prepareRecordOnly + QStringList{enableOn}
        << QList<Box>{confirmRecordOnly, xgError("Could not set EEPROM Write Enable.")}
        << initialized;

    QTest::newRow("block write refused: disable still sent")
        << false << false << true << quint32(EepromBase) << Op::Write << int(QMessageBox::Ok)
        << checkStage + prepareRecordOnly +
               QStringList{enableOn, wr(EepromBase, recordOnly), enableOff}
        << QList<Box>{confirmRecordOnly, xgError("Could not write to Device.")} << initialized;

    // A failed read while preparing the image is reported (not a silent end).
    QTest::newRow("RAM settings read refused")
        << false << false << true << quint32(RamSettings) << Op::Read << int(QMessageBox::Ok)
        << checkStage + QStringList{rd(RamSettings, 80)} << QList<Box>{accessError} << initialized;
    QTest::newRow("EEPROM image read refused")
        << false << false << true << quint32(EepromBase) << Op::Read << int(QMessageBox::Ok)
        << checkStage + prepareRecordOnly << QList<Box>{accessError} << initialized;
    // The Check stage reads the state byte too; the procedure alone reaches this one.
    QTest::newRow("state read refused (procedure alone)")
        << false << false << false << quint32(EepromState) << Op::Read << int(QMessageBox::Ok)
        << prepareInit << QList<Box>{accessError} << initialized;
}

void tst_WriteXg::write()
{
    QFETCH(bool, blank);
    QFETCH(bool, initBox);
    QFETCH(bool, viaButton);
    QFETCH(quint32, faultAddress);
    QFETCH(Op, faultOp);
    QFETCH(int, confirm);
    QFETCH(QStringList, traffic);
    QFETCH(QList<Box>, boxes);
    QFETCH(QByteArray, eepromAfter);

    sim->resetDevice(Family::Xg, blank);
    if (faultAddress)
        sim->injectAt(faultAddress, {FaultKind::WrongCommand, 0}, faultOp);
    setInitCheckBox(*dialog, initBox);
    planAnswers(boxes, QMessageBox::StandardButton(confirm));

    if (viaButton)
        clickWrite();
    else
        dialog->updateXgDevice();

    QCOMPARE(trafficOf(*sim), traffic);
    compareBoxes(boxes, fixture->portText(), xgPath);
    QCOMPARE(sim->eeprom().toHex(), eepromAfter.toHex());
    QCOMPARE(sim->ramSettings(), KamoSimulator::initialRam(Family::Xg));
}

// The port field takes five digits: 70000 is shown as typed and sent to 70000 - 65536.
void tst_WriteXg::portAbove16Bits()
{
    KamoSimulator high(Family::Xg, false);
    if (!high.start(QHostAddress::LocalHost, 4464))
        QSKIP("127.0.0.1:4464 is taken; 70000 can only reach that port");
    sim = &high;
    struct Restore {
        tst_WriteXg *test;
        ~Restore() { test->sim = &test->fixture->sim; }
    } restore{this};
    setLineEdit(*dialog, "lineEditUDP", "70000");

    const QList<Box> boxes{confirmRecordOnly, information(updated)};
    planAnswers(boxes, QMessageBox::Ok);
    clickWrite();

    compareBoxes(boxes, "70000", xgPath);
    const QStringList expected =
        checkStage + QStringList{rd(RamSettings, 80),        rd(EepromState, 1),
                                 rd(EepromBase, 80),         enableOn,
                                 wr(EepromBase, recordOnly), enableOff};
    QCOMPARE(trafficOf(high), expected);
    QCOMPARE(fixture->sim.transactions().size(), 0);
    QCOMPARE(dialog->kamoClient().targetPort, quint16(4464));
    // Checked here: cleanup() runs after this simulator is gone.
    QVERIFY(high.violations().isEmpty());
    QVERIFY(!high.writeEnabled());
}

// A port text that is no number gets its own box only, and nothing is sent.
void tst_WriteXg::portTextNotNumber()
{
    setLineEdit(*dialog, "lineEditUDP", "");
    const QList<Box> boxes{
        {"Parameter Error", "Port  must be interger.", QMessageBox::Warning, QMessageBox::Ok}};
    planAnswers(boxes, QMessageBox::Ok);

    dialog->updateXgDevice();

    compareBoxes(boxes, QString(), xgPath);
    QCOMPARE(sim->transactions().size(), 0);
}

// A file of unknown product matches a 100/1000M device in the Check; the
// Write says so instead of ending in silence.
void tst_WriteXg::unknownProductWritesNothing()
{
    sim->resetDevice(Family::Gigabit, false);
    setLineEdit(*dialog, "lineEditMpc",
                writeFile(dir.path(), "unknown.mpcx", QByteArray(MpcRecordSize, '\0')));
    const QList<Box> boxes{
        {"MPC File Error",
         "The product of the MPC file is unknown. Nothing was written to the device.",
         QMessageBox::Warning, QMessageBox::Ok}};
    planAnswers(boxes, QMessageBox::Ok);

    clickWrite();

    compareBoxes(boxes, QString(), QString());
    QCOMPARE(trafficOf(*sim), checkStage);
}

void tst_WriteXg::checkStageStops_data()
{
    QTest::addColumn<bool>("gigabitFile"); // else the XG file
    QTest::addColumn<bool>("noFile");
    QTest::addColumn<bool>("deviceRefuses");
    QTest::addColumn<QStringList>("traffic");
    QTest::addColumn<QString>("report");

    QTest::newRow("no file") << false << true << false << checkStage
                             << "MPC(X) File :  Not Selected.\r\nDevice 127.0.0.1 : Vorla XG\r\n"
                                "EEPROM was already initialized\r\n";
    QTest::newRow("100/1000M file, XG device")
        << true << false << false << checkStage
        << "MPC(X) File :  VRL-GB1\r\n   Interface : 100/1000MbE\r\n"
           "Device 127.0.0.1 : Vorla XG - Mismatch\r\nEEPROM was already initialized\r\n";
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
        setLineEdit(*dialog, "lineEditMpc", QString());
    else if (gigabitFile)
        setLineEdit(*dialog, "lineEditMpc", writeFile(dir.path(), "gb.mpc", gigabitRecord));
    if (deviceRefuses)
        sim->injectAt(TypeTagAddress, {FaultKind::WrongCommand, 0}, Op::Read);
    const QList<Box> boxes{{"OK", report, QMessageBox::Critical, QMessageBox::Ok}};
    planAnswers(boxes, QMessageBox::Ok);

    clickWrite();

    compareBoxes(boxes, QString(), QString());
    QCOMPARE(trafficOf(*sim), traffic);
    QCOMPARE(sim->eeprom(), KamoSimulator::initialEeprom(Family::Xg, false));
}

QTEST_MAIN(tst_WriteXg)
#include "tst_writexg.moc"
