// The files vorla-mpc reads and writes: record files refused by their size
// or product before anything is read or sent; the one rule for the files it
// writes (never the record store's files, an input or a symbolic link; new
// unless batch --overwrite), checked before anything is sent; the journal as
// a regular file appended under a lock; the command line's own words; its
// usage rules and help.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace DeviceMap;
using Family = KamoSimulator::Family;

namespace
{

// Checks how vorla-mpc treats the files it reads and writes by running it against a KamoSimulator
// and inspecting its exit code, output and the files around it. Most slots are table-driven: a
// _data function lists arguments with placeholders such as {dir} and {record}, and the test
// replaces them with paths in one QTemporaryDir before runCli. Refusals are expected before any
// device traffic, so many rows assert that the simulator saw no transaction and that existing
// files kept their content. Fixtures stay in the shared folder from row to row, so setup creates
// them only when absent.
const QByteArray xgRecord = makeSampleRecord(2, "VRL-XG1");

} // namespace

class TestCliFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void batchReport_data();
    void batchReport();
    void defaultStoreKeptFromOutputs_data();
    void defaultStoreKeptFromOutputs();
    void journalIsCreatedNew();
    void noWindowText_data();
    void noWindowText();
    void backupFolderMissingStopsTheWrite();
    void readToStandardOutput();
    void journalAppendFailsAfterTheWrite();
    void journalCutLineIsNotGluedOn();
    void help_data();
    void help();

private:
    // Shared by every slot; links, the FIFO and the sparse file stay in it from row to row.
    QTemporaryDir dir;
    QString xgFile;
};

// Writes the XG record once; refusedBeforeSending checks after each row that it still has
// MpcRecordSize bytes, so no row may overwrite it.
void TestCliFiles::initTestCase()
{
    QVERIFY(dir.isValid());
    xgFile = writeFile(dir, "xg.mpcx", xgRecord);
}

// Each row is a command line that must be refused before anything is sent: usage errors with code
// 2, file errors with code 3, plus a substring of the error. runCli later adds the simulator's
// target and --json to every row.
void TestCliFiles::refusedBeforeSending_data()
{
    QTest::addColumn<QStringList>("args"); // {record}, {dir} are replaced
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("envStore"); // VORLA_MPC_STORE, {dir} replaced

    // Never the record store's files, whether they exist or not.
    const QString store = "sqlite:{dir}/store.sqlite";
    QTest::newRow("backup onto the store's file")
        << QStringList{"write",   "--yes", "--store", store, "--backup", "{dir}/store.sqlite",
                       "{record}"}
        << 3 << "store.sqlite is the record store's file"
        << "";
    QTest::newRow("backup onto the store's WAL, not there yet")
        << QStringList{"write",   "--yes", "--store", store, "--backup", "{dir}/store.sqlite-wal",
                       "{record}"}
        << 3 << "store.sqlite-wal, a file of the record store"
        << "";
    // The store from the environment may be a plain path without the prefix, and sub/.. is
    // resolved before comparing, so this name still meets the store's journal.
    QTest::newRow("read -o onto the store's journal, store from the environment")
        << QStringList{"read", "-o", "{dir}/sub/../store.sqlite-journal"} << 3
        << "store.sqlite-journal, a file of the record store"
        << "{dir}/store.sqlite";
    // linkdir is a symbolic link to the folder itself, so this path reaches the store's SHM file
    // by another name.
    QTest::newRow("read -o onto the store's SHM through a linked folder")
        << QStringList{"read", "-o", "{dir}/linkdir/store.sqlite-shm"} << 3
        << "store.sqlite-shm, a file of the record store"
        << "sqlite:{dir}/store.sqlite";
    QTest::newRow("journal is the store's file")
        << QStringList{"write",   "--yes", "--store", store, "--journal", "{dir}/store.sqlite",
                       "{record}"}
        << 3 << "store.sqlite is the record store's file"
        << "";
    // Never an input, however it is named.
    QTest::newRow("backup onto the record through a linked folder")
        << QStringList{"write", "--yes", "--backup", "{dir}/linkdir/xg.mpcx", "{record}"} << 3
        << "xg.mpcx is also an input of this command"
        << "";
    // hard.mpcx is a hard link to xgFile, one file under two names, so comparing paths alone would
    // not find it.
    QTest::newRow("backup onto a hard link of the record")
        << QStringList{"write", "--yes", "--backup", "{dir}/hard.mpcx", "{record}"} << 3
        << "hard.mpcx is also an input of this command"
        << "";
    QTest::newRow("journal is the record file")
        << QStringList{"write", "--yes", "--journal", "{record}", "{record}"} << 3
        << "xg.mpcx is also an input of this command"
        << "";
    // restore's backup is an input, so the journal may not be the same file.
    QTest::newRow("journal is the backup to restore")
        << QStringList{"restore", "--yes", "--journal", "{dir}/exists.bin", "{dir}/exists.bin"} << 3
        << "exists.bin is also an input of this command"
        << "";
    // Never through a symbolic link, even a dangling one.
    QTest::newRow("backup through a dangling link")
        << QStringList{"write", "--yes", "--backup", "{dir}/dangling", "{record}"} << 3
        << "dangling is a symbolic link"
        << "";
    QTest::newRow("read -o through a dangling link")
        << QStringList{"read", "-o", "{dir}/dangling"} << 3 << "dangling is a symbolic link"
        << "";
    QTest::newRow("journal through a link to a journal")
        << QStringList{"read", "--journal", "{dir}/journal-link"} << 3
        << "journal-link is a symbolic link"
        << "";
    QTest::newRow("journal through a dangling link")
        << QStringList{"read", "--journal", "{dir}/dangling"} << 3 << "dangling is a symbolic link"
        << "";

    // A backup is always a new file; an existing one is refused and kept.
    QTest::newRow("backup onto an existing file")
        << QStringList{"write", "--yes", "--backup", "{dir}/exists.bin", "{record}"} << 3
        << "exists.bin exists already; it is never overwritten"
        << "";
    QTest::newRow("backup onto the record file")
        << QStringList{"write", "--yes", "--backup", "{record}", "{record}"} << 3
        << "xg.mpcx is also an input of this command"
        << "";
    // {dir}/./new.jsonl and {dir}/new.jsonl are one file, although new.jsonl does not exist yet.
    QTest::newRow("read -o onto the journal")
        << QStringList{"read", "--journal", "{dir}/new.jsonl", "-o", "{dir}/./new.jsonl"} << 3
        << "new.jsonl is also an input of this command"
        << "";
    QTest::newRow("read -o onto an existing file")
        << QStringList{"read", "-o", "{dir}/exists.bin"} << 3 << "exists already"
        << "";
    QTest::newRow("clear backup onto an existing file")
        << QStringList{"clear", "--yes", "--backup", "{dir}/exists.bin"} << 3 << "exists already"
        << "";
    // runCli appends --json to every row, so sending the EEPROM bytes to standard output collides
    // with the JSON result: a usage error, code 2.
    QTest::newRow("read -o - with --json") << QStringList{"read", "-o", "-"} << 2 << "--json keeps"
                                           << "";
    // A FIFO, a folder and a character device are all refused as journals; only a regular file may
    // be appended to.
    QTest::newRow("journal is a FIFO")
        << QStringList{"write", "--yes", "--journal", "{dir}/fifo", "{record}"} << 3
        << "is not a regular file"
        << "";
    QTest::newRow("journal is a folder")
        << QStringList{"read", "--journal", "{dir}"} << 3 << "is not a regular file"
        << "";
    QTest::newRow("journal is a device")
        << QStringList{"read", "--journal", "/dev/null"} << 3 << "is not a regular file"
        << "";
    QTest::newRow("journal is empty")
        << QStringList{"read", "--journal", ""} << 2 << "--journal needs a path"
        << "";
    // An option given twice is refused even with different values, and -y and --yes count as the
    // same option.
    QTest::newRow("option twice") << QStringList{"read", "--timeout", "100", "--timeout", "200"}
                                  << 2 << "--timeout is given more than once"
                                  << "";
    QTest::newRow("short and long form of one option")
        << QStringList{"write", "-y", "--yes", "{record}"} << 2 << "--yes is given more than once"
        << "";
    // huge.mpcx is sparse and 3000000000 bytes long; the command must refuse it by its size
    // without reading it.
    QTest::newRow("record of 3 GB") << QStringList{"write", "--yes", "{dir}/huge.mpcx"} << 3
                                    << "huge.mpcx holds 3000000000 bytes, an MPC record 22"
                                    << "";
    QTest::newRow("100/1000M record without a product")
        << QStringList{"write", "--yes", "{dir}/noname.mpc"} << 3 << "the product of"
        << "";
    // check refuses the unnamed record too, with code 3, in the check's own wording.
    QTest::newRow("check of a record without a product")
        << QStringList{"check", "{dir}/noname.mpc"} << 3 << "is unknown"
        << "";
}

// Prepares the shared fixtures, fills in the row's placeholders, runs the command with the
// simulator's target and --json, and checks that it was refused quickly, with no transaction and
// no file changed or created.
void TestCliFiles::refusedBeforeSending()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, error);
    QFETCH(QString, envStore);

    // exists.bin is rewritten with four bytes and journal.jsonl emptied before every row, so the
    // checks at the end see only this row's effect.
    writeFile(dir, "exists.bin", "keep");
    writeFile(dir, "journal.jsonl", "");
    // Links, the hard link, the FIFO and the sparse file survive between rows, so each is made
    // only when absent; QFile::link, ::link and ::mkfifo fail on a name that exists.
    const auto linkOnce = [this](const char *target, const char *name) {
        if (!QFileInfo(dir.filePath(name)).isSymLink())
            QVERIFY(QFile::link(QString(target).replace("{dir}", dir.path()), dir.filePath(name)));
    };
    linkOnce("{dir}/nowhere", "dangling");
    linkOnce("{dir}", "linkdir");
    linkOnce("{dir}/journal.jsonl", "journal-link");
    QDir(dir.path()).mkpath("sub");
    if (!QFileInfo::exists(dir.filePath("hard.mpcx")))
        QCOMPARE(::link(QFile::encodeName(xgFile).constData(),
                        QFile::encodeName(dir.filePath("hard.mpcx")).constData()),
                 0);
    // new.jsonl must not exist for the row that names it twice.
    QFile::remove(dir.filePath("new.jsonl"));
    if (!QFileInfo::exists(dir.filePath("fifo")))
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0644), 0);
    if (!QFileInfo::exists(dir.filePath("huge.mpcx"))) {
        QFile huge(dir.filePath("huge.mpcx"));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        QVERIFY(huge.resize(3000000000LL)); // sparse: nothing is stored
    }
    // A 100/1000M record whose product field is all NUL.
    QByteArray noName = makeSampleRecord(1, "VRL-GB1");
    // replace(6, 7, ...) overwrites 7 bytes from offset 6, as many as "VRL-GB1" has characters.
    noName.replace(6, 7, QByteArray(7, '\0'));
    writeFile(dir, "noname.mpc", noName);

    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    for (QString &arg : args)
        arg.replace("{record}", xgFile).replace("{dir}", dir.path());
    // The timer covers only the command, so the 5000 ms bound shows it neither read the 3 GB file
    // nor waited on the device.
    QElapsedTimer timer;
    timer.start();
    // The variable is set only for rows that name a store and unset right after the run, so later
    // rows and slots inherit nothing.
    if (!envStore.isEmpty())
        qputenv("VORLA_MPC_STORE", QFile::encodeName(envStore.replace("{dir}", dir.path())));
    const Ran ran = runCli(args + cliTarget(sim.port()) + QStringList{"--json"});
    qunsetenv("VORLA_MPC_STORE");
    QCOMPARE(ran.code, code);
    QVERIFY2(timer.elapsed() < 5000, "refused at once, without reading or waiting");
    QVERIFY2(ran.err.contains(error.toUtf8()) || ran.out.contains(error.toUtf8()),
             ran.err + ran.out);
    // check rows are left out here; a code-3 refusal of any other command must report file-error
    // without a single transaction.
    if (code == 3 && args.first() != "check") {
        QCOMPARE(sim.transactionCount(), 0);
        const QJsonObject r = resultOf(ran);
        QCOMPARE(r.value("result").toString(), QString("file-error"));
        // No digest of bytes that were never read.
        if (QByteArray(QTest::currentDataTag()) == "record of 3 GB")
            QVERIFY(r.value("sha256").isNull());
    } else if (code == 2) {
        QCOMPARE(sim.transactionCount(), 0);
    }
    // Every row ends by checking that nothing it named was harmed: exists.bin keeps its 4 bytes,
    // the record its size, the dangling link's target is not created, the linked journal stays
    // empty and no store.sqlite file appears.
    QCOMPARE(QFile(dir.filePath("exists.bin")).size(), qint64(4));
    QCOMPARE(QFileInfo(xgFile).size(), qint64(MpcRecordSize));
    // Nothing was created where a refused name points.
    QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));
    QCOMPARE(QFile(dir.filePath("journal.jsonl")).size(), qint64(0));
    const QStringList storeFiles = QDir(dir.path()).entryList({"store.sqlite*"}, QDir::AllEntries);
    QVERIFY2(storeFiles.isEmpty(), qPrintable(storeFiles.join(' ')));
}

void TestCliFiles::batchReport_data()
{
    // {dir}, {manifest}, {record} and {report} are replaced; the report
    // {dir}/report.csv holds "old" before the batch unless the row says new.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("reportExists");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");

    QTest::newRow("a new report") << QStringList{"--report", "{report}"} << false << 0 << "";
    QTest::newRow("an existing report without --overwrite")
        << QStringList{"--report", "{report}"} << true << 3
        << "report.csv exists already; --overwrite replaces it";
    QTest::newRow("an existing report with --overwrite")
        << QStringList{"--report", "{report}", "--overwrite"} << true << 0 << "";
    // --overwrite alone is a usage error, code 2.
    QTest::newRow("--overwrite without --report")
        << QStringList{"--overwrite"} << true << 2 << "--overwrite replaces the --report file";
    // The report may not be the manifest, a row's record file, the journal or a file of the store,
    // even with --overwrite and by another name.
    QTest::newRow("the manifest, by another name")
        << QStringList{"--report", "{dir}/sub/../batch.csv", "--overwrite"} << true << 3
        << "batch.csv is also an input of this command";
    QTest::newRow("a row's record file")
        << QStringList{"--report", "{dir}/linkdir/xg.mpcx", "--overwrite"} << true << 3
        << "xg.mpcx is also an input of this command";
    QTest::newRow("the journal") << QStringList{"--report", "{dir}/journal.jsonl", "--journal",
                                                "{dir}/journal.jsonl", "--overwrite"}
                                 << true << 3 << "journal.jsonl is";
    QTest::newRow("the store's file") << QStringList{"--report", "{dir}/batch.sqlite", "--store",
                                                     "sqlite:{dir}/batch.sqlite", "--overwrite"}
                                      << true << 3 << "batch.sqlite is the record store's file";
    QTest::newRow("the store's WAL") << QStringList{"--report", "{dir}/batch.sqlite-wal", "--store",
                                                    "{dir}/batch.sqlite", "--overwrite"}
                                     << true << 3 << "batch.sqlite-wal, a file of the record store";
    QTest::newRow("a dangling link, even with --overwrite")
        << QStringList{"--report", "{dir}/dangling", "--overwrite"} << true << 3
        << "dangling is a symbolic link";
    // A report in a folder that does not exist is refused with code 3 before the batch starts.
    QTest::newRow("a folder that does not exist")
        << QStringList{"--report", "{dir}/no/such/report.csv"} << false << 3 << "the folder ";
}

// Builds a one-row batch for the simulator, runs it with the row's arguments and a 500 ms timeout,
// then checks either that a refusal touched nothing or that the record was written and the report
// has its header.
void TestCliFiles::batchReport()
{
    QFETCH(QStringList, args);
    QFETCH(bool, reportExists);
    QFETCH(int, code);
    QFETCH(QString, error);

    const QString report = dir.filePath("report.csv");
    QFile::remove(report);
    if (reportExists)
        writeFile(dir, "report.csv", "old");
    writeFile(dir, "journal.jsonl", "");
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // The row names its record as xg.mpcx without a folder; batch.csv sits beside it in dir, and
    // the "a row's record file" row expects that name to meet {dir}/linkdir/xg.mpcx.
    const QString manifest = writeFile(
        dir, "batch.csv", QStringLiteral("127.0.0.1,%1,xg.mpcx\n").arg(sim.port()).toUtf8());
    for (QString &arg : args)
        arg.replace("{report}", report).replace("{dir}", dir.path());
    const Ran ran = runCli(QStringList{"batch", "--yes", "--timeout", "500", manifest} + args);
    QCOMPARE(ran.code, code);
    QVERIFY2(ran.err.contains(error.toUtf8()), ran.err);
    QFile file(report);
    const QByteArray old = reportExists ? QByteArray("old") : QByteArray();
    // A report that does not exist, or cannot be opened, reads as empty.
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (code != 0) {
        // Refused before anything was sent; no file was touched.
        QCOMPARE(sim.transactionCount(), 0);
        QCOMPARE(text, old);
        QCOMPARE(QFileInfo(xgFile).size(), qint64(MpcRecordSize));
        QCOMPARE(QFile(dir.filePath("journal.jsonl")).size(), qint64(0));
        QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));
        QVERIFY(!QFileInfo::exists(dir.filePath("batch.sqlite-wal")) ||
                QFileInfo(dir.filePath("batch.sqlite")).size() > 0);
        return;
    }
    QCOMPARE(recordAtPlaces(sim.eeprom(), true), xgRecord);
    if (!args.contains("--report"))
        return;
    // The report is CSV with CRLF line ends, a fixed header, and row 1 first.
    QVERIFY2(text.startsWith("row,address,port,unit,file,product,sha256,result,exit_code,error\r\n"
                             "1,127.0.0.1,"),
             text);
    // Whatever stood at the report's name, the file left there is not a symbolic link.
    QVERIFY(!QFileInfo(report).isSymLink());
}

void TestCliFiles::defaultStoreKeptFromOutputs_data()
{
    // {store} is the default store's file under the child's XDG_STATE_HOME,
    // {manifest} a one-row batch; no --store is named and none is in the
    // environment.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("target"); // the output that must stay as it was
    QTest::addColumn<QString>("error");

    QTest::newRow("batch report replacing the store's file")
        << QStringList{"batch", "--yes", "{manifest}", "--report", "{store}", "--overwrite"}
        << "{store}"
        << "records.sqlite is the record store's file";
    QTest::newRow("journal appended to the store's file")
        << QStringList{"read", "--journal", "{store}"} << "{store}"
        << "records.sqlite is the record store's file";
    QTest::newRow("read -o onto the store's SHM, not there yet")
        << QStringList{"read", "-o", "{store}-shm"} << "{store}-shm"
        << "records.sqlite-shm, a file of the record store";
}

// Makes a default store under a fresh XDG_STATE_HOME holding "keep", runs a command whose output
// would land on it, and checks a refusal with code 3, no transaction and the target as before.
void TestCliFiles::defaultStoreKeptFromOutputs()
{
    QFETCH(QStringList, args);
    QFETCH(QString, target);
    QFETCH(QString, error);

    QTemporaryDir state;
    QVERIFY(state.isValid());
    QVERIFY(QDir(state.path()).mkpath("vorla-mpc"));
    const QString store = state.filePath("vorla-mpc/records.sqlite");
    writeFile(state, "vorla-mpc/records.sqlite", "keep");
    target.replace("{store}", store);
    // before is "keep" for the store's own file and empty for the SHM name, which does not exist
    // yet; the last check also requires that it is not created.
    const QByteArray before = QFileInfo::exists(target) ? QByteArray("keep") : QByteArray();

    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QString manifest = writeFile(
        dir, "batch.csv", QStringLiteral("127.0.0.1,%1,xg.mpcx\n").arg(sim.port()).toUtf8());
    for (QString &arg : args)
        arg.replace("{manifest}", manifest).replace("{store}", store);
    // batch takes its targets from the manifest, so only the other commands get cliTarget.
    args << (args.first() == "batch" ? QStringList{"--timeout", "500"} : cliTarget(sim.port()));

    // The child inherits this environment; the test's own is put back.
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    const QByteArray oldStore = qgetenv("VORLA_MPC_STORE");
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    qunsetenv("VORLA_MPC_STORE");
    const Ran ran = runCli(args);
    // XDG_STATE_HOME is put back as it was, set or not; VORLA_MPC_STORE is set again only if it
    // held a non-empty value.
    hadState ? qputenv("XDG_STATE_HOME", oldState) : qunsetenv("XDG_STATE_HOME");
    if (!oldStore.isEmpty())
        qputenv("VORLA_MPC_STORE", oldStore);

    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains(error.toUtf8()), ran.err);
    QCOMPARE(sim.transactionCount(), 0);
    QFile file(target);
    const QByteArray after = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    QCOMPARE(after, before);
    QCOMPARE(QFileInfo::exists(target), !before.isEmpty());
}

// The first read creates the journal and the second appends to it, leaving two JSON lines in a
// regular file.
void TestCliFiles::journalIsCreatedNew()
{
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    const QString journal = dir.filePath("created.jsonl");
    QFile::remove(journal);
    QCOMPARE(runCli(QStringList{"read", "--journal", journal} + cliTarget(sim.port())).code, 0);
    QCOMPARE(runCli(QStringList{"read", "--journal", journal} + cliTarget(sim.port())).code, 0);
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(jsonLines(file.readAll()).size(), 2);
    QVERIFY(QFileInfo(journal).isFile() && !QFileInfo(journal).isSymLink());
}

void TestCliFiles::noWindowText_data()
{
    // The window's own text for a record of no known product is not the
    // command line's: it says "unknown product", and of a blank EEPROM's
    // record places "blank", as scan does.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("code");
    QTest::newRow("read") << "read" << false << 0;
    QTest::newRow("read --json") << "read" << true << 0;
    QTest::newRow("write of a record without a product") << "write" << false << 3;
    QTest::newRow("write --json of a record without a product") << "write" << true << 3;
}

// Runs read on a blank XG device, or write of a record without a product, and checks the command
// line's own wording in human and JSON form across both output streams.
void TestCliFiles::noWindowText()
{
    QFETCH(QString, command);
    QFETCH(bool, json);
    QFETCH(int, code);

    // A 100/1000M record whose product field is all NUL.
    QByteArray noName = makeSampleRecord(1, "VRL-GB1");
    noName.replace(6, 7, QByteArray(7, '\0'));
    const QString file = writeFile(dir, "noname.mpc", noName);
    // A blank EEPROM: its record places hold no record of any product.
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    QStringList args{command};
    if (command == "write")
        args << "--yes" << file;
    if (json)
        args << "--json";
    const Ran ran = runCli(args + cliTarget(sim.port()));
    QCOMPARE(ran.code, code);
    const QByteArray all = ran.out + ran.err;
    // Neither of the window's own strings may reach either stream.
    QVERIFY2(!all.contains("Unkonwn") && !all.contains("Prodcut"), all);
    // For read, JSON gives a null product and kind "blank", and human output says so in one line
    // and never "unknown product"; write must name the file whose product is unknown.
    if (command == "read")
        QVERIFY2(json ? resultOf(ran).value("product").isNull() &&
                            resultOf(ran).value("kind").toString() == "blank"
                      : all.contains("EEPROM blank, record places blank\n") &&
                            !all.contains("unknown product"),
                 all);
    else
        QVERIFY2(all.contains("the product of " + file.toUtf8() + " is unknown"), all);
}

// A backup in a folder that does not exist stops the write before any write transaction: code 3,
// "cannot create" in the error and the EEPROM as before.
void TestCliFiles::backupFolderMissingStopsTheWrite()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QByteArray before = sim.eeprom();
    const Ran ran = runCli(
        QStringList{"write", "--yes", "--json", "--backup", dir.filePath("no/such/folder/b.bin")} +
            cliTarget(sim.port())
        << xgFile);
    QCOMPARE(ran.code, 3);
    QVERIFY(resultOf(ran).value("error").toString().contains("cannot create"));
    QCOMPARE(writeCount(sim), 0);
    QCOMPARE(sim.eeprom(), before);
}

// Without --json, read -o - writes the EEPROM's bytes to standard output and nothing else.
void TestCliFiles::readToStandardOutput()
{
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    const Ran ran = runCli(QStringList{"read", "-o", "-"} + cliTarget(sim.port()));
    QCOMPARE(ran.code, 0);
    QCOMPARE(ran.out, sim.eeprom()); // the bytes alone, no result line
}

// The journal already holds 100 x's and a line break, 101 bytes, and the file size limit is 101,
// so any append fails, but only after the device work. The last JSON line must say file-error with
// code 3, and its error must carry both the journal's failure and the device's outcome.
void TestCliFiles::journalAppendFailsAfterTheWrite()
{
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    // A journal that has reached the file size limit: the append fails as
    // on a full disk, after the device work.
    const QString journal = writeFile(dir, "full.jsonl", QByteArray(100, 'x') + '\n');
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // The command runs under prlimit, so QProcess starts prlimit with cliProgram and its arguments
    // instead of going through runCli.
    process.start("prlimit", QStringList{"--fsize=101", cliProgram(), "write", "--yes", "--json",
                                         "--journal", journal} +
                                     cliTarget(sim.port())
                                 << xgFile);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 3);
    const QJsonObject r = jsonLines(process.readAllStandardOutput()).last();
    QCOMPARE(r.value("result").toString(), QString("file-error"));
    const QString error = r.value("error").toString();
    QVERIFY2(error.startsWith("the journal " + journal + " could not be appended"),
             qPrintable(error));
    QVERIFY2(error.contains("on the device: 127.0.0.1:" + QString::number(sim.port()) +
                            " VRL-XG1: done, 128 bytes written, EEPROM initialized, verified"),
             qPrintable(error));
    // The write did take place: the EEPROM starts with the record's first 16 bytes.
    QCOMPARE(sim.eeprom().mid(0, 16), xgRecord.left(16));
}

// The journal ends in a line without a line break; the next entry must start on a line of its own
// and leave the cut line as it was.
void TestCliFiles::journalCutLineIsNotGluedOn()
{
    KamoSimulator sim(Family::Xg, false);
    QVERIFY(sim.start());
    const QString journal = writeFile(dir, "cut.jsonl", "{\"command\":\"write\",\"exit_c");
    QCOMPARE(runCli(QStringList{"read", "--journal", journal} + cliTarget(sim.port())).code, 0);
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // the cut line, the new one, the final line break
    QCOMPARE(lines.at(0), QByteArray("{\"command\":\"write\",\"exit_c"));
    QCOMPARE(jsonLines(lines.at(1)).first().value("command").toString(), QString("read"));
}

// help COMMAND, COMMAND --help and COMMAND -h all print that command's usage line first; plain
// help prints the general one.
void TestCliFiles::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("usage");
    QTest::newRow("help write") << QStringList{"help", "write"}
                                << "Usage: vorla-mpc write [FILE] [options]";
    QTest::newRow("write --help") << QStringList{"write", "--help"}
                                  << "Usage: vorla-mpc write [FILE] [options]";
    QTest::newRow("restore -h") << QStringList{"restore", "-h"}
                                << "Usage: vorla-mpc restore BACKUP [options]";
    QTest::newRow("help") << QStringList{"help"} << "Usage: vorla-mpc COMMAND [options] [FILE]";
}

// Help goes to standard output with code 0 and an empty standard error, and it lists exit code 130
// for an interrupted run.
void TestCliFiles::help()
{
    QFETCH(QStringList, args);
    QFETCH(QString, usage);
    const Ran ran = runCli(args);
    QCOMPARE(ran.code, 0);
    QVERIFY2(ran.out.startsWith(usage.toUtf8()), ran.out);
    QVERIFY(ran.out.contains("130  interrupted"));
    QVERIFY(ran.err.isEmpty());
}

// Runs the slots with a QCoreApplication; the .moc include builds the meta-object code for the
// Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestCliFiles)
#include "tst_clifiles.moc"
