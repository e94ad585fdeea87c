// The device operations without a window: a scripted operator answers and
// records what it was asked and told, the simulator is the device. One
// fixture serves both families.

#include "clear.h"
#include "devicelink.h"
#include "devicemap.h"
#include "harness/scriptedoperator.h"
#include "harness/simfixture.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "samplerecord.h"
#include "writempc.h"
#include "writexg.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

// Runs the write, clear and restore operations against a simulated device with no window, for both
// the XG and the 100/1000M families. Each case builds a fresh simulator through `Run`, queues the
// operator's answers, runs one operation and then compares several things: the outcome, the
// operator's messages, the logged traffic, the resulting EEPROM and the progress calls. The
// expected byte images below are put together from the sample records and the simulator's fill
// patterns. This makes every expected write exact to the byte. `initTestCase` must run first,
// because the cases read the record files it creates.
Q_DECLARE_METATYPE(Family)
Q_DECLARE_METATYPE(Outcome)

namespace
{

// The first argument picks the record kind used for each family. The name is what
// `installedRecord` later gives back inside the record bytes.
const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");
const QByteArray gigabitRecord = makeSampleRecord(1, "VRL-GB1");

// Images from the simulator's contents: RAM 0x10 + i, initialized EEPROM
// 0xC0 - i with the state byte 0x01, blank EEPROM all 0xFF.
const QByteArray xgRecordOnly = xgRecord.left(16) + QByteArray::fromHex("01af") + xgRecord.mid(16);
// The full 80-byte XG image written when initialization is needed. It is 16 record bytes, then the
// RAM bytes 0x20 0x21 in place of the state bytes, then the 6 remaining record bytes, then 56 RAM
// bytes counting up from 0x28. That gives 16 + 2 + 6 + 56 = 80.
const QByteArray xgInitImage =
    xgRecord.left(16) + QByteArray::fromHex("2021") + xgRecord.mid(16) + countingBytes(0x28, 56);
// The 64-byte 100/1000M image when the device is already initialized. It is 2 state bytes, 6
// record bytes, the EEPROM's own 40 settings bytes counting down from 0xA8, then the last 16
// record bytes. So 2 + 6 + 40 + 16 = 64.
const QByteArray gigabitKept = QByteArray::fromHex("01af") + gigabitRecord.left(6) +
                               countingBytes(0xA8, 40, -1) + gigabitRecord.mid(6);
// The blank-device counterpart of `gigabitKept`. The 40 settings bytes come from RAM (counting up
// from 0x28) instead of the old EEPROM, and the second state byte is 0xFF.
const QByteArray gigabitFromRam = QByteArray::fromHex("01ff") + gigabitRecord.left(6) +
                                  countingBytes(0x28, 40) + gigabitRecord.mid(6);

// Expected traffic for copying the RAM extension into the EEPROM extension, one 16-byte read
// followed by one write per chunk. For example, for k = 1 it reads 16 bytes at `RamExtension` + 16
// and writes bytes 0x70 to 0x7F at `EepromExtension` + 16.
QStringList extensionCopy()
{
    QStringList lines;
    for (int k = 0; k < ExtensionChunks; ++k)
        lines << rd(RamExtension + quint32(16 * k), 16)
              << wr(EepromExtension + quint32(16 * k), countingBytes(0x60 + 16 * k, 16));
    return lines;
}

// One operation run against a fresh simulator.
struct Run {
    // `target` is assigned in the body because it needs the port of the fixture that was just
    // started. That fixture is declared first, so it already exists at this point.
    explicit Run(Family family, bool blank) : fixture(family, blank)
    {
        target = Target::fromTexts(fixture.ipText(), fixture.portText());
    }
    // Makes a new link for each call but keeps the same `xg` working state, so a second write in
    // the same `Run` sees what the first one left behind.
    OperationResult write(const QString &path, const WriteOptions &options)
    {
        DeviceLink link(client, target, op);
        return writeMpc(link, RecordFile::load(path), xg, options);
    }

    SimFixture fixture;
    QVoAmo client;
    Target target;
    ScriptedOperator op;
    XgWorkingState xg;
};

} // namespace

class tst_Operations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void write_data();
    void write();
    void writeOptions_data();
    void writeOptions();
    void interruption_data();
    void interruption();
    void clearAndRestore();

private:
    // Picks the record file of the given family. Asking for the other family's path is how the
    // mismatch rows are built.
    QString pathFor(Family family) const { return family == Family::Xg ? xgPath : gigabitPath; }

    QTemporaryDir dir;
    QString xgPath;
    QString gigabitPath;
};

void tst_Operations::initTestCase()
{
    QVERIFY(dir.isValid());
    // The two extensions (`.mpcx` for XG and `.mpc` for 100/1000M) let the record loader tell the
    // families apart from the file.
    xgPath = writeFile(dir.path(), "r.mpcx", xgRecord);
    gigabitPath = writeFile(dir.path(), "r.mpc", gigabitRecord);
}

void tst_Operations::write_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("forceInit");
    QTest::addColumn<QString>("file"); // "own", "other" (the other family's record), or a path
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<Outcome>("outcome");
    // Every expected list leaves out the first two logged transactions, because `write()` compares
    // `trafficOf(...).mid(2)`.
    QTest::addColumn<QStringList>("traffic"); // after the Check stage
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("bytesWritten");
    QTest::addColumn<bool>("initialized");

    // Every XG run begins with these reads: 80 bytes of RAM settings and then the single EEPROM
    // state byte. The state read decides between the record-only path and the initialization path.
    const QStringList xgPrepare{rd(RamSettings, 80), rd(EepromState, 1)};
    const QStringList xgRecordOnlyRun =
        xgPrepare +
        QStringList{rd(EepromBase, 80), enableOn(), wr(EepromBase, xgRecordOnly), enableOff()};
    const QStringList xgInitRun = xgPrepare + QStringList{enableOn(), wr(EepromBase, xgInitImage)} +
                                  extensionCopy() + QStringList{enableOff()};
    const QString xgConfirm = "confirm: Confirmation for Device Updating";
    const QString xgDone = "tell: EEPROM Initialize Information.";
    const QString gbConfirm = "confirm: Updating the Device Confirmation";
    const QString gbDone = "tell: MPC Updated Successfully!";

    // On an initialized device only the record and its two kept state bytes are written: 16 + 2 +
    // 6 = 24 bytes.
    QTest::newRow("XG, initialized: record only")
        << Family::Xg << false << false << "own" << true << Outcome::Done << xgRecordOnlyRun
        << QStringList{xgConfirm, xgDone} << 24 << false;
    // A blank device gets the 80-byte image plus the extension copy. The 48 counts the copied
    // extension bytes, and the EEPROM is not read first.
    QTest::newRow("XG, blank: initialized with the extension area")
        << Family::Xg << true << false << "own" << true << Outcome::Done << xgInitRun
        << QStringList{xgConfirm, xgDone} << 80 + 48 << true;
    QTest::newRow("XG, initialized, forced")
        << Family::Xg << false << true << "own" << true << Outcome::Done << xgInitRun
        << QStringList{xgConfirm, xgDone} << 80 + 48 << true;
    // Answering no still leaves the EEPROM read in the traffic, because the question comes after
    // it. No enable is ever sent.
    QTest::newRow("XG, cancelled")
        << Family::Xg << false << false << "own" << false << Outcome::Cancelled
        << xgPrepare + QStringList{rd(EepromBase, 80)} << QStringList{xgConfirm} << 0 << false;
    QTest::newRow("100/1000M, initialized: settings kept")
        << Family::Gigabit << false << false << "own" << true << Outcome::Done
        << QStringList{rd(GigabitImageAddress, 64), enableOn(),
                       wr(GigabitImageAddress, gigabitKept), enableOff()}
        << QStringList{gbConfirm, gbDone} << 64 << false;
    QTest::newRow("100/1000M, blank: settings from RAM")
        << Family::Gigabit << true << false << "own" << true << Outcome::Done
        << QStringList{rd(GigabitImageAddress, 64), rd(RamGigabitSettings, 40), enableOn(),
                       wr(GigabitImageAddress, gigabitFromRam), enableOff()}
        << QStringList{gbConfirm, gbDone} << 64 << true;
    // A record of the wrong family is refused before any traffic beyond the first two
    // transactions. The operator is only told OK.
    QTest::newRow("XG record on a 100/1000M device")
        << Family::Gigabit << false << false << "other" << true << Outcome::Mismatch
        << QStringList() << QStringList{"tell: OK"} << 0 << false;
    QTest::newRow("100/1000M record on an XG device")
        << Family::Xg << false << false << "other" << true << Outcome::Mismatch << QStringList()
        << QStringList{"tell: OK"} << 0 << false;
    QTest::newRow("missing file") << Family::Xg << false << false << "missing.mpcx" << true
                                  << Outcome::FileError << QStringList() << QStringList{"tell: OK"}
                                  << 0 << false;
}

void tst_Operations::write()
{
    QFETCH(Family, family);
    QFETCH(bool, blank);
    QFETCH(bool, forceInit);
    QFETCH(QString, file);
    QFETCH(bool, confirm);
    QFETCH(Outcome, outcome);
    QFETCH(QStringList, traffic);
    QFETCH(QStringList, messages);
    QFETCH(int, bytesWritten);
    QFETCH(bool, initialized);

    // The first answer queued is the one given to the update confirmation. The cancelled row
    // queues false here.
    Run run(family, blank);
    run.op.answers << confirm;
    const Family other = family == Family::Xg ? Family::Gigabit : Family::Xg;
    const QString path = file == "own"     ? pathFor(family)
                         : file == "other" ? pathFor(other)
                                           : dir.filePath(file);
    WriteOptions options;
    options.forceInit = forceInit;
    // Snapshot taken before the write, so that the claimed written ranges can be replayed over it
    // below.
    const QByteArray before = run.fixture.sim.eeprom();
    const OperationResult result = run.write(path, options);

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(run.op.titles(), messages);
    // Compares the log without its first two entries, which are the same for every row.
    QCOMPARE(trafficOf(run.fixture.sim).mid(2), traffic);
    QCOMPARE(result.bytesWritten, bytesWritten);
    QCOMPARE(result.initialized, initialized);
    QCOMPARE(result.transactions, run.fixture.sim.transactionCount());
    // Write enable must be off after every row, including the failures and the cancellation.
    QVERIFY(!run.fixture.sim.writeEnabled());
    QVERIFY(noViolations(run.fixture.sim));

    // What the result says was written is what the device holds.
    QByteArray expected = before;
    for (const WrittenRange &range : result.written)
        expected.replace(int(range.address - EepromBase), range.bytes.size(), range.bytes);
    QCOMPARE(run.fixture.sim.eeprom().toHex(), expected.toHex());

    // Progress: once per transaction, counting up.
    QCOMPARE(run.op.progressCalls.size(), result.transactions);
    // Progress counts start at 1 and rise by one for each transaction, so call i must report i +
    // 1.
    for (int i = 0; i < run.op.progressCalls.size(); ++i)
        QCOMPARE(run.op.progressCalls.at(i).second, i + 1);
}

void tst_Operations::writeOptions_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<bool>("skipped");

    for (Family family : {Family::Xg, Family::Gigabit}) {
        const char *name = family == Family::Xg ? "XG" : "100/1000M";
        QTest::addRow("%s, not installed: written and verified", name) << family << false << false;
        QTest::addRow("%s, installed: nothing written", name) << family << true << true;
    }
}

void tst_Operations::writeOptions()
{
    QFETCH(Family, family);
    QFETCH(bool, installedBefore);
    QFETCH(bool, skipped);

    Run run(family, false);
    WriteOptions options;
    options.readBefore = true;
    options.skipInstalled = true;
    options.verify = true;
    // Installs the record once with default options, then clears the log, the messages and the
    // progress calls. After that, the counts checked below belong only to the second write.
    if (installedBefore) {
        run.op.answers << true;
        QCOMPARE(run.write(pathFor(family), WriteOptions()).outcome, Outcome::Done);
        run.fixture.sim.clearLog();
        run.op.messages.clear();
        run.op.progressCalls.clear();
    }
    const QByteArray before = run.fixture.sim.eeprom();
    run.op.answers << true;
    const OperationResult result = run.write(pathFor(family), options);

    QCOMPARE(result.outcome, Outcome::Done);
    QCOMPARE(result.skipped, skipped);
    QCOMPARE(result.eepromBefore.toHex(), before.toHex());
    // Three writes means the enable, the block write and the disable, as in the traffic rows of
    // `write_data`. A skipped write sends none of them.
    QCOMPARE(writeCount(run.fixture.sim), skipped ? 0 : 3);
    // A skipped write tells the operator nothing at all, not even a confirmation.
    QCOMPARE(run.op.messages.isEmpty(), skipped);
    QCOMPARE(result.verified, !skipped);
    if (!skipped)
        QCOMPARE(result.eepromAfter.toHex(), run.fixture.sim.eeprom().toHex());
    const QStringList traffic = trafficOf(run.fixture.sim);
    // The range is read in pieces of at most 80 bytes, before and after.
    QCOMPARE(traffic.mid(2, 2), (QStringList{rd(EepromBase, 80), rd(EepromBase + 80, 48)}));
    if (!skipped)
        QCOMPARE(traffic.mid(traffic.size() - 2),
                 (QStringList{rd(EepromBase, 80), rd(EepromBase + 80, 48)}));
}

void tst_Operations::interruption_data()
{
    QTest::addColumn<int>("stopAfter"); // transactions
    QTest::addColumn<QStringList>("tail");

    // XG record only: type, state, RAM, state, EEPROM, enable, block, disable.
    QTest::newRow("before the enable") << 5 << QStringList{rd(EepromBase, 80)};
    // Stopping after transaction 6 lands just after the enable. The disable is still sent, but the
    // block write is not.
    QTest::newRow("after the enable: the disable still goes")
        << 6 << QStringList{rd(EepromBase, 80), enableOn(), enableOff()};
}

void tst_Operations::interruption()
{
    QFETCH(int, stopAfter);
    QFETCH(QStringList, tail);

    Run run(Family::Xg, false);
    run.op.answers << true;
    run.op.stopAfter = stopAfter;
    const QByteArray before = run.fixture.sim.eeprom();
    const OperationResult result = run.write(xgPath, WriteOptions());

    QCOMPARE(result.outcome, Outcome::Interrupted);
    const QStringList traffic = trafficOf(run.fixture.sim);
    QCOMPARE(traffic.mid(traffic.size() - tail.size()), tail);
    // In both cases the EEPROM is unchanged, because the block write is never reached.
    QCOMPARE(run.fixture.sim.eeprom().toHex(), before.toHex());
    QVERIFY(!run.fixture.sim.writeEnabled());
}

void tst_Operations::clearAndRestore()
{
    Run run(Family::Xg, false);
    const QByteArray before = run.fixture.sim.eeprom();
    DeviceLink link(run.client, run.target, run.op);

    const EepromReading reading = readEeprom(link);
    // The simulator starts initialized, so the reading must reach the device, see XG, know the
    // state and need no initialization.
    QVERIFY(reading.reached && reading.deviceIsXg && reading.stateKnown && !reading.needsInit);
    QCOMPARE(reading.eeprom.toHex(), before.toHex());
    // The installed XG record is the EEPROM's first 16 bytes joined to bytes 18 to 23. Bytes 16
    // and 17 are the state bytes.
    QCOMPARE(installedRecord(true, reading.eeprom).toHex(),
             (before.left(16) + before.mid(18, 6)).toHex());

    // Two confirmations are queued for the clear and restore that follow.
    run.op.answers << true << true;
    OperationResult cleared = clearMpc(link);
    QCOMPARE(cleared.outcome, Outcome::Done);
    verifyWritten(link, cleared);
    QVERIFY(cleared.verified);
    // Clearing fills the whole EEPROM with `BlankByte`.
    QCOMPARE(run.fixture.sim.eeprom(), QByteArray(EepromSize, char(BlankByte)));

    // Restores the snapshot taken by `readEeprom`. This must bring back the exact starting
    // contents, with write enable off again.
    OperationResult restored = restoreEeprom(link, reading.eeprom, QStringLiteral("backup.bin"));
    QCOMPARE(restored.outcome, Outcome::Done);
    QCOMPARE(restored.bytesWritten, EepromSize);
    verifyWritten(link, restored);
    QVERIFY(restored.verified);
    QCOMPARE(run.fixture.sim.eeprom().toHex(), before.toHex());
    QVERIFY(!run.fixture.sim.writeEnabled());

    // A copy of another size is refused before anything is sent.
    const int sent = run.fixture.sim.transactionCount();
    // A 100-byte copy does not match `EepromSize`, so it is refused with `FileError`. The
    // unchanged transaction count shows that nothing was sent.
    QCOMPARE(restoreEeprom(link, before.left(100), QStringLiteral("short.bin")).outcome,
             Outcome::FileError);
    QCOMPARE(run.fixture.sim.transactionCount(), sent);
}

QTEST_MAIN(tst_Operations)
#include "tst_operations.moc"
