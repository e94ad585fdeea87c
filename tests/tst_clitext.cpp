// The text work of vorla-mpc without a device: the batch manifest, the exit
// codes of the outcomes, the journal's memory of written records.

#include "../cli/clitext.h"

#include <QtTest>

using namespace Cli;

class TestCliText : public QObject
{
    Q_OBJECT

private slots:
    void manifest_data();
    void manifest();
    void exitCodes_data();
    void exitCodes();
    void journalMemory_data();
    void journalMemory();
    void port_data();
    void port();
};

void TestCliText::manifest_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("rows"); // "line address port file init"
    QTest::addColumn<QString>("error");    // part of the error; empty when usable

    QTest::newRow("header, comment, blank")
        << QByteArray("address,port,file,init\n# first\n\n10.0.0.1,4660,a.mpcx\n"
                      "10.0.0.2, 4661 ,b.mpc,init\r\n")
        << QStringList{"4 10.0.0.1 4660 a.mpcx 0", "5 10.0.0.2 4661 b.mpc 1"} << QString();
    QTest::newRow("init words") << QByteArray("10.0.0.1,1,a,yes\n10.0.0.2,1,a,0\n")
                                << QStringList{"1 10.0.0.1 1 a 1", "2 10.0.0.2 1 a 0"} << QString();
    QTest::newRow("bad init") << QByteArray("10.0.0.1,1,a,maybe\n") << QStringList()
                              << QString("line 1: init");
    QTest::newRow("same target twice")
        << QByteArray("10.0.0.1,4660,a\n10.0.0.01,4660,b\n") << QStringList()
        << QString("line 2: target 10.0.0.1:4660 appears twice");
    QTest::newRow("same address, other port")
        << QByteArray("10.0.0.1,4660,a\n10.0.0.1,4661,b\n")
        << QStringList{"1 10.0.0.1 4660 a 0", "2 10.0.0.1 4661 b 0"} << QString();
    QTest::newRow("bad address") << QByteArray("10.0.0,4660,a\n") << QStringList()
                                 << QString("line 1: 10.0.0 cannot");
    QTest::newRow("broadcast") << QByteArray("255.255.255.255,4660,a\n") << QStringList()
                               << QString("cannot be a device");
    QTest::newRow("port 0") << QByteArray("10.0.0.1,0,a\n") << QStringList()
                            << QString("line 1: 0 is no UDP port");
    QTest::newRow("port too big") << QByteArray("10.0.0.1,65536,a\n") << QStringList()
                                  << QString("no UDP port");
    QTest::newRow("no file") << QByteArray("10.0.0.1,4660,\n") << QStringList()
                             << QString("no MPC file");
    QTest::newRow("too few fields")
        << QByteArray("10.0.0.1,4660\n") << QStringList() << QString("expected address,port,file");
    QTest::newRow("header only") << QByteArray("address,port,file\n") << QStringList()
                                 << QString("no rows");
    QTest::newRow("header after a row") << QByteArray("10.0.0.1,4660,a\naddress,port,file\n")
                                        << QStringList() << QString("line 2: address cannot");
}

void TestCliText::manifest()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, rows);
    QFETCH(QString, error);
    const Manifest parsed = parseManifest(text);
    QStringList got;
    for (const ManifestRow &row : parsed.rows)
        got << QStringLiteral("%1 %2 %3 %4 %5")
                   .arg(row.line)
                   .arg(row.address)
                   .arg(row.port)
                   .arg(row.file)
                   .arg(int(row.init));
    QCOMPARE(got, rows);
    if (error.isEmpty())
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    else
        QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
}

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

void TestCliText::journalMemory_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<bool>("written");
    const QByteArray ok = R"({"command":"write","exit_code":0,"skipped":false,"sha256":"ab"})";
    QTest::newRow("written") << QByteArray("\n" + ok + "\n") << true;
    QTest::newRow("other record")
        << QByteArray(R"({"command":"write","exit_code":0,"skipped":false,"sha256":"cd"})")
        << false;
    QTest::newRow("skipped")
        << QByteArray(R"({"command":"write","exit_code":0,"skipped":true,"sha256":"ab"})") << false;
    QTest::newRow("failed")
        << QByteArray(R"({"command":"write","exit_code":7,"skipped":false,"sha256":"ab"})")
        << false;
    QTest::newRow("a check")
        << QByteArray(R"({"command":"check","exit_code":0,"skipped":false,"sha256":"ab"})")
        << false;
    QTest::newRow("broken line first") << QByteArray("{\"comm\n" + ok) << true;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestCliText::journalMemory()
{
    QFETCH(QByteArray, journal);
    QFETCH(bool, written);
    QCOMPARE(journalShowsWritten(journal, "ab"), written);
}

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
