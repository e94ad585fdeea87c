// The batch manifest: CSV quoting, header rows, and the error that names the
// first line that cannot be used.

#include "manifest.h"

#include <QtTest>

using namespace Production;

namespace
{

// line|address|port|file|init|unit
QStringList rowTexts(const Manifest &manifest)
{
    // Each row becomes one line|address|port|file|init|unit string, with init printed as "init"
    // when set and left empty otherwise, so a failed comparison shows whole rows side by side. The
    // multi-argument arg() fills %4 to %6 in one pass, so a file or unit holding text such as "%1"
    // is not substituted again.
    QStringList texts;
    for (const ManifestRow &row : manifest.rows)
        texts << QStringLiteral("%1|%2|%3|%4|%5|%6")
                     .arg(row.line)
                     .arg(row.address)
                     .arg(row.port)
                     .arg(row.file, row.init ? QStringLiteral("init") : QString(), row.unit);
    return texts;
}

// text with every "{NUL}" a NUL byte (a C string literal ends at one).
QByteArray withNul(const char *text)
{
    // QByteArray(text) stops at the first NUL, so the marker is swapped afterwards for a one-byte
    // array holding NUL; the result keeps that byte and its size counts it.
    return QByteArray(text).replace("{NUL}", QByteArray(1, '\0'));
}

} // namespace

// Data-driven parser checks, plus one check of how file paths are resolved against the base
// folder.
class tst_Manifest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void resolvesFilesAgainstTheManifestFolder();
};

void tst_Manifest::parse_data()
{
    // Each case gives the raw bytes and the fileRequired option, then either the expected rows in
    // rowTexts form or the expected error text.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("fileRequired");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("error");

    // Failing cases expect no rows at all: one bad line rejects the whole manifest, not just that
    // row.
    const QStringList none;
    // A null QString, which is what a successful parse must leave in manifest.error.
    const QString ok;

    QTest::newRow("no header, init column optional")
        << QByteArray("127.0.0.1,4660,a.mpcx\n127.0.0.1,4661,b.mpcx,init\n"
                      "127.0.0.2,4660,c.mpcx,YES\n127.0.0.3,4660,d.mpcx,no\n")
        << true
        << QStringList{"1|127.0.0.1|4660|a.mpcx||", "2|127.0.0.1|4661|b.mpcx|init|",
                       "3|127.0.0.2|4660|c.mpcx|init|", "4|127.0.0.3|4660|d.mpcx||"}
        << ok;
    QTest::newRow("header in another order, CRLF")
        << QByteArray("unit,file,init,port,address\r\nSN-1,a.mpcx,true,4660,10.0.0.1\r\n"
                      "SN-2,b.mpcx,,4660,10.0.0.2\r\n")
        << true << QStringList{"2|10.0.0.1|4660|a.mpcx|init|SN-1", "3|10.0.0.2|4660|b.mpcx||SN-2"}
        << ok;
    // The UTF-8 byte order mark in front of the header must be dropped before the header names are
    // matched.
    QTest::newRow("header names in any case, byte order mark")
        << QByteArray("\xEF\xBB\xBF"
                      "Address,PORT,File\n10.0.0.1,4660,a.mpcx\n")
        << true << QStringList{"2|10.0.0.1|4660|a.mpcx||"} << ok;
    QTest::newRow("quoted comma and doubled quotes")
        << QByteArray("address,port,file\n10.0.0.1,4660,\"lot 7, \"\"spare\"\"/a.mpcx\"\n") << true
        << QStringList{"2|10.0.0.1|4660|lot 7, \"spare\"/a.mpcx||"} << ok;
    QTest::newRow("quoted line break: rows keep their starting line")
        << QByteArray("10.0.0.1,4660,\"two\r\nlines.mpcx\"\n10.0.0.2,4660,b.mpcx\n") << true
        << QStringList{"1|10.0.0.1|4660|two\r\nlines.mpcx||", "3|10.0.0.2|4660|b.mpcx||"} << ok;
    QTest::newRow("blank and comment lines skipped, unquoted values trimmed, quoted kept")
        << QByteArray(
               "# line A\r\n\r\n   \n  # indented comment\n 10.0.0.1 , 4660 ,\" a.mpcx \" \n")
        << true << QStringList{"5|10.0.0.1|4660| a.mpcx ||"} << ok;
    QTest::newRow("same address on two ports")
        << QByteArray("10.0.0.1,4660,a\n10.0.0.1,4661,b") << true
        << QStringList{"1|10.0.0.1|4660|a||", "2|10.0.0.1|4661|b||"} << ok;
    // Blanks between a closing quote and the line end are allowed, as row 3 shows.
    QTest::newRow("quoted last value before CRLF: neither quote nor CR kept")
        << QByteArray("address,port,file\r\n10.0.0.1,4660,\"a b.mpcx\"\r\n"
                      "10.0.0.2,4660,\"c.mpcx\"  \r\n")
        << true << QStringList{"2|10.0.0.1|4660|a b.mpcx||", "3|10.0.0.2|4660|c.mpcx||"} << ok;
    QTest::newRow("a '#' inside a quoted value is no comment")
        << QByteArray("10.0.0.1,4660,\"a\n#b\"\n") << true << QStringList{"1|10.0.0.1|4660|a\n#b||"}
        << ok;

    // Files supplied by a record store.
    QTest::newRow("no file column, store supplies records")
        << QByteArray("address,port,unit\n10.0.0.1,4660,U1\n") << false
        << QStringList{"2|10.0.0.1|4660|||U1"} << ok;
    QTest::newRow("no file column, file required")
        << QByteArray("address,port,unit\n10.0.0.1,4660,U1\n") << true << none
        << "manifest line 1: no file column";
    // A trailing empty value and an absent third value both leave the file empty when no file is
    // required.
    QTest::newRow("empty file, store supplies records")
        << QByteArray("10.0.0.1,4660,\n10.0.0.2,4660\n") << false
        << QStringList{"1|10.0.0.1|4660|||", "2|10.0.0.2|4660|||"} << ok;
    QTest::newRow("empty file, file required") << QByteArray("10.0.0.1,4660,a\n10.0.0.2,4660,\n")
                                               << true << none << "manifest line 2: no MPC file";
    // The expected shape in the message follows fileRequired: file is mandatory here and optional
    // in the next case.
    QTest::newRow("two values, file required")
        << QByteArray("10.0.0.1,4660\n") << true << none
        << "manifest line 1: expected address,port,file[,init]";
    QTest::newRow("five values without header")
        << QByteArray("10.0.0.1,4660,a,init,x\n") << false << none
        << "manifest line 1: expected address,port[,file[,init]]";

    // Header problems.
    QTest::newRow("unknown column")
        << QByteArray("address,port,file,serial\n10.0.0.1,4660,a,1\n") << true << none
        << "manifest line 1: unknown column \"serial\" (the columns are address, port, file, "
           "init, unit)";
    QTest::newRow("column twice") << QByteArray("# header\naddress,port,file,Port\n") << true
                                  << none << "manifest line 2: column port appears twice";
    QTest::newRow("no port column") << QByteArray("address,file\n10.0.0.1,a\n") << true << none
                                    << "manifest line 1: no port column";
    // The header sets four columns, so a row with three is refused rather than padded.
    QTest::newRow("row with fewer values than the header")
        << QByteArray("address,port,file,init\n10.0.0.1,4660,a\n") << true << none
        << "manifest line 2: expected 4 values (address,port,file,init), found 3";

    // Values.
    QTest::newRow("target twice, however the address is written")
        << QByteArray("10.0.0.1,4660,a\n10.000.0.01,4660,b\n") << true << none
        << "manifest line 2: target 10.0.0.1:4660 appears twice (also on line 1)";
    QTest::newRow("target twice after a quoted line break")
        << QByteArray("10.0.0.1,4660,\"a\nb\"\n10.0.0.1,4660,c\n") << true << none
        << "manifest line 3: target 10.0.0.1:4660 appears twice (also on line 1)";
    QTest::newRow("unit twice") << QByteArray(
                                       "address,port,unit\n10.0.0.1,4660,U1\n10.0.0.2,4660,U1\n")
                                << false << none
                                << "manifest line 3: unit U1 appears twice (also on line 2)";
    // "%1" in a unit must appear literally in the message and not be replaced.
    QTest::newRow("unit twice, its serial holding %1")
        << QByteArray("address,port,unit\n10.0.0.1,4660,U%1\n10.0.0.2,4660,U%1\n") << false << none
        << "manifest line 3: unit U%1 appears twice (also on line 2)";
    // Valid ports run from 1 to 65535, written as plain digits with no sign, as the next three
    // cases show.
    QTest::newRow("port 0") << QByteArray("10.0.0.1,0,a\n") << true << none
                            << "manifest line 1: 0 is no UDP port";
    QTest::newRow("port 65536") << QByteArray("10.0.0.1,65536,a\n") << true << none
                                << "manifest line 1: 65536 is no UDP port";
    QTest::newRow("port with sign") << QByteArray("10.0.0.1,+4660,a\n") << true << none
                                    << "manifest line 1: +4660 is no UDP port";
    QTest::newRow("port empty") << QByteArray("10.0.0.1,,a\n") << true << none
                                << "manifest line 1: no UDP port";
    // Shortened dotted forms and names such as localhost are refused, and so are multicast and
    // broadcast addresses.
    QTest::newRow("short address") << QByteArray("192.168.1,4660,a\n") << true << none
                                   << "manifest line 1: 192.168.1 cannot be a device address";
    QTest::newRow("multicast address") << QByteArray("224.0.0.1,4660,a\n") << true << none
                                       << "manifest line 1: 224.0.0.1 cannot be a device address";
    QTest::newRow("broadcast address")
        << QByteArray("255.255.255.255,4660,a\n") << true << none
        << "manifest line 1: 255.255.255.255 cannot be a device address";
    // A header is recognised only before the first data row; later it is an ordinary row whose
    // address fails.
    QTest::newRow("header after a row")
        << QByteArray("10.0.0.1,4660,a\naddress,port,file\n") << true << none
        << "manifest line 2: address cannot be a device address";
    QTest::newRow("host name in a row") << QByteArray("localhost,4660,a\n") << true << none
                                        << "manifest line 1: localhost cannot be a device address";
    QTest::newRow("address empty") << QByteArray("address,port,file\n,4660,a\n") << true << none
                                   << "manifest line 2: no device address";
    QTest::newRow("init value unknown")
        << QByteArray("10.0.0.1,4660,a,maybe\n") << true << none
        << "manifest line 1: init must be init, yes, 1, true, no, 0, false or empty";

    // A NUL byte, named with its line and column.
    QTest::newRow("NUL in the file column")
        << withNul("# rows\n10.0.0.1,4660,a.mpcx\n\n10.0.0.2,4660,b{NUL}.mpcx\n") << true << none
        << "manifest line 4: a NUL character in the file column";
    QTest::newRow("NUL in a quoted file after CRLF lines")
        << withNul("10.0.0.1,4660,a\r\n10.0.0.2,4660,\"b{NUL}\"\r\n") << true << none
        << "manifest line 2: a NUL character in the file column";
    QTest::newRow("NUL in the address") << withNul("10.0.0.1{NUL},4660,a\n") << true << none
                                        << "manifest line 1: a NUL character in the address column";
    QTest::newRow("NUL in the unit column of a manifest with a header")
        << withNul("unit,address,port\nSN{NUL}1,10.0.0.1,4660\n") << false << none
        << "manifest line 2: a NUL character in the unit column";
    // A value beyond the known columns is named by its position, counted from 1.
    QTest::newRow("NUL in a value past the columns")
        << withNul("10.0.0.1,4660,a,init,{NUL}\n") << true << none
        << "manifest line 1: a NUL character in value 5";
    QTest::newRow("NUL in the header")
        << withNul("address,port,file{NUL}\n10.0.0.1,4660,a\n") << true << none
        << "manifest line 1: a NUL character in the header";

    // Malformed CSV.
    QTest::newRow("quote never closed")
        << QByteArray("10.0.0.1,4660,a\n10.0.0.2,4660,\"b\n\n") << true << none
        << "manifest line 2: a quoted value is not closed";
    QTest::newRow("text after a closing quote")
        << QByteArray("10.0.0.1,4660,\"a\"b\n") << true << none
        << "manifest line 1: text after the closing quote of a value";
    QTest::newRow("quote inside an unquoted value")
        << QByteArray("10.0.0.1,4660,a\"b\"\n") << true << none
        << "manifest line 1: a quote inside an unquoted value";
    // With no data rows, the error carries no line number; the next case shows the same for a
    // header alone.
    QTest::newRow("only comments")
        << QByteArray("# nothing\n\n") << true << none << "the manifest has no rows";
    QTest::newRow("only a header")
        << QByteArray("address,port,file\r\n") << true << none << "the manifest has no rows";
}

// The error is compared first, so a wrongly rejected manifest fails with its message instead of an
// empty row list.
void tst_Manifest::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, fileRequired);
    QFETCH(QStringList, rows);
    QFETCH(QString, error);

    ManifestOptions options;
    options.fileRequired = fileRequired;
    const Manifest manifest = parseManifest(input, options);
    QCOMPARE(manifest.error, error);
    QCOMPARE(rowTexts(manifest), rows);
}

// A relative file is joined to baseDir, an absolute one is kept as it is, and an empty file gives
// an empty path; fileRequired is false so that the third row is accepted.
void tst_Manifest::resolvesFilesAgainstTheManifestFolder()
{
    ManifestOptions options;
    options.fileRequired = false;
    // The space in the folder name checks that it passes through into the path unchanged.
    options.baseDir = QStringLiteral("/srv/line 3");
    const Manifest manifest = parseManifest(
        "10.0.0.1,4660,records/a.mpcx\n10.0.0.2,4660,/abs/b.mpcx\n10.0.0.3,4660,\n", options);
    QCOMPARE(manifest.error, QString());
    QCOMPARE(manifest.rows.size(), 3);
    QCOMPARE(manifest.rows.at(0).path, QStringLiteral("/srv/line 3/records/a.mpcx"));
    QCOMPARE(manifest.rows.at(1).path, QStringLiteral("/abs/b.mpcx"));
    QCOMPARE(manifest.rows.at(2).path, QString());
}

// The parser needs no application object, so the test runs without one.
QTEST_APPLESS_MAIN(tst_Manifest)
#include "tst_manifest.moc"
