// The batch report: exact CSV text, and a save that replaces the file whole.

#include "batchreport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Production;

Q_DECLARE_METATYPE(BatchReportRow)

namespace
{

const QByteArray header("row,address,port,unit,file,product,sha256,result,exit_code,error\r\n");

BatchReportRow doneRow()
{
    BatchReportRow r;
    r.row = 1;
    r.address = QStringLiteral("10.0.0.1");
    r.port = 4660;
    r.unit = QStringLiteral("SN-1");
    r.file = QStringLiteral("a.mpcx");
    r.product = QStringLiteral("VX10XG");
    r.sha256 = QStringLiteral("ab12");
    r.result = QStringLiteral("done");
    r.exitCode = 0;
    return r;
}

} // namespace

class tst_BatchReport : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void saveReplacesTheFileWhole();
    void saveIntoMissingFolderFails();
};

void tst_BatchReport::text_data()
{
    QTest::addColumn<BatchReportRow>("row");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("done") << doneRow()
                          << QByteArray("1,10.0.0.1,4660,SN-1,a.mpcx,VX10XG,ab12,done,0,");

    BatchReportRow failed = doneRow();
    failed.row = 2;
    failed.unit.clear();
    failed.file = QStringLiteral("lot 7, \"spare\".mpcx");
    failed.result = QStringLiteral("unreachable");
    failed.exitCode = 4;
    failed.error = QStringLiteral("No answer.\r\nCheck the cable");
    QTest::newRow("comma, quotes and line break quoted")
        << failed
        << QByteArray("2,10.0.0.1,4660,,\"lot 7, \"\"spare\"\".mpcx\",VX10XG,ab12,unreachable,4,"
                      "\"No answer.\r\nCheck the cable\"");

    BatchReportRow notRun;
    notRun.row = 3;
    notRun.address = QStringLiteral("10.0.0.3");
    notRun.port = 4661;
    notRun.file = QStringLiteral(" padded.mpcx");
    QTest::newRow("never run, blanks kept by quoting")
        << notRun << QByteArray("3,10.0.0.3,4661,,\" padded.mpcx\",,,not-run,,");
}

void tst_BatchReport::text()
{
    QFETCH(BatchReportRow, row);
    QFETCH(QByteArray, line);
    QCOMPARE(batchReportText({row}), header + line + "\r\n");
}

void tst_BatchReport::saveReplacesTheFileWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x')); // longer than the new report
    }
    BatchReportRow second = doneRow();
    second.row = 2;
    QString error;
    QVERIFY(saveBatchReport(path, {doneRow(), second}, &error));
    QCOMPARE(error, QString());

    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), batchReportText({doneRow(), second}));
    // Nothing but the report is left in the folder (no temporary file).
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("report.csv")});
}

void tst_BatchReport::saveIntoMissingFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("no/such/report.csv"));
    QString error;
    QVERIFY(!saveBatchReport(path, {doneRow()}, &error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot write the report ") + path),
             qPrintable(error));
    QVERIFY(!QFile::exists(path));
}

QTEST_APPLESS_MAIN(tst_BatchReport)
#include "tst_batchreport.moc"
