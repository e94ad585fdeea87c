// Text from units, operators and records as a terminal or a window may show
// it: exact strings in and out.

#include "safetext.h"

#include <QtTest>

class tst_SafeText : public QObject
{
    Q_OBJECT

private slots:
    void safeText_data();
    void safeText();
    void safeLines_data();
    void safeLines();
};

// Control characters and the bidirectional format characters become visible escapes; everything
// else must come out unchanged.
void tst_SafeText::safeText_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain") << "SN-4711 VX10XG"
                           << "SN-4711 VX10XG";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letters of any script")
        << QString::fromUtf8("Müller 田中 Ωμέγα") << QString::fromUtf8("Müller 田中 Ωμέγα");
    // A backslash is not escaped itself, so text that already reads "\x1b" passes through
    // untouched.
    QTest::newRow("backslash as it is") << "C:\\lot\\x1b"
                                        << "C:\\lot\\x1b";
    // ESC and BEL each become \x plus two lowercase hex digits, while the printable characters of
    // the sequence stay.
    QTest::newRow("escape sequence") << "SN\x1b[2J\x1b]0;owned\x07"
                                     << "SN\\x1b[2J\\x1b]0;owned\\x07";
    // Newline, carriage return and tab get their letter escapes instead of the \x form.
    QTest::newRow("new line, return, tab") << "a\nb\rc\td"
                                           << "a\\nb\\rc\\td";
    // The length of 5 keeps the embedded NUL in the string; fromLatin1 would otherwise stop at it.
    QTest::newRow("NUL, DEL, last C0")
        << QString::fromLatin1("a\0b\x7f\x1f", 5) << "a\\x00b\\x7f\\x1f";
    // C1 controls from 0x80 to 0x9f are written as \x with two hex digits, like C0.
    QTest::newRow("C1 controls") << QString(QChar(0x9b)) + "31m" + QChar(0x85) + QChar(0x80)
                                 << "\\x9b31m\\x85\\x80";
    QTest::newRow("right-to-left override") << QString("rec-") + QChar(0x202e) + "gpj.mpcx"
                                            << "rec-\\u202egpj.mpcx";
    QTest::newRow("embeddings and overrides")
        << QString() + QChar(0x202a) + QChar(0x202b) + QChar(0x202c) + QChar(0x202d)
        << "\\u202a\\u202b\\u202c\\u202d";
    QTest::newRow("isolates") << QString() + QChar(0x2066) + "x" + QChar(0x2067) + QChar(0x2068) +
                                     QChar(0x2069)
                              << "\\u2066x\\u2067\\u2068\\u2069";
    QTest::newRow("marks and separators")
        << QString() + QChar(0x200e) + QChar(0x200f) + QChar(0x061c) + QChar(0x2028) + QChar(0x2029)
        << "\\u200e\\u200f\\u061c\\u2028\\u2029";
    // Each character here sits next to an escaped range and must stay as it is. 0x200d lies below
    // 0x200e, 0x202f above 0x202e, 0x2065 below 0x2066 and 0x206a above 0x2069, and 0xa0 lies just
    // past the C1 controls.
    QTest::newRow("neighbours left alone")
        << QString() + QChar(0xa0) + QChar(0x200d) + QChar(0x2065) + QChar(0x202f) + QChar(0x206a)
        << QString() + QChar(0xa0) + QChar(0x200d) + QChar(0x2065) + QChar(0x202f) + QChar(0x206a);
}

void tst_SafeText::safeText()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    // The :: reaches the free function; inside this slot, the unqualified name would mean the slot
    // itself.
    QCOMPARE(::safeText(in), out);
}

// safeLines keeps each \n as a real line break but escapes every other control. So "\r\n" becomes
// the four characters \r followed by a real newline.
void tst_SafeText::safeLines_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("lines kept") << "one\ntwo\n"
                                << "one\ntwo\n";
    QTest::newRow("controls within lines") << "unit SN\x1b[1A\r\nfailed\n"
                                           << "unit SN\\x1b[1A\\r\nfailed\n";
    QTest::newRow("override within a line") << QString("a") + QChar(0x202e) + "b\nc"
                                            << "a\\u202eb\nc";
}

void tst_SafeText::safeLines()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(::safeLines(in), out);
}

QTEST_APPLESS_MAIN(tst_SafeText)
#include "tst_safetext.moc"
