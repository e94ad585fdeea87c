// The text work of vorla-mpc without a device: the exit codes of the
// outcomes, a unit end's exit code and human line, the journal's memory of
// written records.

#include "../cli/clitext.h"

#include <QtTest>

using namespace Cli;

// Table-driven Qt tests for the command line's text helpers, run without a device. Each _data slot
// declares columns and rows, and its partner slot runs once per row, reading the values back with
// QFETCH. Enums travel through the tables as int and are cast back before the calls under test.
// The checks cover each outcome's exit code and name, each unit end's JSON exit code and text
// line, and which port strings parsePort accepts.
class TestCliText : public QObject
{
    Q_OBJECT

private slots:
    void exitCodes_data();
    void exitCodes();
    void unitEnds_data();
    void unitEnds();
    void port_data();
    void port();
};

// No two outcomes share a code. They run from 0 for done to 8 for cancelled, with 130 for
// interrupted. No outcome takes code 1; it appears only as the internal unit end's code below.
void TestCliText::exitCodes_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("done") << int(Outcome::Done) << 0 << "done";
    QTest::newRow("cancelled") << int(Outcome::Cancelled) << 8 << "cancelled";
    QTest::newRow("invalid input") << int(Outcome::InvalidInput) << 2 << "invalid-input";
    QTest::newRow("file") << int(Outcome::FileError) << 3 << "file-error";
    QTest::newRow("unreachable") << int(Outcome::Unreachable) << 4 << "unreachable";
    QTest::newRow("mismatch") << int(Outcome::Mismatch) << 5 << "mismatch";
    QTest::newRow("refused") << int(Outcome::Refused) << 6 << "refused";
    QTest::newRow("verify") << int(Outcome::VerifyFailed) << 7 << "verify-failed";
    QTest::newRow("interrupted") << int(Outcome::Interrupted) << 130 << "interrupted";
}

void TestCliText::exitCodes()
{
    QFETCH(int, outcome);
    QFETCH(int, code);
    QFETCH(QString, name);
    QCOMPARE(exitCodeFor(Outcome(outcome)), code);
    QCOMPARE(outcomeName(Outcome(outcome)), name);
}

void TestCliText::unitEnds_data()
{
    using Production::UnitEnd;
    QTest::addColumn<int>("end");
    QTest::addColumn<QJsonValue>("exitCode"); // null: the job never ran
    QTest::addColumn<QString>("line");
    // Only a unit that never ran gets a null exit code. Every other end in these rows, even a skip
    // or a dry run, carries a number.
    QTest::newRow("not run") << int(UnitEnd::NotRun) << QJsonValue(QJsonValue::Null)
                             << "127.0.0.1:4660: not run";
    QTest::newRow("written") << int(UnitEnd::Written) << QJsonValue(0)
                             << "127.0.0.1:4660: done, 24 bytes written";
    QTest::newRow("skipped, done in the store")
        << int(UnitEnd::SkippedDone) << QJsonValue(0)
        << "127.0.0.1:4660: skipped, the store shows it done";
    QTest::newRow("dry run") << int(UnitEnd::DryRun) << QJsonValue(0)
                             << "127.0.0.1:4660: would be written (dry run)";
    QTest::newRow("unreachable") << int(UnitEnd::Unreachable) << QJsonValue(4)
                                 << "127.0.0.1:4660: failed (device not reachable)";
    QTest::newRow("store refused")
        << int(UnitEnd::StoreRefused) << QJsonValue(3) << "127.0.0.1:4660: failed (file error)";
    QTest::newRow("internal") << int(UnitEnd::Internal) << QJsonValue(1)
                              << "127.0.0.1:4660: failed (internal error)";
    QTest::newRow("interrupted") << int(UnitEnd::Interrupted) << QJsonValue(130)
                                 << "127.0.0.1:4660: failed (interrupted)";
}

void TestCliText::unitEnds()
{
    QFETCH(int, end);
    QFETCH(QJsonValue, exitCode);
    QFETCH(QString, line);
    const auto unitEnd = Production::UnitEnd(end);
    QCOMPARE(exitCodeJson(unitEnd), exitCode);
    // A write's result as a batch row shows it, with the end's word and code.
    const QJsonObject result{{"address", "127.0.0.1"},
                             {"port", 4660},
                             {"command", "write"},
                             {"bytes_written", 24},
                             {"result", Production::unitEndWord(unitEnd)},
                             {"exit_code", exitCodeJson(unitEnd)}};
    // The expected lines start with the address and port, then the end's wording. Only the written
    // end mentions bytes_written, as "24 bytes written", although every row carries that field.
    QCOMPARE(outcomeLine(result), line);
    // exitCodeIsDone is true only for a JSON 0. The null of a unit that never ran counts as not
    // done, like the failure codes.
    QCOMPARE(exitCodeIsDone(result.value("exit_code")), exitCode == QJsonValue(0));
}

// parsePort gives the port for decimal text from 1 to 65535 and 0 for everything else, so the text
// "0" yields the same 0 as rejected text.
void TestCliText::port_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("default") << "4660" << 4660;
    QTest::newRow("lowest") << "1" << 1;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("too big") << "65536" << 0;
    QTest::newRow("negative") << "-1" << 0;
    QTest::newRow("hex") << "0x1234" << 0;
    // A leading space, a sign or a hex prefix makes the parse fail; none is trimmed or
    // interpreted.
    QTest::newRow("space") << " 4660" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TestCliText::port()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(parsePort(text), port);
}

QTEST_GUILESS_MAIN(TestCliText)
#include "tst_clitext.moc"
