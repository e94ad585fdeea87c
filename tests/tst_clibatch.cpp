// vorla-mpc batch against simulators on 127.0.0.1: rows run in one process
// give what write gives, whatever the job count; the manifest's quoting and
// header through the command line; the report; rows refused before sending.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// The row number goes into the record's name, so two rows never carry the same record. Later
// checks compare the first 16 bytes of a simulator's EEPROM with this same call to tell which file
// reached which device.
QByteArray recordNumber(int i)
{
    return makeSampleRecord(2, "XG-" + QByteArray::number(i)); // 7 characters at most
}

// These are the test's own fault kinds. faultySimulator turns each one into a simulator family or
// an injected fault, and sameResultsWithOneAndEightJobs maps each one to an expected "exit result
// write-enable" string.
enum class Fault { None, EnableRefused, DisableRefused, Unstored, OtherFamily, Silent };

// Faults every few rows, so that both job counts meet each kind.
Fault faultOfRow(int i)
{
    // None takes four of the nine places and every other kind takes one. Over 64 rows, every kind
    // appears at least seven times.
    static const Fault cycle[] = {Fault::None,           Fault::EnableRefused, Fault::None,
                                  Fault::Unstored,       Fault::None,          Fault::OtherFamily,
                                  Fault::DisableRefused, Fault::None,          Fault::Silent};
    // Callers pass i from 0, so the index stays in 0..8. For example, row 15 gives 15 % 9 = 6,
    // which is DisableRefused.
    return cycle[i % 9];
}

std::unique_ptr<KamoSimulator> faultySimulator(Fault fault)
{
    // OtherFamily changes only the simulator's family, so the record and the device disagree and
    // the row is expected to end as "5 mismatch".
    auto sim = std::make_unique<KamoSimulator>(
        fault == Fault::OtherFamily ? Family::Gigabit : Family::Xg, true);
    // A simulator that fails to start gives null, and every caller checks for it with QVERIFY.
    if (!sim->start())
        return nullptr;
    const KamoSimulator::Fault refused{FaultKind::WrongCommand, 0};
    // The two refusals differ only in injectAt's last argument. The expected outcomes show the
    // effect: with EnableRefused nothing is written and write enable ends off, while with
    // DisableRefused the record is written and write enable is left on.
    if (fault == Fault::EnableRefused)
        sim->injectAt(EepromWriteEnable, refused, Op::Write, 1);
    if (fault == Fault::DisableRefused)
        sim->injectAt(EepromWriteEnable, refused, Op::Write, 1, 1);
    // The write to EepromBase is not kept, so the row is expected to end as "7 verify-failed" with
    // the EEPROM left unchanged.
    if (fault == Fault::Unstored)
        sim->injectAt(EepromBase, {FaultKind::Unstored, 0}, Op::Write, 1);
    // A silent device keeps its own port (a port merely free could be handed
    // to two rows, or to another simulator) and never answers the first read.
    if (fault == Fault::Silent)
        sim->injectAt(TypeTagAddress, {FaultKind::NoReply, 0}, Op::Read);
    // The fault is armed before the simulator is returned, so it is in place before the command
    // line first connects.
    return sim;
}

// "exit_code result write_enable_left_on" per row number.
QMap<int, QString> rowOutcomes(const QByteArray &out)
{
    // Only "result" lines count, keyed by their row number. A missing exit_code becomes -1, so
    // such a line can never match an expected string.
    QMap<int, QString> rows;
    for (const QJsonObject &line : jsonLines(out))
        if (line.value("event") == "result")
            rows.insert(line.value("row").toInt(),
                        QStringLiteral("%1 %2 %3")
                            .arg(line.value("exit_code").toInt(-1))
                            .arg(line.value("result").toString())
                            .arg(line.value("write_enable_left_on").toBool() ? "on" : "off"));
    return rows;
}

// The report's lines after the header, split at commas (the values tested
// hold none).
QList<QStringList> reportRows(const QString &path)
{
    QFile file(path);
    QList<QStringList> rows;
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    // A missing or unreadable report gives an empty list, and the callers' size checks then fail.
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Starting at 1 skips the header. Blank lines, such as the empty piece after a final newline,
    // are dropped.
    for (int i = 1; i < lines.size(); ++i)
        if (!lines.at(i).trimmed().isEmpty())
            rows << QString::fromUtf8(lines.at(i).trimmed()).split(',');
    return rows;
}

} // namespace

class TestCliBatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameResultsWithOneAndEightJobs();
    void rowGivesWhatWriteGives_data();
    void rowGivesWhatWriteGives();
    void manifestQuotingAndHeader();
    void reportAfterInterrupt();
    void refusedBeforeSending_data();
    void refusedBeforeSending();

private:
    // All record files, manifests and reports of the run are kept here, and QTemporaryDir removes
    // them when the test object is destroyed.
    QTemporaryDir dir;
};

void TestCliBatch::initTestCase()
{
    QVERIFY(dir.isValid());
    // Checking the program here keeps later failures from coming merely from a missing binary.
    QVERIFY(QFileInfo(cliProgram()).isExecutable());
}

void TestCliBatch::sameResultsWithOneAndEightJobs()
{
    // With 64 rows there are more rows than the eight jobs, and the nine-row fault cycle repeats
    // seven times.
    const int count = 64;
    QStringList files;
    // The record files are written once and shared by both passes, while each pass gets fresh
    // simulators.
    for (int i = 0; i < count; ++i)
        files << writeFile(dir, QStringLiteral("r%1.mpcx").arg(i), recordNumber(i));
    QMap<int, QString> first;
    for (const int jobs : {1, 8}) {
        std::vector<std::unique_ptr<KamoSimulator>> sims;
        QByteArray manifest = "address,port,file\n";
        for (int i = 0; i < count; ++i) {
            // Each row gets a simulator of its own, so no two rows share a device or a port.
            sims.push_back(faultySimulator(faultOfRow(i)));
            QVERIFY(sims.back());
            const int port = sims.back()->port();
            manifest += QStringLiteral("127.0.0.1,%1,%2\n").arg(port).arg(files.at(i)).toUtf8();
        }
        // Each job count writes its own report, so the second pass never reads the first pass's
        // file.
        const QString report = dir.filePath(QStringLiteral("report%1.csv").arg(jobs));
        const Ran ran =
            runCli({"batch", "--yes", "--json", "--timeout", "300", "--jobs", QString::number(jobs),
                    "--report", report, writeFile(dir, "many.csv", manifest)});
        // With this mix of row outcomes, the whole batch must exit with 9 for either job count.
        QCOMPARE(ran.code, 9);
        const QMap<int, QString> rows = rowOutcomes(ran.out);
        QCOMPARE(rows.size(), count);
        for (int i = 0; i < count; ++i) {
            static const QMap<Fault, QString> expected{{Fault::None, "0 done off"},
                                                       {Fault::EnableRefused, "6 refused off"},
                                                       {Fault::DisableRefused, "6 refused on"},
                                                       {Fault::Unstored, "7 verify-failed off"},
                                                       {Fault::OtherFamily, "5 mismatch off"},
                                                       {Fault::Silent, "4 unreachable off"}};
            // Manifest rows are numbered from 1, while i counts from 0.
            QCOMPARE(rows.value(i + 1), expected.value(faultOfRow(i)));
            // Only None and DisableRefused must leave the record in the EEPROM, so a refused
            // disable still keeps the data written before it.
            const bool written = sims.at(size_t(i))->eeprom().left(16) == recordNumber(i).left(16);
            QCOMPARE(written,
                     faultOfRow(i) == Fault::None || faultOfRow(i) == Fault::DisableRefused);
        }
        // The one-job pass sets the reference, and the eight-job pass must match it row for row.
        if (jobs == 1)
            first = rows;
        else
            QCOMPARE(rows, first);
        // The report: every row in manifest order, with the row's result.
        const QList<QStringList> lines = reportRows(report);
        QCOMPARE(lines.size(), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(lines.at(i).value(0), QString::number(i + 1));
            // Columns 7 and 8 hold the result and then the exit code, the reverse of rowOutcomes'
            // order. For example, "6 refused on" becomes "refused 6".
            QCOMPARE(lines.at(i).value(7) + ' ' + lines.at(i).value(8),
                     rows.value(i + 1).section(' ', 1, 1) + ' ' +
                         rows.value(i + 1).section(' ', 0, 0));
        }
    }
}

void TestCliBatch::rowGivesWhatWriteGives_data()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("done") << int(Fault::None);
    QTest::newRow("enable refused") << int(Fault::EnableRefused);
    QTest::newRow("disable refused") << int(Fault::DisableRefused);
    QTest::newRow("not stored") << int(Fault::Unstored);
    QTest::newRow("other family") << int(Fault::OtherFamily);
    QTest::newRow("silent") << int(Fault::Silent);
}

void TestCliBatch::rowGivesWhatWriteGives()
{
    QFETCH(int, fault);
    // The same record file is used for both runs, so only the command differs.
    const QString file = writeFile(dir, "same.mpcx", recordNumber(1));
    // Slot 0 holds write's result line and slot 1 holds batch's.
    QJsonObject results[2];
    for (int i = 0; i < 2; ++i) {
        // A fresh simulator with the same fault for each run means the batch never meets a device
        // that write has already changed.
        const auto sim = faultySimulator(Fault(fault));
        QVERIFY(sim);
        const QString port = QString::number(sim->port());
        const Ran ran =
            i == 0 ? runCli({"write", "--yes", "--json", "--timeout", "300", "-a", "127.0.0.1",
                             "-p", port, file})
                   : runCli({"batch", "--yes", "--json", "--timeout", "300",
                             writeFile(dir, "one.csv",
                                       "127.0.0.1," + port.toUtf8() + "," + file.toUtf8() + "\n")});
        // A negative code fails the test and shows the program's stderr as the message.
        QVERIFY2(ran.code >= 0, ran.err.constData());
        for (const QJsonObject &line : jsonLines(ran.out))
            if (line.value("event") == "result")
                results[i] = line;
        // Each process is a run of its own.
        for (const char *key : {"elapsed_ms", "port", "row", "run"})
            results[i].remove(key);
    }
    // Without this check, two empty objects would compare equal and pass.
    QVERIFY(!results[0].isEmpty());
    QCOMPARE(results[1], results[0]);
}

void TestCliBatch::manifestQuotingAndHeader()
{
    // The directory name holds a comma, a space and quotes, so its path only survives if the
    // manifest's CSV quoting is read correctly.
    QVERIFY(QDir(dir.path()).mkpath("lot 7, \"spare\""));
    const QString relative = "lot 7, \"spare\"/unit.mpcx";
    writeFile(dir, relative, recordNumber(2));
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    QVERIFY(first.start());
    QVERIFY(second.start());
    const QString absolute = writeFile(dir, "plain.mpcx", recordNumber(3));
    // The manifest has a comment line, CRLF endings, a header in reversed column order, a quoted
    // field with doubled quotes, and an address padded with spaces.
    const QByteArray manifest = "# columns in another order\r\nfile,port,address\r\n"
                                "\"lot 7, \"\"spare\"\"/unit.mpcx\"," +
                                QByteArray::number(first.port()) + ",127.0.0.1\r\n" +
                                absolute.toUtf8() + "," + QByteArray::number(second.port()) +
                                ", 127.0.0.1 \r\n";
    const Ran ran = runCli({"batch", "--yes", "--json", writeFile(dir, "quoted.csv", manifest)});
    QCOMPARE(ran.code, 0);
    QMap<int, QJsonObject> rows;
    for (const QJsonObject &line : jsonLines(ran.out))
        if (line.value("event") == "result")
            rows.insert(line.value("row").toInt(), line);
    // The relative path must come back resolved against dir, the directory the manifest is written
    // to.
    QCOMPARE(rows.value(1).value("file").toString(), dir.filePath(relative));
    QCOMPARE(rows.value(2).value("file").toString(), absolute);
    // Each record must reach the port named on its own row, even though the columns were
    // reordered.
    QCOMPARE(first.eeprom().left(16), recordNumber(2).left(16));
    QCOMPARE(second.eeprom().left(16), recordNumber(3).left(16));
}

void TestCliBatch::reportAfterInterrupt()
{
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    KamoSimulator third(Family::Xg, true);
    QByteArray manifest;
    int i = 0;
    for (KamoSimulator *sim : {&first, &second, &third}) {
        QVERIFY(sim->start());
        manifest +=
            "127.0.0.1," + QByteArray::number(sim->port()) + "," +
            writeFile(dir, QStringLiteral("i%1.mpcx").arg(i), recordNumber(10 + i)).toUtf8() + "\n";
        ++i;
    }
    // The first row's block write is answered late: the batch is mid-row.
    first.injectAt(EepromBase, {FaultKind::Delay, 1500}, Op::Write, 1);
    const QString report = dir.filePath("stopped.csv");
    // QProcess is used directly, instead of runCli, so a signal can be sent while the batch is
    // still running.
    QProcess process;
    // Standard input is the null device, so the program never waits on the terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(cliProgram(), {"batch", "--yes", "--jobs", "1", "--report", report,
                                 writeFile(dir, "stop.csv", manifest)});
    QVERIFY(process.waitForStarted());
    // More than three transactions on the first device means the batch has reached the delayed
    // write. QTRY polls for this for up to 10000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(first.transactionCount() > 3, 10000);
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 130);
    // Even when interrupted mid-row, the program must not leave the first device write-enabled.
    QVERIFY(!first.writeEnabled());
    // With one job, the later rows must never have been contacted.
    QCOMPARE(second.transactionCount() + third.transactionCount(), 0);
    const QList<QStringList> rows = reportRows(report);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).mid(7, 2), (QStringList{"interrupted", "130"}));
    for (int row = 1; row < 3; ++row) {
        QCOMPARE(rows.at(row).value(0), QString::number(row + 1));
        // Column 5 is filled even for rows that never ran. For row index 1 the file holds
        // recordNumber(11), so the name is "XG-11".
        QCOMPARE(rows.at(row).value(5), QString("XG-1%1").arg(row));
        QCOMPARE(rows.at(row).mid(7, 2), (QStringList{"not-run", ""}));
    }
}

void TestCliBatch::refusedBeforeSending_data()
{
    QTest::addColumn<QByteArray>("secondRecord");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    // Both rows carry recordNumber(20), which the program refuses with exit 2.
    QTest::newRow("record on two rows")
        << recordNumber(20) << 2 << "manifest line 2: the record of";
    // The file keeps only 21 bytes of the record.
    QTest::newRow("21 bytes") << recordNumber(21).left(21) << 3 << "manifest line 2: ";
    QTest::newRow("unknown product")
        << QByteArray(MpcRecordSize, '\0') << 3 << "manifest line 2: the product of";
    // An empty record means no file is written, so the row points at missing.mpcx.
    QTest::newRow("missing") << QByteArray() << 3 << "manifest line 2: ";
}

void TestCliBatch::refusedBeforeSending()
{
    QFETCH(QByteArray, secondRecord);
    QFETCH(int, code);
    QFETCH(QString, error);
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    QVERIFY(first.start());
    QVERIFY(second.start());
    const QString firstFile = writeFile(dir, "first.mpcx", recordNumber(20));
    QString secondFile = dir.filePath("missing.mpcx");
    if (!secondRecord.isEmpty())
        secondFile = writeFile(dir, "second.mpcx", secondRecord);
    const QByteArray manifest =
        "127.0.0.1," + QByteArray::number(first.port()) + "," + firstFile.toUtf8() +
        "\n127.0.0.1," + QByteArray::number(second.port()) + "," + secondFile.toUtf8() + "\n";
    const Ran ran = runCli({"batch", "--yes", writeFile(dir, "refused.csv", manifest)});
    QCOMPARE(ran.code, code);
    QVERIFY2(ran.err.contains(error.toUtf8()), ran.err.constData());
    // Not even the valid first row may be sent: the program checks the whole manifest before
    // contacting any device.
    QCOMPARE(first.transactionCount() + second.transactionCount(), 0);
}

QTEST_GUILESS_MAIN(TestCliBatch)
#include "tst_clibatch.moc"
