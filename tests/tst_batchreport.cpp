// The CSV files this program writes (the batch report, pool report): exact
// bytes, formulas defused and control characters escaped; and the report's
// save: a new file, or with overwrite one replaced whole.

#include "batchreport.h"
#include "csv.h"
#include "eventreports.h"
#include "recordstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace Production;

// Registering BatchReportRow lets a whole row travel through a data-table column, so text_data can
// hand text a finished row and QFETCH can copy it back out.
Q_DECLARE_METATYPE(BatchReportRow)

namespace
{

// The first line batchReportText writes, with ten columns and a CRLF ending; text() puts it before
// each expected data line, so a change to the column order means changing this line and every
// expected line in text_data.
const QByteArray header("row,address,port,unit,file,product,sha256,result,exit_code,error\r\n");

// A fully filled row for a successful run, built only from characters csvCell leaves as they are,
// so its line is just the values joined by commas; the other rows copy it and change single
// fields, and its error stays empty, which ends the line in a comma.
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

// Each _data slot feeds the slot declared after it, one run per newRow; QTEST_APPLESS_MAIN starts
// no QApplication, so these tests touch only strings and files.
class tst_BatchReport : public QObject
{
    Q_OBJECT

private slots:
    // Text and the exact cell csvCell must make of it: a leading =, +, -, @, tab or CR gets an
    // apostrophe put in front, control characters other than CR and LF become a backslash, x and
    // two hex digits, and a cell is wrapped in double quotes, with inner quotes doubled, when it
    // holds a comma, a quote, a line break or a blank at either end.
    void cell_data();
    void cell();
    void text_data();
    void text();
    void poolReportCells();
    void saveReplacesTheFileWhole();
    void saveWithoutOverwriteLeavesAnExistingFile_data();
    void saveWithoutOverwriteLeavesAnExistingFile();
    void overwriteReplacesALinkNotItsTarget();
    void saveIntoMissingFolderFails();
};

void tst_BatchReport::cell_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("cell");

    QTest::newRow("plain") << "VX10XG"
                           << "VX10XG";
    QTest::newRow("empty") << ""
                           << "";
    // The apostrophe goes on first; the inner quotes then force quoting, so the apostrophe sits
    // inside the outer quotes and each inner quote is doubled.
    QTest::newRow("formula") << "=HYPERLINK(\"http://x\")"
                             << "\"'=HYPERLINK(\"\"http://x\"\")\"";
    QTest::newRow("plus") << "+1+2"
                          << "'+1+2";
    QTest::newRow("minus") << "-2+3"
                           << "'-2+3";
    QTest::newRow("at") << "@SUM(A1)"
                        << "'@SUM(A1)";
    // Quoting is decided after the apostrophe is added, so a spreadsheet still reads the field as
    // text beginning with the apostrophe.
    QTest::newRow("formula with a comma is quoted after the quote mark") << "=A1,B1"
                                                                         << "\"'=A1,B1\"";
    // The tab both triggers the apostrophe and is escaped; the escaped result holds nothing that
    // needs quotes.
    QTest::newRow("leading tab: quote mark, tab escaped") << "\t=1"
                                                          << "'\\x09=1";
    // Unlike a tab, a CR is kept raw, the same as in line breaks, and that raw CR is what forces
    // the quotes.
    QTest::newRow("leading CR: quote mark, CR kept and quoted") << "\r=1"
                                                                << "\"'\r=1\"";
    // Only the first character is checked for a formula start.
    QTest::newRow("equals sign inside is harmless") << "a=b"
                                                    << "a=b";
    // Only the ESC character is escaped; the text after it stays literal.
    QTest::newRow("escape sequence") << "red\x1b[31m"
                                     << "red\\x1b[31m";
    // The byte count 8 keeps the NUL inside the string, where fromUtf8 would otherwise stop; NUL,
    // DEL and the two-byte C1 character each come out as one four-character escape.
    QTest::newRow("NUL, DEL and C1") << QString::fromUtf8("a\0b\x7f"
                                                          "c\xc2\x9b"
                                                          "d",
                                                          8)
                                     << "a\\x00b\\x7fc\\x9bd";
    QTest::newRow("line breaks kept inside quotes") << "one\r\ntwo"
                                                    << "\"one\r\ntwo\"";
    // Blanks at the ends are kept by quoting, so a reader that trims unquoted fields still gets
    // them back.
    QTest::newRow("blanks at the ends quoted") << " a "
                                               << "\" a \"";
    QTest::newRow("quotes doubled") << "say \"hi\""
                                    << "\"say \"\"hi\"\"\"";
    // Letters outside ASCII are neither escaped nor quoted.
    QTest::newRow("non-ASCII text kept")
        << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f");
}

void tst_BatchReport::cell()
{
    QFETCH(QString, text);
    QFETCH(QString, cell);
    QCOMPARE(csvCell(text), cell);
}

// Each row is paired with its data line without the line end; text adds the header and the CRLF.
void tst_BatchReport::text_data()
{
    QTest::addColumn<BatchReportRow>("row");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("done") << doneRow()
                          << QByteArray("1,10.0.0.1,4660,SN-1,a.mpcx,VX10XG,ab12,done,0,");

    // The cleared unit gives an empty cell; the file's comma and quotes, and the error's CRLF,
    // make those two cells quoted, with the quotes doubled.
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

    // Default-constructed apart from four fields: the expected line shows an unset result written
    // as not-run and the unset exit code as an empty cell, where doneRow's 0 is printed.
    BatchReportRow notRun;
    notRun.row = 3;
    notRun.address = QStringLiteral("10.0.0.3");
    notRun.port = 4661;
    notRun.file = QStringLiteral(" padded.mpcx");
    QTest::newRow("never run, blanks kept by quoting")
        << notRun << QByteArray("3,10.0.0.3,4661,,\" padded.mpcx\",,,not-run,,");

    // The unit, file and error cells each start with a formula character and get the apostrophe;
    // the apostrophes and pipe further into the unit need neither escaping nor quotes, and the
    // error's ESC and BEL are escaped, while the numeric row, port and exit code cells stay bare.
    BatchReportRow hostile = doneRow();
    hostile.row = 4;
    hostile.unit = QStringLiteral("=cmd|'/c calc'!A1");
    hostile.file = QStringLiteral("-x.mpcx");
    hostile.result = QStringLiteral("refused");
    hostile.exitCode = 6;
    hostile.error = QStringLiteral("@\x1b]0;title\x07");
    QTest::newRow("formulas defused, escapes shown, numbers stay numbers")
        << hostile
        << QByteArray("4,10.0.0.1,4660,'=cmd|'/c calc'!A1,'-x.mpcx,VX10XG,ab12,refused,6,"
                      "'@\\x1b]0;title\\x07");
}

// A one-row list must give the header, the line and a closing CRLF, so the last line ends in CRLF
// like the others.
void tst_BatchReport::text()
{
    QFETCH(BatchReportRow, row);
    QFETCH(QByteArray, line);
    QCOMPARE(batchReportText({row}), header + line + "\r\n");
}

void tst_BatchReport::poolReportCells()
{
    // Reports show local time with its offset: pinned to UTC here.
    qputenv("TZ", "UTC");
    // tzset makes the C library read TZ again after qputenv; without it the process could keep its
    // earlier zone and shift the time cell.
    tzset();
    ReportRow row;
    // With TZ set to UTC, local time equals this instant, and the cell shows it as date and time
    // to the second under a header that names the zone.
    row.time = QDateTime(QDate(2026, 12, 1), QTime(8, 30), Qt::UTC);
    row.station = QStringLiteral("+line 2");
    row.unit = QStringLiteral("=1+1");
    row.address = QStringLiteral("10.0.0.1");
    row.port = 4660;
    row.product = QStringLiteral("VX\x1b[2J");
    row.sha256 = QStringLiteral("ab12");
    row.result = QStringLiteral("installed");
    // The copy changes the cases: a comma gets quotes, a negative-looking number still gets the
    // apostrophe because only the first character is checked, and port -1 comes out as an empty
    // cell; operator and db_user are never set and stay empty in both lines.
    ReportRow noPort = row;
    noPort.station = QStringLiteral("a, b");
    noPort.unit = QStringLiteral("-7");
    noPort.port = -1;
    noPort.product = QStringLiteral("VX10XG");
    QCOMPARE(reportCsv({row, noPort}),
             QStringLiteral("time (UTC),station,unit,address,port,product,sha256,result,"
                            "operator,db_user\r\n"
                            "2026-12-01 08:30:00,'+line 2,'=1+1,10.0.0.1,4660,VX\\x1b[2J,"
                            "ab12,installed,,\r\n"
                            "2026-12-01 08:30:00,\"a, b\",'-7,10.0.0.1,,VX10XG,ab12,"
                            "installed,,\r\n"));
}

// The existing file is longer than the report, so any tail of it left after the save would make
// the byte comparison fail.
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
    // With overwrite true the save must succeed and leave the error string empty.
    QVERIFY(saveBatchReport(path, {doneRow(), second}, true, &error));
    QCOMPARE(error, QString());

    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Listing hidden files too catches a leftover temporary file whose name starts with a dot.
    QCOMPARE(saved.readAll(), batchReportText({doneRow(), second}));
    // Nothing but the report is left in the folder (no temporary file).
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("report.csv")});
}

// Three starting states for the name: nothing, a regular file, and a symbolic link to a file that
// does not exist; only the first may be saved over when overwrite is off.
void tst_BatchReport::saveWithoutOverwriteLeavesAnExistingFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("none: a new report") << "";
    QTest::newRow("a file") << "file";
    QTest::newRow("a dangling link") << "dangling";
}

void tst_BatchReport::saveWithoutOverwriteLeavesAnExistingFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    const QString target = dir.filePath(QStringLiteral("elsewhere.csv"));
    if (kind == QLatin1String("file")) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    } else if (kind == QLatin1String("dangling")) {
        // The link points at a name never created, so a check that follows links sees no file,
        // although the name is taken.
        QVERIFY(QFile::link(target, path));
    }
    QString error;
    // The list checked after this includes QDir::System, which lists broken links, so the dangling
    // link still counts as the one entry.
    const bool saved = saveBatchReport(path, {doneRow()}, false, &error);
    QCOMPARE(saved, kind.isEmpty());
    // No temporary file is left whatever happened.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("report.csv")});
    if (saved) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), batchReportText({doneRow()}));
        // A new report must be readable by other users, not only its owner.
        QCOMPARE(file.permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
        return;
    }
    QCOMPARE(error, path + QStringLiteral(" exists already; it is never overwritten"));
    // The link's target was never created, so the save did not open the path through the link.
    QVERIFY(!QFile::exists(target)); // the link was not followed
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("old"));
    }
}

// Path is a link to another file; with overwrite the link itself must become a regular file
// holding the report, while the target keeps its bytes.
void tst_BatchReport::overwriteReplacesALinkNotItsTarget()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    const QString target = dir.filePath(QStringLiteral("store.sqlite"));
    {
        QFile store(target);
        QVERIFY(store.open(QIODevice::WriteOnly));
        store.write("SQLite format 3");
    }
    QVERIFY(QFile::link(target, path));
    QString error;
    QVERIFY(saveBatchReport(path, {doneRow()}, true, &error));
    QVERIFY(!QFileInfo(path).isSymLink());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), batchReportText({doneRow()}));
    QFile store(target);
    QVERIFY(store.open(QIODevice::ReadOnly));
    QCOMPARE(store.readAll(), QByteArray("SQLite format 3"));
}

// Both overwrite modes must fail without creating the file; the message must begin with the fixed
// text and the full path, and QVERIFY2 prints the actual message when it does not.
void tst_BatchReport::saveIntoMissingFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("no/such/report.csv"));
    for (const bool overwrite : {false, true}) {
        QString error;
        QVERIFY(!saveBatchReport(path, {doneRow()}, overwrite, &error));
        QVERIFY2(error.startsWith(QStringLiteral("cannot create a file beside ") + path),
                 qPrintable(error));
        QVERIFY(!QFile::exists(path));
    }
}

QTEST_APPLESS_MAIN(tst_BatchReport)
#include "tst_batchreport.moc"
