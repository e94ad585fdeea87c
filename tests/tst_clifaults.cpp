// vorla-mpc against a faulty device: the exit code, the "result", whether
// write enable was left on and what the EEPROM holds afterwards; the
// "already installed" decision; another record on the device; batches that
// are interrupted or whose output is closed.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// Runs the vorla-mpc command line against KamoSimulator devices that fail on chosen transactions.
// For each run it checks the exit code, the JSON result, the simulator's own write-enable state
// and what the EEPROM holds afterwards. Table-driven slots fill columns in their _data twin and
// read them back with QFETCH; a Plant row says where and how the simulator misbehaves. Every test
// starts its own simulator and hands its port to the command line through cliTarget. It inspects
// the simulator's memory and transaction log once runCli returns, while the batch tests drive the
// program through QProcess so they can signal it or close its output mid-run.
const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");
// A second XG record with another product name, so that it differs from xgRecord and a device
// holding one can be found holding "another record".
const QByteArray otherXgRecord = makeSampleRecord(2, "VRL-XG2");
// makeSampleRecord's first argument picks the family: 2 for the XG records written as .mpcx files,
// 1 for this 100/1000M record written as .mpc.
const QByteArray gigabitRecord = makeSampleRecord(1, "VRL-GB1");

// Hex SHA-256 of the bytes; anotherRecordOnTheDevice keeps its first 12 characters, the form in
// which the command line names a record.
QString sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// One fault for KamoSimulator::injectAt: the address and direction it matches, what goes wrong,
// and value as the fault's argument (the reply length of the FewerData row). A default Plant has
// kind None and plants nothing. skip is handed over as injectAt's last argument; with 1 the fault
// falls on the second matching transaction, which the verify rows count on.
struct Plant {
    quint32 address = 0;
    FaultKind kind = FaultKind::None;
    Op op = Op::Any;
    int skip = 0;
    int value = 0;
};

} // namespace
// Registers Plant with Qt's meta-type system, which QTest::addColumn<Plant> and QFETCH need to
// hold it in a row; the macro must stand at global scope, after the anonymous namespace closes.
Q_DECLARE_METATYPE(Plant)

class TestCliFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deviceFaults_data();
    void deviceFaults();
    void alreadyInstalled_data();
    void alreadyInstalled();
    void anotherRecordOnTheDevice();
    void checkJsonOnMismatch();
    void rawLinesWithVerbose();
    void batchInterrupted_data();
    void batchInterrupted();
    void batchWithClosedOutput();
    void batchInitColumn();

private:
    // Holds every input file of the run and is removed with the test object after the last slot.
    QTemporaryDir dir;
    QString xgFile;
    QString otherXgFile;
    QString gigabitFile;
    // An EEPROM-sized image of BlankByte, handed to restore so that a restore that ran leaves the
    // EEPROM erased.
    QString blankBackup;
};

// Writes the three record files and the blank backup once; every slot uses them by path, and a
// failed check here makes Qt skip all other slots.
void TestCliFaults::initTestCase()
{
    QVERIFY(dir.isValid());
    xgFile = writeFile(dir, "xg.mpcx", xgRecord);
    otherXgFile = writeFile(dir, "xg2.mpcx", otherXgRecord);
    gigabitFile = writeFile(dir, "gb.mpc", gigabitRecord);
    blankBackup = writeFile(dir, "blank.bin", QByteArray(EepromSize, char(BlankByte)));
}

// Each row runs one command against a simulator with at most one planted fault and gives the
// expected exit code, result word, write-enable flag, EEPROM outcome and a substring of the error;
// an empty error string matches any error.
void TestCliFaults::deviceFaults_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("xg");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<Plant>("plant");
    QTest::addColumn<bool>("flipFamily"); // the type tag changes after the check
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("leftOn");
    QTest::addColumn<QString>("eeprom"); // "record", "unchanged" or "erased"
    QTest::addColumn<QString>("error");  // a part of the error

    // With skip 1 the first write to EepromWriteEnable goes through and the second one fails; the
    // rows expect the data stored, write enable left on, exit code 6 and a request to power-cycle.
    const Plant disableRefused{EepromWriteEnable, FaultKind::WrongCommand, Op::Write, 1};
    const Plant disableLost{EepromWriteEnable, FaultKind::NoReply, Op::Write, 1};
    const QString powerCycle = "write enable could not be switched off: power-cycle the unit";
    // For example "gigabit write" gives c = "write", xg = false and after = "record"; "restore"
    // gives c = "restore", xg = true and after = "erased", since the backup it restores is
    // blankBackup.
    for (const char *command : {"xg write", "gigabit write", "clear", "restore"}) {
        const QString c = QString(command).section(' ', -1);
        const bool xg = QString(command) != "gigabit write";
        const QString after = c == "write" ? "record" : "erased";
        QTest::addRow("%s: disable refused", command)
            << c << xg << true << disableRefused << false << 6 << "refused" << true << after
            << powerCycle;
        QTest::addRow("%s: disable lost", command) << c << xg << true << disableLost << false << 6
                                                   << "refused" << true << after << powerCycle;
    }
    // The RAM copy at RamExtension + 16 is lost, so the message names the 16-byte range 0xFFFFFC60
    // to 0xFFFFFC6F and deviceFaults checks that EEPROM offset 0x60 stays blank; write enable is
    // still switched off.
    QTest::newRow("extension chunk: RAM read lost")
        << "write" << true << true << Plant{RamExtension + 16, FaultKind::NoReply, Op::Read}
        << false << 6 << "refused" << false << "record"
        << "0xFFFFFC60 to 0xFFFFFC6F not copied: its RAM copy";
    // A refused chunk write names --init as the next step; the record itself still lands where
    // deviceFaults looks for it.
    QTest::newRow("extension chunk: write refused")
        << "write" << true << true
        << Plant{EepromExtension + 32, FaultKind::WrongCommand, Op::Write} << false << 6
        << "refused" << false << "record"
        << "0xFFFFFC70 to 0xFFFFFC7F not copied: the EEPROM write was not acknowledged; write "
           "again with --init";
    // Acknowledged but not stored: only a read-back of every written range sees it.
    QTest::newRow("extension chunk: not stored")
        << "write" << true << true << Plant{EepromExtension + 16, FaultKind::Unstored, Op::Write}
        << false << 7 << "verify-failed" << false << "record"
        << "0xFFFFFC60";
    // No fault, only a changed type tag after the family check: the run must end in mismatch, code
    // 5, with no EEPROM write and write enable off.
    QTest::newRow("family xg to gigabit before the enable")
        << "write" << true << true << Plant{} << true << 5 << "mismatch" << false << "unchanged"
        << "";
    QTest::newRow("family gigabit to xg before the enable")
        << "write" << false << true << Plant{} << true << 5 << "mismatch" << false << "unchanged"
        << "the device now answers as an XG device, the data was prepared for a 100/1000M "
           "device; nothing was written";
    // The verify's second read (0xFFFFFC50) is the second read there.
    QTest::newRow("verify: short reply")
        << "write" << true << true << Plant{EepromExtension, FaultKind::FewerData, Op::Read, 1, 10}
        << false << 7 << "verify-failed" << false << "record"
        << "the written state is unknown";
    // A lost verify reply leaves the stored record in place, but the command cannot know that and
    // must report verify-failed, code 7.
    QTest::newRow("verify: no reply")
        << "write" << true << true << Plant{EepromExtension, FaultKind::NoReply, Op::Read, 1}
        << false << 7 << "verify-failed" << false << "record"
        << "the written state is unknown";
    // The 100/1000M row plants its lost reply on the second read of EepromBase instead of
    // EepromExtension.
    QTest::newRow("gigabit verify: no reply")
        << "write" << false << true << Plant{EepromBase, FaultKind::NoReply, Op::Read, 1} << false
        << 7 << "verify-failed" << false << "record"
        << "the written state is unknown";
}

// Builds the simulator for the row, plants its fault, runs the command with --yes and --json, then
// compares exit code and JSON result with the row and checks write enable and EEPROM directly on
// the simulator.
void TestCliFaults::deviceFaults()
{
    QFETCH(QString, command);
    QFETCH(bool, xg);
    QFETCH(bool, blank);
    QFETCH(Plant, plant);
    QFETCH(bool, flipFamily);
    QFETCH(int, code);
    QFETCH(QString, result);
    QFETCH(bool, leftOn);
    QFETCH(QString, eeprom);
    QFETCH(QString, error);

    // The blank flag is passed only for write; clear and restore are given false, so an erased
    // EEPROM afterwards is their doing.
    KamoSimulator sim(xg ? Family::Xg : Family::Gigabit, blank && command == "write");
    QVERIFY(sim.start());
    // Snapshot for the "unchanged" rows, taken before any fault is planted.
    const QByteArray before = sim.eeprom();
    if (plant.kind != FaultKind::None)
        sim.injectAt(plant.address, {plant.kind, plant.value}, plant.op, 1, plant.skip);
    if (flipFamily) {
        // After the check: the unit in the fixture is swapped for the other family.
        sim.setObserver([&sim, xg](const KamoSimulator::Transaction &t) {
            // Any read of EepromBase rewrites the type tag, so everything the command reads after
            // it belongs to the other family.
            if (!t.isWrite && t.address == EepromBase)
                sim.setMemory(TypeTagAddress, xg ? "VRL1" : "VRLG");
        });
    }
    // Every command gets --yes and --json; write adds the family's record file, restore the blank
    // backup, and clear takes no file.
    QStringList args = QStringList{command, "--yes", "--json"} + cliTarget(sim.port());
    if (command == "write")
        args << (xg ? xgFile : gigabitFile);
    if (command == "restore")
        args << blankBackup;
    const Ran ran = runCli(args);
    // The observer holds sim by reference; it is removed before the checks read the simulator.
    sim.setObserver(nullptr);

    QCOMPARE(ran.code, code);
    // The result tells of the failure; the transactions' raw lines need --verbose.
    QVERIFY2(!ran.err.contains("QVoAmo::") && !ran.err.contains("KAMO_VER"), ran.err.constData());
    // resultOf picks the JSON result out of the run's output; its exit_code must match the
    // process's own.
    const QJsonObject r = resultOf(ran);
    QCOMPARE(r.value("exit_code").toInt(), code);
    QCOMPARE(r.value("result").toString(), result);
    // The reported flag and the simulator's state must agree: the disable rows expect true for
    // both, every other row false.
    QCOMPARE(r.value("write_enable_left_on").toBool(), leftOn);
    QCOMPARE(sim.writeEnabled(), leftOn);
    QVERIFY2(r.value("error").toString().contains(error), qPrintable(r.value("error").toString()));
    // "unchanged" means byte for byte as before and no EEPROM write at all; "erased" means every
    // byte is BlankByte; otherwise the family's record must sit at its places.
    if (eeprom == "unchanged") {
        QCOMPARE(sim.eeprom(), before);
        QCOMPARE(eepromWriteCount(sim), 0);
    } else if (eeprom == "erased") {
        QCOMPARE(sim.eeprom(), QByteArray(EepromSize, char(BlankByte)));
    } else {
        QCOMPARE(recordAtPlaces(sim.eeprom(), xg), xg ? xgRecord : gigabitRecord);
    }
    if (plant.kind == FaultKind::NoReply && plant.address == RamExtension + 16)
        QCOMPARE(sim.eeprom().mid(0x60, 16), QByteArray(16, char(BlankByte)));
    QVERIFY(noViolations(sim));
}

// Each row installs the record, may overwrite bytes at address, then writes the same record again;
// writes says whether that second run must touch the EEPROM or report skipped.
void TestCliFaults::alreadyInstalled_data()
{
    QTest::addColumn<bool>("xg");
    QTest::addColumn<quint32>("address"); // changed after the first write; 0: nothing
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("writes");

    const QByteArray ff(1, char(BlankByte));
    QTest::newRow("xg installed") << true << 0u << QByteArray() << QStringList() << false;
    // Blanking a single state byte of an XG device is enough for the second write to go ahead.
    QTest::newRow("xg state byte blank") << true << EepromState << ff << QStringList() << true;
    QTest::newRow("xg extension area blank")
        << true << EepromExtension << QByteArray(48, char(BlankByte)) << QStringList() << true;
    // --init writes even over a record that is already installed.
    QTest::newRow("xg --init") << true << 0u << QByteArray() << QStringList{"--init"} << true;
    QTest::newRow("gigabit installed") << false << 0u << QByteArray() << QStringList() << false;
    // On a 100/1000M device these four bytes at EepromBase + 0x18 make the second write go ahead,
    // while the next row's single blank byte at the same address does not.
    QTest::newRow("gigabit settings blank")
        << false << EepromBase + 0x18 << QByteArray("\xff\x00\x00\xff", 4) << QStringList() << true;
    QTest::newRow("gigabit one blank mark only")
        << false << EepromBase + 0x18 << ff << QStringList() << false;
}

// The first run, without --json, must succeed; clearLog then limits eepromWriteCount to the second
// run, whose JSON result tells whether it skipped.
void TestCliFaults::alreadyInstalled()
{
    QFETCH(bool, xg);
    QFETCH(quint32, address);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, extra);
    QFETCH(bool, writes);

    KamoSimulator sim(xg ? Family::Xg : Family::Gigabit, true);
    QVERIFY(sim.start());
    // Built before the first run; + binds before <<, so the record file comes after any extra
    // option such as --init.
    const QStringList args = QStringList{"write", "--yes", "--json"} + cliTarget(sim.port()) + extra
                             << (xg ? xgFile : gigabitFile);
    QCOMPARE(
        runCli(QStringList{"write", "--yes"} + cliTarget(sim.port()) << (xg ? xgFile : gigabitFile))
            .code,
        0);
    if (address != 0)
        sim.setMemory(address, bytes);
    sim.clearLog();
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 0);
    QCOMPARE(resultOf(ran).value("skipped").toBool(), !writes);
    QCOMPARE(eepromWriteCount(sim) > 0, writes);
}

// Installs xgRecord, then tries otherXgRecord three ways: with --yes alone (refused, code 5), on a
// terminal answered "n" (code 8) and with --yes --replace (written).
void TestCliFaults::anotherRecordOnTheDevice()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    QCOMPARE(runCli(QStringList{"write", "--yes"} + cliTarget(sim.port()) << xgFile).code, 0);
    const QByteArray installed = sim.eeprom();
    // A record is named by product and the first 12 hex digits of its SHA-256, e.g. "record
    // VRL-XG1 " followed by 12 characters of sha256(xgRecord).
    const QString holds = "record VRL-XG1 " + sha256(xgRecord).left(12);

    sim.clearLog();
    const Ran refused =
        runCli(QStringList{"write", "--yes"} + cliTarget(sim.port()) << otherXgFile);
    QCOMPARE(refused.code, 5);
    QVERIFY2(refused.err.contains("the device holds another record, " + holds.toUtf8()),
             refused.err);
    // The refusal comes before any EEPROM write, and the installed bytes stay as they were.
    QCOMPARE(eepromWriteCount(sim), 0);
    QCOMPARE(sim.eeprom(), installed);

    // On a terminal the question names the record it replaces; "n" writes nothing.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    // grantpt and unlockpt must succeed before the slave side of the pseudo-terminal can be
    // opened.
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString slavePath = QString::fromLocal8Bit(ptsname(master));
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    // The answer "n" is written to the master before the run, while the slave is held open, so it
    // waits as the terminal's input.
    QCOMPARE(::write(master, "n\n", 2), ssize_t(2));
    const Ran asked =
        runCli(QStringList{"write", "--replace"} + cliTarget(sim.port()) << otherXgFile, slavePath);
    ::close(slave);
    ::close(master);
    // Code 8 for a declined question, with the EEPROM still as installed.
    QCOMPARE(asked.code, 8);
    QVERIFY2(asked.err.contains("It replaces " + holds.toUtf8() + " that the device holds."),
             asked.err);
    QCOMPARE(sim.eeprom(), installed);

    // --yes answers the question, so the new record replaces the old one.
    const Ran replaced =
        runCli(QStringList{"write", "--yes", "--replace"} + cliTarget(sim.port()) << otherXgFile);
    QCOMPARE(replaced.code, 0);
    QCOMPARE(recordAtPlaces(sim.eeprom(), true), otherXgRecord);
}

// With --verbose a refused transaction's own lines reach standard error too.
void TestCliFaults::rawLinesWithVerbose()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // No skip here: the first write to EepromWriteEnable is refused, so the run ends with code 6
    // like the disable rows of deviceFaults.
    sim.injectAt(EepromWriteEnable, {FaultKind::WrongCommand, 0}, Op::Write, 1);
    const Ran ran =
        runCli(QStringList{"write", "--yes", "--verbose"} + cliTarget(sim.port()) << xgFile);
    QCOMPARE(ran.code, 6);
    // The raw line that deviceFaults requires to be absent without --verbose.
    QVERIFY2(ran.err.contains("QVoAmo::Write/read ack error"), ran.err.constData());
}

// check of a 100/1000M record against an XG device: a mismatch with code 5, device and kind both
// named, and no write at all.
void TestCliFaults::checkJsonOnMismatch()
{
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    const Ran ran = runCli(QStringList{"check", "--json"} + cliTarget(sim.port()) << gigabitFile);
    QCOMPARE(ran.code, 5);
    const QJsonObject r = resultOf(ran);
    // The key set is compared exactly, so adding or dropping any field of the JSON result fails
    // here until this set is changed too.
    const QSet<QString> keys{
        "event",     "command",      "address",    "port",         "file",
        "sha256",    "product",      "kind",       "device",       "eeprom",
        "error",     "initialized",  "skipped",    "verified",     "bytes_written",
        "exit_code", "transactions", "elapsed_ms", "result",       "write_enable_left_on",
        "verdict",   "report",       "store",      "record_state", "next_step"};
    QCOMPARE(keysOf(r), keys);
    QCOMPARE(r.value("result").toString(), QString("mismatch"));
    QCOMPARE(r.value("verdict").toBool(), false);
    QCOMPARE(r.value("device").toString(), QString("xg"));
    QCOMPARE(r.value("kind").toString(), QString("gigabit"));
    QCOMPARE(r.value("product").toString(), QString("VRL-GB1"));
    QCOMPARE(r.value("error").toString(),
             QString("the record is for a 100/1000M device, the device is an XG device"));
    QCOMPARE(writeCount(sim), 0);
}

// Each row interrupts a batch with one signal; name is the word the human summary must end with.
void TestCliFaults::batchInterrupted_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("json") << true << int(SIGINT) << "SIGINT";
    QTest::newRow("human") << false << int(SIGINT) << "SIGINT";
    // Signals whose default action would end the batch with write enable on.
    QTest::newRow("SIGUSR1") << false << int(SIGUSR1) << "SIGUSR1";
    QTest::newRow("SIGUSR2") << false << int(SIGUSR2) << "SIGUSR2";
    QTest::newRow("SIGALRM") << false << int(SIGALRM) << "SIGALRM";
    QTest::newRow("SIGVTALRM") << false << int(SIGVTALRM) << "SIGVTALRM";
    QTest::newRow("SIGPROF") << false << int(SIGPROF) << "SIGPROF";
    QTest::newRow("SIGIO") << false << int(SIGIO) << "SIGIO";
    QTest::newRow("SIGSTKFLT") << false << int(SIGSTKFLT) << "SIGSTKFLT";
}

// Starts a three-row batch with --jobs 1, waits until the first row has written, sends the signal
// and expects exit code 130, write enable off on the first device, the other two untouched and
// rows counted as interrupted or not run.
void TestCliFaults::batchInterrupted()
{
    QFETCH(bool, json);
    QFETCH(int, signal);
    QFETCH(QString, name);
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    KamoSimulator third(Family::Xg, true);
    QByteArray manifest;
    const QStringList files{xgFile, otherXgFile, gigabitFile};
    int row = 0;
    for (KamoSimulator *sim : {&first, &second, &third}) {
        QVERIFY(sim->start());
        // files.at(row++) takes index 0, 1 and 2, so manifest rows 1 to 3 get xgFile, otherXgFile
        // and gigabitFile on the three simulators.
        manifest +=
            QStringLiteral("127.0.0.1,%1,%2\n").arg(sim->port()).arg(files.at(row++)).toUtf8();
    }
    // The first row's block write is answered late: the batch is mid-row.
    first.injectAt(EepromBase, {FaultKind::Delay, 1500}, Op::Write, 1);
    QProcess process;
    // Standard input is the null device, so nothing can answer a question.
    process.setStandardInputFile(QProcess::nullDevice());
    QStringList args{"batch", "--yes", "--jobs", "1", writeFile(dir, "stop.csv", manifest)};
    if (json)
        args << "--json";
    process.start(cliProgram(), args);
    QVERIFY(process.waitForStarted());
    // Polls, processing events, for up to 10000 ms until the first row's block write reaches the
    // simulator; the planted delay keeps that row in progress when the signal lands.
    QTRY_VERIFY_WITH_TIMEOUT(eepromWriteCount(first) > 0, 10000);
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    QVERIFY(process.waitForFinished(20000));
    // A normal exit with code 130 means the program handled the signal and ended on its own rather
    // than being killed by it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    const QByteArray out = process.readAllStandardOutput();
    // With one job rows run one after another, so rows 2 and 3 must not have sent a single
    // transaction.
    QCOMPARE(second.transactionCount() + third.transactionCount(), 0);
    QVERIFY(!first.writeEnabled());
    if (!json) {
        QVERIFY2(
            out.contains("row 2 127.0.0.1:" + QByteArray::number(second.port()) + ": not run\n"),
            out);
        QVERIFY2(out.contains("3 rows: 0 done, 1 failed, 2 not run, 0 skipped; interrupted by " +
                              name.toUtf8()),
                 out);
        return;
    }
    QMap<int, QString> results;
    QMap<int, QJsonValue> codes;
    QJsonObject summary;
    for (const QJsonObject &line : jsonLines(out)) {
        if (line.value("event") == "result") {
            results.insert(line.value("row").toInt(), line.value("result").toString());
            codes.insert(line.value("row").toInt(), line.value("exit_code"));
        }
        if (line.value("event") == "summary")
            summary = line;
    }
    QCOMPARE(results.value(1), QString("interrupted"));
    QCOMPARE(results.value(2), QString("not-run"));
    QCOMPARE(results.value(3), QString("not-run"));
    // A row that never ran has an exit code of null, not a number.
    QCOMPARE(codes.value(1), QJsonValue(130));
    QCOMPARE(codes.value(2).type(), QJsonValue::Null);
    QCOMPARE(codes.value(3).type(), QJsonValue::Null);
    QCOMPARE(summary.value("not_run").toInt(), 2);
    QCOMPARE(summary.value("interrupted").toBool(), true);
    QCOMPARE(summary.value("exit_code").toInt(), 130);
}

// closeReadChannel drops the child's standard output right after start; the batch must still write
// both records, exit 0 and journal both rows.
void TestCliFaults::batchWithClosedOutput()
{
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    QVERIFY(first.start());
    QVERIFY(second.start());
    // Slow rows, so that the output is closed long before they print.
    first.injectAt(EepromBase, {FaultKind::Delay, 300}, Op::Write, 1);
    second.injectAt(EepromBase, {FaultKind::Delay, 300}, Op::Write, 1);
    const QString manifest = writeFile(dir, "closed.csv",
                                       QStringLiteral("127.0.0.1,%1,%2\n127.0.0.1,%3,%4\n")
                                           .arg(first.port())
                                           .arg(xgFile)
                                           .arg(second.port())
                                           .arg(otherXgFile)
                                           .toUtf8());
    const QString journal = dir.filePath("closed.jsonl");
    // Removed first so the journal holds only this run's lines, one for each of the two rows.
    QFile::remove(journal);
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(cliProgram(), {"batch", "--yes", "--journal", journal, manifest});
    QVERIFY(process.waitForStarted());
    process.closeReadChannel(QProcess::StandardOutput);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(recordAtPlaces(first.eeprom(), true), xgRecord);
    QCOMPARE(recordAtPlaces(second.eeprom(), true), otherXgRecord);
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(jsonLines(file.readAll()).size(), 2);
}

// A manifest with a header and an init column: row 1 (no) writes XgRecordWriteSize bytes and is
// not initialized, row 2 (yes) writes the XG image plus 48 bytes and is.
void TestCliFaults::batchInitColumn()
{
    KamoSimulator plain(Family::Xg, false);
    KamoSimulator initialized(Family::Xg, false);
    QVERIFY(plain.start());
    QVERIFY(initialized.start());
    // QString::arg fills the lowest placeholder first: xgFile goes to %1, plain's port to %2,
    // initialized's port to %3 and otherXgFile to %4, so row 1 still reads address, port, file in
    // column order.
    const QString manifest =
        writeFile(dir, "init.csv",
                  QStringLiteral("address,port,file,init\n127.0.0.1,%2,%1,no\n127.0.0.1,%3,%4,"
                                 "yes\n")
                      .arg(xgFile)
                      .arg(plain.port())
                      .arg(initialized.port())
                      .arg(otherXgFile)
                      .toUtf8());
    const Ran ran = runCli({"batch", "--yes", "--json", manifest});
    QCOMPARE(ran.code, 0);
    QMap<int, QJsonObject> rows;
    for (const QJsonObject &line : jsonLines(ran.out))
        if (line.value("event") == "result")
            rows.insert(line.value("row").toInt(), line);
    QCOMPARE(rows.value(1).value("bytes_written").toInt(), XgRecordWriteSize);
    QCOMPARE(rows.value(1).value("initialized").toBool(), false);
    QCOMPARE(rows.value(2).value("bytes_written").toInt(), XgImageSize + 48);
    QCOMPARE(rows.value(2).value("initialized").toBool(), true);
}

// Runs the slots with a QCoreApplication; the .moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestCliFaults)
#include "tst_clifaults.moc"
