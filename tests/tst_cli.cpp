// vorla-mpc, the command line, run as a program against simulators on
// 127.0.0.1: exit codes, JSON results and journal lines, verification, the
// refusals that send nothing, backups, batches and interruption.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <unistd.h>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// Record files are built once from these bytes. initTestCase checks that the XG one is
// MpcRecordSize long, the "short" exitCodes row keeps its first 21 bytes, and
// writeResultAndJournalLine compares the result's sha256 with the hash of exactly these bytes, so
// the files must hold them unchanged.
const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");
// Written to unit.mpc. On the XG simulator of exitCodes it is the wrong family's record and gives
// exit 5; readShowsInstalledRecord expects its hex back from a Gigabit simulator.
const QByteArray gigabitRecord = makeSampleRecord(1, "VRL-GB1");

// The exact key set of a write's final JSON result line, 24 keys. The journal entry must carry the
// same keys without "event" and with five more, so a key added to or dropped from the program's
// result fails both comparisons until this set follows.
const QSet<QString> resultKeys{
    "event",        "command",       "address",     "port",
    "file",         "sha256",        "product",     "kind",
    "device",       "eeprom",        "initialized", "skipped",
    "verified",     "bytes_written", "exit_code",   "error",
    "transactions", "elapsed_ms",    "result",      "write_enable_left_on",
    "store",        "record_state",  "operator",    "run"};

} // namespace

// Each slot runs the built program as its own process against a KamoSimulator on a loopback port,
// and then checks the exit code, the output, and what the simulator saw and now holds. Slots
// ending in _data feed rows to the slot of the same name.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots and fills xgFile and gigabitFile, which most slots pass to
    // the program.
    void initTestCase();
    void exitCodes_data();
    void exitCodes();
    void nobodyListening_data();
    void nobodyListening();
    void usageErrorsSendNothing_data();
    void usageErrorsSendNothing();
    void helpPerCommand_data();
    void helpPerCommand();
    void noTerminalSendsNothing_data();
    void noTerminalSendsNothing();
    void terminalAnswer_data();
    void terminalAnswer();
    void writeResultAndJournalLine();
    void unstoredWriteFailsVerification();
    void alreadyInstalledWritesNothing();
    void readShowsInstalledRecord();
    void backupThenRestoreGivesOldBytes();
    void clearVerifiesErasedRange();
    void batchWithFailingRow();
    void batchRefusesDuplicateTarget();
    void interruptSendsDisableOnly_data();
    void interruptSendsDisableOnly();

private:
    // Holds the record files, manifests, backups and journals for the whole run. Later tests reuse
    // fixed names such as short.mpcx and one.csv and overwrite them.
    QTemporaryDir dir;
    QString xgFile;
    QString gigabitFile;
};

// Stops the whole run at the first failed check. Without a folder or an executable program, every
// later slot would fail for a reason unrelated to what it tests.
void TestCli::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(QFileInfo(cliProgram()).isExecutable());
    // The 21-byte file of exitCodes is shorter than this size, which is why the program refuses
    // it.
    QCOMPARE(xgRecord.size(), MpcRecordSize);
    xgFile = writeFile(dir, "unit.mpcx", xgRecord);
    gigabitFile = writeFile(dir, "unit.mpc", gigabitRecord);
}

// Rows cover exit codes 0 and 3 to 7. The gigabit record on the XG simulator is the mismatch, an
// injected WrongCommand is a refused command, and an acknowledged but unstored block fails
// verification. The "sends" column says whether the simulator must have seen any transaction.
void TestCli::exitCodes_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("file"); // "xg", "gigabit", "short", or empty
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<quint32>("faultAddress");
    QTest::addColumn<int>("fault"); // FaultKind, on writes to faultAddress, once
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("sends");

    // FaultKind travels as an int in the table, so None is converted once for the rows without a
    // fault.
    const int none = int(FaultKind::None);
    QTest::newRow("0 done") << "check"
                            << "xg" << true << 0u << none << 0 << true;
    // The program refuses a truncated record file with 3 before it sends anything, so "sends" is
    // false.
    QTest::newRow("3 file of 21 bytes") << "write"
                                        << "short" << true << 0u << none << 3 << false;
    QTest::newRow("3 no such file") << "write"
                                    << "missing" << true << 0u << none << 3 << false;
    // Both unreachable rows expect "sends" true, but that column is checked only for reachable
    // rows. Here the program talks to deadPort() and not to the simulator.
    QTest::newRow("4 unreachable") << "check"
                                   << "xg" << false << 0u << none << 4 << true;
    QTest::newRow("4 unreachable read") << "read"
                                        << "" << false << 0u << none << 4 << true;
    QTest::newRow("5 mismatch") << "write"
                                << "gigabit" << true << 0u << none << 5 << true;
    // The fault hits the first step of a write, switching write enable on, so nothing was enabled
    // when the program gives up with 6.
    QTest::newRow("6 enable refused")
        << "write"
        << "xg" << true << EepromWriteEnable << int(FaultKind::WrongCommand) << 6 << true;
    // The fault lands on the clear's write at EepromBase + 0x20, after write enable was switched
    // on. The final !writeEnabled() check then shows the program switches it off after a refusal
    // in mid-clear.
    QTest::newRow("6 clear refused")
        << "clear"
        << "" << true << EepromBase + 0x20 << int(FaultKind::WrongCommand) << 6 << true;
    // The block at EepromBase is acknowledged but not stored, so the read-back differs and the
    // program exits 7.
    QTest::newRow("7 verification")
        << "write"
        << "xg" << true << EepromBase << int(FaultKind::Unstored) << 7 << true;
}

void TestCli::exitCodes()
{
    QFETCH(QString, command);
    QFETCH(QString, file);
    QFETCH(bool, reachable);
    QFETCH(quint32, faultAddress);
    QFETCH(int, fault);
    QFETCH(int, expected);
    QFETCH(bool, sends);

    // One simulator per row, so transaction counts and EEPROM contents never carry over from an
    // earlier row.
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // The fault is armed for a single write to faultAddress. Later writes to the same address
    // behave normally.
    if (fault != int(FaultKind::None))
        sim.injectAt(faultAddress, {FaultKind(fault), 0}, Op::Write, 1);
    // The simulator still runs for unreachable rows, but the program is pointed elsewhere, so its
    // transaction count stays 0 there.
    const quint16 port = reachable ? sim.port() : deadPort();
    // --timeout 300 bounds the unreachable rows. --yes lets write and clear run without a
    // terminal; without it they would stop with exit 2 (noTerminalSendsNothing).
    QStringList args{command,     "-a",  "127.0.0.1", "-p", QString::number(port),
                     "--timeout", "300", "--yes"};
    // "short" writes a fresh 21-byte file for each row, and "missing" names a path that is never
    // created. An empty column adds no file: read and clear take none.
    if (file == "xg")
        args << xgFile;
    else if (file == "gigabit")
        args << gigabitFile;
    else if (file == "short")
        args << writeFile(dir, "short.mpcx", xgRecord.left(21));
    else if (file == "missing")
        args << dir.filePath("missing.mpcx");
    // read's help does not offer --yes (helpPerCommand), and an option a command does not take is
    // a usage error with exit 2, which would hide the expected code.
    if (command == "check" || command == "read")
        args.removeAll("--yes");

    // Measures the whole run, the program's start included, so the 3000 ms bound below leaves room
    // for that start on top of the 300 ms wait.
    QElapsedTimer timer;
    timer.start();
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, expected);
    // --timeout 300 shortens the wait of the one unanswered read (5 s by default).
    if (!reachable)
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // For unreachable rows the count says nothing, since the program never addressed this
    // simulator.
    if (reachable)
        QCOMPARE(sim.transactionCount() > 0, sends);
    // Write enable is never left on.
    QVERIFY(!sim.writeEnabled());
    // Whatever noViolations checks in the simulator's log must hold after every row, refusals and
    // faults included.
    QVERIFY(noViolations(sim));
}

// Four commands aimed at a dead port, plus one read of a device that is there but whose first
// request goes unanswered.
void TestCli::nobodyListening_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("silent"); // a device that is there but does not answer
    // clear sends the enable first: a refused enable reached no device, so
    // write enable is not reported left on.
    for (const char *command : {"check", "read", "write", "clear"})
        QTest::newRow(command) << command << false;
    QTest::newRow("silent device") << "read" << true;
}

// A port nobody listens on is reported at once, whatever the wait; a device
// that is there but silent still gets the whole wait.
void TestCli::nobodyListening()
{
    QFETCH(QString, command);
    QFETCH(bool, silent);
    // Started for every row, but only the silent row points the program at it.
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    if (silent)
        sim.injectNext({FaultKind::NoReply, 0});
    // The silent row waits 1500 ms to keep the test short. The dead-port rows give 5000 ms, so
    // finishing within 2000 ms shows the program did not wait for the timeout.
    const QString wait = silent ? "1500" : "5000";
    QStringList args{
        command,     "-a", "127.0.0.1", "-p", QString::number(silent ? sim.port() : deadPort()),
        "--timeout", wait, "--json"};
    // write and clear need --yes without a terminal, and check and write need the record file.
    // Otherwise these rows would end in a usage error (2) and not in 4.
    if (command == "write" || command == "clear")
        args << "--yes";
    if (command == "check" || command == "write")
        args << xgFile;
    QElapsedTimer timer;
    timer.start();
    const Ran ran = runCli(args);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(ran.code, 4);
    // The JSON result object the program printed for this run.
    const QJsonObject result = resultOf(ran);
    QCOMPARE(result.value("result").toString(), QString("unreachable"));
    // What to do about it, beside what went wrong.
    QVERIFY2(result.value("next_step").toString().contains("power and cable"), ran.out);
    const QString error = result.value("error").toString();
    if (silent) {
        // For example, --timeout 1500 must both keep the run at 1500 ms or more and appear as "no
        // reply after 1500 ms" in the error.
        QVERIFY2(elapsed >= 1500, qPrintable(QString::number(elapsed)));
        QVERIFY2(error.contains("no reply after 1500 ms"), qPrintable(error));
    } else {
        // The program's own start included; the wait would be 5 s.
        QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
        QVERIFY2(error.contains("nothing listens at the port"), qPrintable(error));
        // A closed port points to no device trouble, so the message must not suggest power-cycling
        // it.
        QVERIFY2(!error.contains("power-cycle"), qPrintable(error));
        QCOMPARE(result.value("write_enable_left_on").toBool(), false);
    }
}

// Each row gives arguments and the exact message that follows "vorla-mpc: ". The placeholders are
// replaced in usageErrorsSendNothing with the running simulator's values, so a row that got past
// parsing would show up as traffic.
void TestCli::usageErrorsSendNothing_data()
{
    // {port} is the simulator's, {manifest} a one-row batch on it, {record}
    // a record file, {dir} the test's folder.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // the whole message after "vorla-mpc: "
    // The first word is an option, so the help hint names the program alone.
    QTest::newRow("no command") << QStringList{"-a", "127.0.0.1"} << "no command given";
    // erase is not a known command, so the hint is "vorla-mpc --help" and not "vorla-mpc erase
    // --help".
    QTest::newRow("unknown command")
        << QStringList{"erase", "-a", "127.0.0.1", "-p", "{port}"} << "unknown command erase";
    QTest::newRow("unknown option")
        << QStringList{"read", "-a", "127.0.0.1", "--fast"} << "Unknown option 'fast'.";
    QTest::newRow("missing option value")
        << QStringList{"read", "-a"} << "Missing value after '-a'.";
    QTest::newRow("no address") << QStringList{"read", "-p", "{port}"} << "--address is required";
    // The shortened three-group form is refused, not read as 127.0.0.1.
    QTest::newRow("three groups") << QStringList{"read", "-a", "127.0.1", "-p", "{port}"}
                                  << "127.0.1 cannot be a device address";
    QTest::newRow("0.0.0.0") << QStringList{"read", "-a", "0.0.0.0", "-p", "{port}"}
                             << "0.0.0.0 cannot be a device address";
    // Broadcast and multicast are refused by the same rule (tst_targetaddress);
    // they are not given here, where a fault would send a datagram off loopback.
    QTest::newRow("host name") << QStringList{"read", "-a", "localhost", "-p", "{port}"}
                               << "localhost cannot be a device address";
    // The port bounds are 1 to 65535. 0 and 65536 are one outside each end, and 46x0 fails as a
    // number.
    QTest::newRow("port 0") << QStringList{"read", "-a", "127.0.0.1", "-p", "0"}
                            << "0 is no UDP port (1 to 65535)";
    QTest::newRow("port 65536") << QStringList{"read", "-a", "127.0.0.1", "-p", "65536"}
                                << "65536 is no UDP port (1 to 65535)";
    QTest::newRow("port text") << QStringList{"read", "-a", "127.0.0.1", "-p", "46x0"}
                               << "46x0 is no UDP port (1 to 65535)";
    // The timeout range is 1 to 600000 ms, so 0 falls just below it.
    QTest::newRow("timeout 0") << QStringList{"read",   "-a",        "127.0.0.1", "-p",
                                              "{port}", "--timeout", "0"}
                               << "0 is no timeout (1 to 600000 ms)";
    QTest::newRow("write without file")
        << QStringList{"write", "-y", "-a", "127.0.0.1", "-p", "{port}"}
        << "write needs exactly one file";
    QTest::newRow("option of another command")
        << QStringList{"read", "-a", "127.0.0.1", "-p", "{port}", "--init"}
        << "--init does not apply to read";
    // The manifest and port are valid here. batch is refused for lacking --yes alone, even though
    // no terminal is involved.
    QTest::newRow("batch without --yes")
        << QStringList{"batch", "{manifest}"} << "batch needs --yes";
    // The job count range is 1 to 64 for batch and scan alike: 0 and 65 each fall one outside.
    QTest::newRow("batch jobs 0") << QStringList{"batch", "-y", "--jobs", "0", "{manifest}"}
                                  << "0 is no job count (1 to 64)";
    // The words after the command's name.
    QTest::newRow("check with two files")
        << QStringList{"check", "-a", "127.0.0.1", "-p", "{port}", "{record}", "{record}"}
        << "check needs exactly one file";
    QTest::newRow("read with a file")
        << QStringList{"read", "-a", "127.0.0.1", "{record}"} << "read takes no file";
    QTest::newRow("pool without subcommand") << QStringList{"pool"} << "pool needs a subcommand";
    QTest::newRow("scan without range") << QStringList{"scan"} << "scan needs one address range";
    // The options every command takes.
    QTest::newRow("quiet and verbose")
        << QStringList{"read", "-a", "127.0.0.1", "-p", "{port}", "-q", "-v"}
        << "--quiet and --verbose exclude each other";
    QTest::newRow("operator without name")
        << QStringList{"read", "-a", "127.0.0.1", "-p", "{port}", "--operator", " "}
        << "--operator needs a name";
    // Each command's own options.
    QTest::newRow("write: product with a file")
        << QStringList{"write",  "-y",        "-a",      "127.0.0.1", "-p",
                       "{port}", "--product", "VRL-XG1", "{record}"}
        << "--product chooses from the pool: write takes no FILE then";
    // {dir} puts never.sqlite in the test folder. The test then checks that the refusal did not
    // create that file.
    QTest::newRow("write: no-verify with a store")
        << QStringList{"write",       "-y",      "-a",      "127.0.0.1",
                       "-p",          "{port}",  "--store", "sqlite:{dir}/never.sqlite",
                       "--no-verify", "{record}"}
        << "a record the store counts as installed must have been read back: --no-verify does "
           "not go with a store";
    // -o - and --json both claim standard output, so the pair is refused before any device is
    // read.
    QTest::newRow("read: bytes to stdout with --json")
        << QStringList{"read", "-a", "127.0.0.1", "-p", "{port}", "-o", "-", "--json"}
        << "-o - writes the bytes to standard output, which --json keeps for JSON Lines";
    QTest::newRow("batch: overwrite without report")
        << QStringList{"batch", "-y", "--overwrite", "{manifest}"}
        << "--overwrite replaces the --report file: it needs --report";
    QTest::newRow("batch: skip-done without store")
        << QStringList{"batch", "-y", "--skip-done", "{manifest}"}
        << "--skip-done asks the record store what is done: it needs --store";
    // A batch takes its targets from the manifest, so even a valid -a is refused.
    QTest::newRow("batch: an address")
        << QStringList{"batch", "-y", "-a", "127.0.0.1", "{manifest}"}
        << "batch takes addresses and ports from the manifest";
    QTest::newRow("pool: a port") << QStringList{"pool", "status", "-p", "{port}"}
                                  << "pool works on the store alone, no device";
    QTest::newRow("pool: kind") << QStringList{"pool", "report", "--kind", "rows"}
                                << "--kind is installs, attempts or yield, not rows";
    QTest::newRow("pool: format") << QStringList{"pool", "report", "--format", "xml"}
                                  << "--format is csv or json, not xml";
    // A negative count is refused with the bare message, no range given.
    QTest::newRow("pool: need") << QStringList{"pool", "status", "--need", "-1"}
                                << "-1 is no count";
    QTest::newRow("station: warn-below")
        << QStringList{"station", "-y", "-a", "127.0.0.1", "-p", "{port}", "--warn-below", "-1"}
        << "-1 is no record count";
    QTest::newRow("scan: jobs 65")
        << QStringList{"scan", "127.0.0.1/32", "--jobs", "65"} << "65 is no job count (1 to 64)";
}

// Each usage error must give exit 2, print nothing on standard output, print exactly two lines on
// standard error, send no datagram and create no store file.
void TestCli::usageErrorsSendNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // Gives the {port} and {manifest} placeholders a live target. A command that wrongly went
    // ahead would then reach it and raise the transaction count.
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    // A one-row manifest without a header (address, port, record file), rewritten for every row.
    const QString manifest = writeFile(
        dir, "one.csv", QStringLiteral("127.0.0.1,%1,%2\n").arg(sim.port()).arg(xgFile).toUtf8());
    // Each placeholder is replaced in place in the row's own copy of the arguments, e.g. {dir}
    // becomes the temporary folder's path inside "sqlite:{dir}/never.sqlite".
    for (QString &arg : args)
        arg.replace("{port}", QString::number(sim.port()))
            .replace("{manifest}", manifest)
            .replace("{record}", xgFile)
            .replace("{dir}", dir.path());
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 2);
    QVERIFY(ran.out.isEmpty());
    // The error points to the command's own help, a pool subcommand's own.
    const QStringList commands{"check", "write", "clear",   "read", "restore",
                               "batch", "pool",  "station", "scan"};
    QString help = "vorla-mpc";
    if (commands.contains(args.first()))
        help += " " + args.first();
    if (args.first() == "pool" && args.size() > 1)
        help += " " + args.at(1);
    // Standard error is compared whole, so any extra line, such as a second hint or a trace, fails
    // the row.
    QCOMPARE(QString::fromUtf8(ran.err),
             QStringLiteral("vorla-mpc: %1\nTry '%2 --help'.\n").arg(error, help));
    QCOMPARE(sim.transactionCount(), 0);
    QVERIFY(!QFileInfo::exists(dir.filePath("never.sqlite")));
}

// Each row gives arguments that ask for help, texts the help must contain, and texts it must not
// contain.
void TestCli::helpPerCommand_data()
{
    // args; texts the help must hold; texts it must not (an option of
    // another command, a default the command does not have).
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // One line of the option table after blanks are simplified; commands that need a device
    // address must show it as required.
    const QString required = "--address IP The device's IPv4 address (required).";
    // The program's own help points to per-command help and lists no device options.
    QTest::newRow("program") << QStringList{"--help"}
                             << QStringList{"vorla-mpc COMMAND --help", "The manual: man "}
                             << QStringList{"(required)", "--address", "--store"};
    QTest::newRow("write") << QStringList{"write", "--help"}
                           << QStringList{required, "--unit SERIAL", "--product NAME",
                                          "without a terminal it needs --yes", "--timeout MS"}
                           << QStringList{"192.168.10.10", "--need", "--all", "--jobs"};
    // "help read" must give the same help as "read --help" would, the manual pointer included.
    QTest::newRow("read") << QStringList{"help", "read"}
                          << QStringList{required, "--output PATH", "The manual: man "}
                          << QStringList{"--yes", "--store", "--operator", "--init"};
    // station has a default fixture address, so its --address line shows that default and not
    // "(required)".
    QTest::newRow("station")
        << QStringList{"station", "--help"}
        << QStringList{"--address IP The fixture's IPv4 address (default 192.168.10.10).",
                       "it always needs --yes", "--poll-ms N", "--unit-prompt",
                       "--station NAME This station's name"}
        << QStringList{"(required)", "without a terminal", "pool report", "--need"};
    // batch defaults to one job. "(default 64)" belongs to scan and must not appear here.
    QTest::newRow("batch") << QStringList{"batch", "--help"}
                           << QStringList{"--jobs N Devices written at once, 1 to 64 (default 1).",
                                          "it always needs --yes", "--timeout MS"}
                           << QStringList{"--address", "--port", "(default 64)"};
    QTest::newRow("scan") << QStringList{"scan", "--help"}
                          << QStringList{"--jobs N Addresses read at once, 1 to 64 (default 64).",
                                         "--port N", "--all"}
                          << QStringList{"--address", "--journal", "--yes", "--operator"};
    QTest::newRow("pool") << QStringList{"pool", "--help"}
                          << QStringList{"pool history SERIAL|SHA256", "pool SUBCOMMAND --help",
                                         "--need N", "--kind KIND"}
                          << QStringList{"--address", "--port", "--timeout", "--yes"};
    QTest::newRow("pool history") << QStringList{"pool", "history", "--help"}
                                  << QStringList{"Usage: vorla-mpc pool history SERIAL|SHA256",
                                                 "--store URL"}
                                  << QStringList{"--need", "--format", "--reason", "--address",
                                                 "pool import"};
    // The "help pool status" form reaches a pool subcommand's own help.
    QTest::newRow("pool status") << QStringList{"help", "pool", "status"}
                                 << QStringList{"Usage: vorla-mpc pool status", "--need N",
                                                "--product NAME"}
                                 << QStringList{"--format", "--reason", "--order", "--since"};
    QTest::newRow("pool report") << QStringList{"pool", "report", "--help"}
                                 << QStringList{"--since TIME", "--until TIME", "--kind KIND",
                                                "--station NAME"}
                                 << QStringList{"--need", "--reason", "--skip-bad"};
}

// Each command's help lists its own options with its own defaults.
void TestCli::helpPerCommand()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // Help is a success: exit 0 and nothing on standard error.
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 0);
    QVERIFY(ran.err.isEmpty());
    // Compared with blanks simplified: the help wraps its lines.
    const QString help = QString::fromUtf8(ran.out).simplified();
    for (const QString &text : present)
        QVERIFY2(help.contains(text), qPrintable(text + " is not in:\n" + ran.out));
    for (const QString &text : absent)
        QVERIFY2(!help.contains(text), qPrintable(text + " is in:\n" + ran.out));
}

// write, clear and restore change the EEPROM. Without --yes and without a terminal to ask on, each
// one is refused.
void TestCli::noTerminalSendsNothing_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("write") << "write";
    QTest::newRow("clear") << "clear";
    QTest::newRow("restore") << "restore";
}

void TestCli::noTerminalSendsNothing()
{
    QFETCH(QString, command);
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    // No --yes is given, and runCli gets no terminal path, unlike in terminalAnswer.
    QStringList args{command, "-a", "127.0.0.1", "-p", QString::number(sim.port())};
    if (command == "write")
        args << xgFile;
    if (command == "restore")
        args << writeFile(dir, "backup.bin", QByteArray(EepromSize, char(0x5A)));
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 2);
    // The refusal must name --yes as the way to run without a terminal.
    QVERIFY(ran.err.contains("--yes"));
    QCOMPARE(sim.transactionCount(), 0);
}

// The prompt defaults to no: "n" and an empty line both end with 8 and write nothing, and only "y"
// goes ahead with 0.
void TestCli::terminalAnswer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("expected");
    QTest::newRow("no") << QByteArray("n\n") << 8;
    QTest::newRow("empty line is no") << QByteArray("\n") << 8;
    QTest::newRow("yes") << QByteArray("y\n") << 0;
}

void TestCli::terminalAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, expected);
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());

    // A pseudo terminal as standard input, the answer typed in advance.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    // The slave side can be opened only after grantpt and unlockpt succeed on the master.
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString slavePath = QString::fromLocal8Bit(ptsname(master));
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    // The answer sits in the terminal's input queue before the program starts, and the program
    // reads it when it prompts.
    QCOMPARE(::write(master, answer.constData(), size_t(answer.size())), ssize_t(answer.size()));

    // No --yes is given, so the program must ask on the terminal at slavePath.
    const Ran ran =
        runCli({"write", "-a", "127.0.0.1", "-p", QString::number(sim.port()), xgFile}, slavePath);
    ::close(slave);
    ::close(master);
    QCOMPARE(ran.code, expected);
    QVERIFY(ran.err.contains("[y/N]"));
    // A "no" leaves the EEPROM exactly as the simulator started it and sends no write.
    QCOMPARE(writeCount(sim) > 0, expected == 0);
    QCOMPARE(sim.eeprom() == KamoSimulator::initialEeprom(Family::Xg, true), expected != 0);
}

void TestCli::writeResultAndJournalLine()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QString journal = dir.filePath("write.jsonl");
    // Removes any earlier journal, so the single entry counted below is this run's.
    QFile::remove(journal);
    const QString port = QString::number(sim.port());
    // --json gives JSON Lines on standard output, --journal appends one entry to the file, and
    // --operator is echoed in both.
    const Ran ran = runCli({"write", "-a", "127.0.0.1", "-p", port, "--yes", "--json", "--journal",
                            journal, "--operator", "op-7", xgFile});
    QCOMPARE(ran.code, 0);

    const QList<QJsonObject> lines = jsonLines(ran.out);
    // At least a start line, one progress line and the result. Every line between the first and
    // the last must be progress.
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.first().value("event").toString(), QString("start"));
    for (int i = 1; i + 1 < lines.size(); ++i)
        QCOMPARE(lines.at(i).value("event").toString(), QString("progress"));
    const QJsonObject result = lines.last();
    QCOMPARE(keysOf(result), resultKeys);
    const QString sha = QCryptographicHash::hash(xgRecord, QCryptographicHash::Sha256).toHex();
    QCOMPARE(result.value("event").toString(), QString("result"));
    QCOMPARE(result.value("command").toString(), QString("write"));
    QCOMPARE(result.value("operator").toString(), QString("op-7"));
    QCOMPARE(result.value("address").toString(), QString("127.0.0.1"));
    QCOMPARE(result.value("port").toInt(), int(sim.port()));
    QCOMPARE(result.value("file").toString(), xgFile);
    QCOMPARE(result.value("sha256").toString(), sha);
    QCOMPARE(result.value("product").toString(), QString("VRL-XG1"));
    QCOMPARE(result.value("kind").toString(), QString("xg"));
    QCOMPARE(result.value("device").toString(), QString("xg"));
    QCOMPARE(result.value("eeprom").toString(), QString("blank"));
    QCOMPARE(result.value("initialized").toBool(), true);
    QCOMPARE(result.value("skipped").toBool(), false);
    QCOMPARE(result.value("verified").toBool(), true);
    // The count is the XG image plus ExtensionChunks pieces of 16 bytes, all of which the write
    // sends.
    QCOMPARE(result.value("bytes_written").toInt(), XgImageSize + ExtensionChunks * 16);
    QCOMPARE(result.value("exit_code").toInt(), 0);
    QVERIFY(result.value("error").isNull());
    // The program's own count must equal the number of transactions the simulator logged.
    QCOMPARE(result.value("transactions").toInt(), sim.transactionCount());
    QVERIFY(result.value("elapsed_ms").isDouble());
    QCOMPARE(result.value("result").toString(), QString("done"));

    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QJsonObject> entries = jsonLines(file.readAll());
    QCOMPARE(entries.size(), 1);
    const QJsonObject entry = entries.first();
    // The journal entry drops "event" and adds when, where, by whom, and the EEPROM before and
    // after.
    QSet<QString> expectedKeys = resultKeys;
    expectedKeys.remove("event");
    expectedKeys += QSet<QString>{"time", "host", "user", "eeprom_before", "eeprom_after"};
    QCOMPARE(keysOf(entry), expectedKeys);
    // The values shared with the result must match, except elapsed_ms, whose presence the key
    // comparison already checks.
    for (const QString &key : resultKeys)
        if (key != "event" && key != "elapsed_ms")
            QCOMPARE(entry.value(key), result.value(key));
    const QDateTime time = QDateTime::fromString(entry.value("time").toString(), Qt::ISODate);
    QVERIFY(time.isValid());
    // With Qt::ISODate, only a time ending in Z parses as Qt::UTC; an offset such as +00:00 would
    // not.
    QCOMPARE(time.timeSpec(), Qt::UTC);
    // Within two minutes of now, so a wrong clock or time zone in the entry is caught.
    QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTimeUtc())) < 120);
    QVERIFY(!entry.value("host").toString().isEmpty());
    QVERIFY(!entry.value("user").toString().isEmpty());
    // Both images are stored as hex: before is the simulator's starting EEPROM, after is what it
    // holds now.
    QCOMPARE(entry.value("eeprom_before").toString().toLatin1(),
             KamoSimulator::initialEeprom(Family::Xg, true).toHex());
    QCOMPARE(entry.value("eeprom_after").toString().toLatin1(), sim.eeprom().toHex());
}

// A block the device acknowledges but does not store is caught only by reading it back: exit 7
// with verification on, exit 0 with --no-verify.
void TestCli::unstoredWriteFailsVerification()
{
    KamoSimulator sim(Family::Gigabit, false);
    QVERIFY(sim.start());
    // The 64-byte block at 0xFFFFFC10 is acknowledged but not stored.
    sim.injectAt(GigabitImageAddress, {FaultKind::Unstored, 0}, Op::Write, 1);
    const Ran ran = runCli({"write", "-a", "127.0.0.1", "-p", QString::number(sim.port()), "--yes",
                            "--json", gigabitFile});
    QCOMPARE(ran.code, 7);
    const QJsonObject result = resultOf(ran);
    QCOMPARE(result.value("verified").toBool(), false);
    QCOMPARE(result.value("result").toString(), QString("verify-failed"));
    // The marker and its neighbour were already as written: the record's first byte differs.
    QVERIFY2(result.value("error").toString().contains("0xFFFFFC12"),
             qPrintable(result.value("error").toString()));
    // The single block was lost, so the EEPROM still matches its start.
    QCOMPARE(sim.eeprom(), KamoSimulator::initialEeprom(Family::Gigabit, false));
    // The same write without read-back cannot notice.
    sim.clearLog();
    sim.injectAt(GigabitImageAddress, {FaultKind::Unstored, 0}, Op::Write, 1);
    QCOMPARE(runCli({"write", "-a", "127.0.0.1", "-p", QString::number(sim.port()), "--yes",
                     "--no-verify", gigabitFile})
                 .code,
             0);
}

// A second identical write reads the device, finds the record, and writes nothing. Only --force
// writes again.
void TestCli::alreadyInstalledWritesNothing()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QStringList args{"write", "-a",  "127.0.0.1", "-p", QString::number(sim.port()),
                           "--yes", xgFile};
    QCOMPARE(runCli(args).code, 0);
    const QByteArray installed = sim.eeprom();
    sim.clearLog();
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 0);
    QVERIFY2(ran.out.trimmed().endsWith(": already installed, nothing written"), ran.out);
    // Something was read to find the installed record, but writeCount is 0 and the bytes are
    // unchanged.
    QVERIFY(sim.transactionCount() > 0);
    QCOMPARE(writeCount(sim), 0);
    QCOMPARE(sim.eeprom(), installed);
    // --force writes it again.
    sim.clearLog();
    // args is const, so a copy gets --force appended.
    QCOMPARE(runCli(QStringList(args) << "--force").code, 0);
    QVERIFY(writeCount(sim) > 0);
}

void TestCli::readShowsInstalledRecord()
{
    KamoSimulator sim(Family::Gigabit, true);
    QVERIFY(sim.start());
    const QString port = QString::number(sim.port());
    QCOMPARE(runCli({"write", "-a", "127.0.0.1", "-p", port, "--yes", gigabitFile}).code, 0);
    const QString image = dir.filePath("read.bin");
    // -o saves the whole EEPROM image to the file, and --json gives the decoded record in the
    // result.
    const Ran ran = runCli({"read", "-a", "127.0.0.1", "-p", port, "-o", image, "--json"});
    QCOMPARE(ran.code, 0);
    const QJsonObject result = resultOf(ran);
    QCOMPARE(result.value("device").toString(), QString("gigabit"));
    QCOMPARE(result.value("product").toString(), QString("VRL-GB1"));
    QCOMPARE(result.value("kind").toString(), QString("gigabit"));
    QCOMPARE(result.value("record").toString().toLatin1(), gigabitRecord.toHex());
    QCOMPARE(writeCount(sim), 3); // the write's enable, block and disable only
    QFile file(image);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file holds the EEPROM exactly as the simulator has it after the write.
    QCOMPARE(file.readAll(), sim.eeprom());
    const Ran human = runCli({"read", "-a", "127.0.0.1", "-p", port});
    QCOMPARE(human.code, 0);
    // Without --json the same facts appear in one human-readable line, with the record as hex.
    QVERIFY2(
        human.out.contains(": gigabit device, EEPROM initialized, record of VRL-GB1 (gigabit): " +
                           gigabitRecord.toHex()),
        human.out);
}

// --backup saves the EEPROM before a write changes it, restore puts those bytes back, and a file
// of another size is refused with exit 3 and no traffic.
void TestCli::backupThenRestoreGivesOldBytes()
{
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    const QString port = QString::number(sim.port());
    const QByteArray old = sim.eeprom();
    const QString backup = dir.filePath("before.bin");
    // --init lets the write go into an uninitialized EEPROM.
    QCOMPARE(runCli({"write", "-a", "127.0.0.1", "-p", port, "--yes", "--backup", backup, "--init",
                     xgFile})
                 .code,
             0);
    QVERIFY(sim.eeprom() != old);
    QFile file(backup);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The backup holds the bytes from before the write, not the result of --init.
    QCOMPARE(file.readAll(), old);

    // The simulator's initialized EEPROM holds no record: only --force restores it.
    const Ran ran =
        runCli({"restore", "-a", "127.0.0.1", "-p", port, "--yes", "--json", "--force", backup});
    QCOMPARE(ran.code, 0);
    QCOMPARE(resultOf(ran).value("verified").toBool(), true);
    QCOMPARE(sim.eeprom(), old);
    QVERIFY(noViolations(sim));

    // A file of another size is refused before anything is sent.
    sim.clearLog();
    // Any length other than the EEPROM's is refused as a bad file before the device is contacted.
    QCOMPARE(runCli({"restore", "-a", "127.0.0.1", "-p", port, "--yes",
                     writeFile(dir, "short.bin", old.left(127))})
                 .code,
             3);
    QCOMPARE(sim.transactionCount(), 0);
}

// clear backs up the old bytes, writes the blank byte over the whole EEPROM, and verifies it.
// bytes_written equals EepromSize.
void TestCli::clearVerifiesErasedRange()
{
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    const QByteArray old = sim.eeprom();
    const QString backup = dir.filePath("cleared.bin");
    const Ran ran = runCli({"clear", "-a", "127.0.0.1", "-p", QString::number(sim.port()), "--yes",
                            "--json", "--backup", backup});
    QCOMPARE(ran.code, 0);
    QCOMPARE(resultOf(ran).value("verified").toBool(), true);
    QCOMPARE(resultOf(ran).value("bytes_written").toInt(), EepromSize);
    QCOMPARE(sim.eeprom(), QByteArray(EepromSize, char(BlankByte)));
    QFile file(backup);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), old);
}

// Four XG simulators each get their own row. Row 3's enable is refused with exit 6, the other rows
// succeed, and the batch exits 9 with a summary.
void TestCli::batchWithFailingRow()
{
    std::vector<std::unique_ptr<KamoSimulator>> sims;
    // A header line and a comment line come before the rows. Row numbers in the output count data
    // rows only, so row n maps to sims.at(n - 1).
    QByteArray manifest = "address,port,file,init\n# line three\n";
    // A record goes into one device only: each row has its own.
    QList<QByteArray> records;
    for (int i = 0; i < 4; ++i) {
        // Row 2 reuses xgRecord through unit.mpcx; the others get their own record named XG1-0,
        // XG1-2 and XG1-3.
        records << (i == 1 ? xgRecord : makeSampleRecord(2, "XG1-" + QByteArray::number(i)));
        // Row 2 names unit.mpcx without a folder; it works only if that bare name is found in dir,
        // where both the record and rows.csv lie.
        const QString file =
            i == 1 ? QStringLiteral("unit.mpcx")
                   : writeFile(dir, QStringLiteral("row%1.mpcx").arg(i), records.last());
        sims.push_back(std::make_unique<KamoSimulator>(Family::Xg, true));
        QVERIFY(sims.back()->start());
        // Each line is address, port, file, init. Only the fourth row sets init; the others leave
        // the column empty.
        manifest += QStringLiteral("127.0.0.1,%1,%2%3\n")
                        .arg(sims.back()->port())
                        .arg(file)
                        .arg(i == 3 ? QStringLiteral(",init") : QStringLiteral(","))
                        .toUtf8();
    }
    // sims.at(2) serves row 3, whose write is refused at the enable.
    sims.at(2)->injectAt(EepromWriteEnable, {FaultKind::WrongCommand, 0}, Op::Write, 1);
    const QString path = writeFile(dir, "rows.csv", manifest);
    // With four jobs the rows run at once, so result lines may come in any order. The row numbers
    // are gathered in a set, not checked by position.
    const Ran ran = runCli({"batch", "--yes", "--json", "--jobs", "4", path});
    QCOMPARE(ran.code, 9);

    const QList<QJsonObject> lines = jsonLines(ran.out);
    QCOMPARE(lines.size(), 6); // start, four rows, summary
    QCOMPARE(lines.first().value("event").toString(), QString("start"));
    QSet<int> rows;
    for (int i = 1; i <= 4; ++i) {
        const QJsonObject row = lines.at(i);
        QCOMPARE(row.value("event").toString(), QString("result"));
        const int number = row.value("row").toInt();
        rows.insert(number);
        QCOMPARE(row.value("port").toInt(), int(sims.at(number - 1)->port()));
        // Only row 3 fails, with the refused-command code 6.
        QCOMPARE(row.value("exit_code").toInt(), number == 3 ? 6 : 0);
    }
    QCOMPARE(rows, (QSet<int>{1, 2, 3, 4}));
    const QJsonObject summary = lines.last();
    QCOMPARE(summary.value("event").toString(), QString("summary"));
    QCOMPARE(summary.value("rows").toInt(), 4);
    QCOMPARE(summary.value("succeeded").toInt(), 3);
    QCOMPARE(summary.value("failed").toInt(), 1);
    QCOMPARE(summary.value("exit_code").toInt(), 9);
    // The first 16 bytes of each EEPROM match its own row's record, except row 3, which was never
    // written.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(sims.at(i)->eeprom().left(16) == records.at(i).left(16), i != 2);
}

// A target that appears twice in a manifest refuses the whole batch with exit 2 before any row is
// sent.
void TestCli::batchRefusesDuplicateTarget()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QByteArray row = QStringLiteral("127.0.0.1,%1,%2\n").arg(sim.port()).arg(xgFile).toUtf8();
    // 127.000.000.001 is the same target.
    const QByteArray again =
        QStringLiteral("127.000.000.001,%1,%2\n").arg(sim.port()).arg(xgFile).toUtf8();
    const Ran ran = runCli({"batch", "--yes", writeFile(dir, "twice.csv", row + again)});
    QCOMPARE(ran.code, 2);
    QVERIFY(ran.err.contains("twice"));
    QCOMPARE(sim.transactionCount(), 0);
}

// Nine signals, each of which would end the process by default; for every one the program must
// switch write enable off and exit 130.
void TestCli::interruptSendsDisableOnly_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    // The terminal closed or the ssh session dropped.
    QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
    // Any other signal that would end the process, e.g. from a supervisor,
    // a timer or a user's kill.
    QTest::newRow("SIGUSR1") << int(SIGUSR1) << "SIGUSR1";
    QTest::newRow("SIGUSR2") << int(SIGUSR2) << "SIGUSR2";
    QTest::newRow("SIGALRM") << int(SIGALRM) << "SIGALRM";
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << "SIGQUIT";
    QTest::newRow("SIGPWR") << int(SIGPWR) << "SIGPWR";
    QTest::newRow("SIGRTMIN+3") << int(SIGRTMIN + 3) << "SIGRTMIN+3";
}

void TestCli::interruptSendsDisableOnly()
{
    QFETCH(int, signal);
    QFETCH(QString, name);
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // The block write's reply comes late: the program is mid-transaction.
    sim.injectAt(EepromBase, {FaultKind::Delay, 1500}, Op::Write, 1);
    const QString journal = dir.filePath("interrupt.jsonl");
    QFile::remove(journal);
    // The process is started directly, not through runCli, to get its pid and signal it while it
    // runs. Its input is the null device, so --yes is needed.
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(cliProgram(), {"write", "-a", "127.0.0.1", "-p", QString::number(sim.port()),
                                 "--yes", "--journal", journal, xgFile});
    QVERIFY(process.waitForStarted());
    // Polls the simulator's log until the block write at EepromBase shows up, so the signal
    // arrives during the write and not before it starts.
    const auto blockWriteSeen = [&sim] {
        for (const KamoSimulator::Transaction &t : sim.transactions())
            if (t.isWrite && t.address == EepromBase)
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(blockWriteSeen(), 10000);
    // kill returning 0 shows the process was still there to receive the signal.
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    QVERIFY(process.waitForFinished(20000));
    // NormalExit means the program caught the signal and exited itself. Being ended by the signal
    // would count as a crash, and the exit code is 130 whatever the signal.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);

    const QList<KamoSimulator::Transaction> log = sim.transactions();
    QVERIFY(!log.isEmpty());
    const KamoSimulator::Transaction last = log.last();
    // The last request must be the one described for EepromWriteEnable with the single byte 0xFF.
    // writeEnabled() being false confirms it switched write enable off.
    QCOMPARE(describeRequest(last.request), wr(EepromWriteEnable, QByteArray(1, char(0xFF))));
    QCOMPARE(log.at(log.size() - 2).address, EepromBase); // nothing between block and disable
    QVERIFY(!sim.writeEnabled());

    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QJsonObject> entries = jsonLines(file.readAll());
    // One entry for the interrupted run, with the same exit code and the write-enable state.
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().value("result").toString(), QString("interrupted"));
    QCOMPARE(entries.first().value("exit_code").toInt(), 130);
    QCOMPARE(entries.first().value("write_enable_left_on").toBool(), false);
    // The message names the signal, e.g. "interrupted by SIGRTMIN+3; write enable is off; the
    // EEPROM may have been changed".
    QCOMPARE(entries.first().value("error").toString(),
             "interrupted by " + name + "; write enable is off; the EEPROM may have been changed");
}

// Runs the slots in declaration order under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
