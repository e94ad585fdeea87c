#include "dialog.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "kamosimulator.h"
#include "target.h"

#include <QtTest>

class tst_TargetAddress : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void portText_data();
    void portText();
    void zeroPaddedAddressReachesItsDevice();
};

void tst_TargetAddress::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // empty: the null address

    QTest::newRow("plain") << "192.168.10.10"
                           << "192.168.10.10";
    // The IP field's mask invites zero padding; it must stay decimal.
    QTest::newRow("zero padded") << "192.168.010.010"
                                 << "192.168.10.10";
    QTest::newRow("zero padded loopback") << "127.000.000.010"
                                          << "127.0.0.10";
    // 254, 223 and 240 lie just outside the refused broadcast and multicast ranges, so these rows
    // fix the edges of those ranges from the side that must still be accepted.
    QTest::newRow("highest group values") << "254.255.255.255"
                                          << "254.255.255.255";
    QTest::newRow("below multicast") << "223.255.255.255"
                                     << "223.255.255.255";
    QTest::newRow("above multicast") << "240.0.0.0"
                                     << "240.0.0.0";
    // Addresses that cannot be a device: this machine, broadcast, multicast.
    QTest::newRow("all zeros padded") << "000.000.000.000"
                                      << "";
    QTest::newRow("all zeros") << "0.0.0.0"
                               << "";
    QTest::newRow("broadcast") << "255.255.255.255"
                               << "";
    QTest::newRow("multicast first") << "224.0.0.0"
                                     << "";
    QTest::newRow("multicast last") << "239.255.255.255"
                                    << "";
    // A group above 255, a fourth digit (even a zero), or a missing group each give the null
    // address rather than a truncated or padded one.
    QTest::newRow("group above 255") << "256.1.1.1"
                                     << "";
    QTest::newRow("four digits") << "1.2.3.0004"
                                 << "";
    QTest::newRow("three groups") << "192.168.1"
                                  << "";
    QTest::newRow("empty masked field") << "..."
                                        << "";
    QTest::newRow("five groups") << "1.2.3.4.5"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("leading blank") << " 1.2.3.4"
                                   << "";
    QTest::newRow("trailing blank") << "1.2.3.4 "
                                    << "";
    QTest::newRow("letters") << "a.b.c.d"
                             << "";
    // A single 32-bit number, a hexadecimal group and a sign are all refused; only four plain
    // decimal groups are read.
    QTest::newRow("one number") << "3232235786"
                                << "";
    QTest::newRow("hexadecimal") << "0x7f.0.0.1"
                                 << "";
    QTest::newRow("sign") << "+1.2.3.4"
                          << "";
    // A digit character outside ASCII is refused, so the parser cannot count on Unicode digit
    // tests alone.
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("1.2.3.\xd9\xa4") << "";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "";
}

void tst_TargetAddress::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    const QHostAddress address = parseTargetAddress(text);
    // Null rows only need isNull; the address's text goes into the failure message, so a wrongly
    // accepted text shows what it parsed to.
    if (expected.isEmpty()) {
        QVERIFY2(address.isNull(), qPrintable(address.toString()));
    } else {
        // The protocol is checked before the text, so a row that parses to a non-IPv4 address
        // fails on that point and not on a string difference.
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
        QCOMPARE(address.toString(), expected);
    }
}

void tst_TargetAddress::portText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("ok");

    QTest::newRow("default") << "4660" << 4660 << true;
    QTest::newRow("leading zero stays decimal") << "04660" << 4660 << true;
    // 65537 converts with ok true: parsePortText does not limit the value to 16 bits, only to
    // decimal digits.
    QTest::newRow("above 16 bits") << "65537" << 65537 << true;
    QTest::newRow("empty") << "" << 0 << false;
    QTest::newRow("hexadecimal") << "0x10" << 0 << false;
}

void tst_TargetAddress::portText()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(bool, ok);

    // converted starts opposite to the expected flag, so the comparison proves parsePortText wrote
    // it instead of leaving it untouched.
    bool converted = !ok;
    QCOMPARE(parsePortText(text, &converted), expected);
    QCOMPARE(converted, ok);
}

// A device at 127.0.0.10 typed the way the mask invites: read as octal the
// text would be 127.0.0.8, where nothing answers.
void tst_TargetAddress::zeroPaddedAddressReachesItsDevice()
{
    KamoSimulator sim;
    // Port 0 lets the simulator take a free port, which is read back through sim.port() when the
    // dialog's UDP field is filled.
    QVERIFY(sim.start(QHostAddress(QStringLiteral("127.0.0.10")), 0));
    sim.setMemory(DeviceMap::TypeTagAddress, QByteArray("VRLG"));

    Dialog dialog;
    setLineEdit(dialog, "lineEditIP", QStringLiteral("127.000.000.010"));
    setLineEdit(dialog, "lineEditUDP", QString::number(sim.port()));

    ModalAnswerer answerer; // no box expected
    // commError starts true, so the check below proves probeDeviceType cleared it.
    bool commError = true;
    QVERIFY(dialog.probeDeviceType(true, commError));
    QVERIFY(!commError);
    QCOMPARE(answerer.unexpected(), 0);
    // The stored target must be the decimal reading of the padded text, and the one answered
    // transaction shows the request reached the simulator bound at that address.
    QCOMPARE(dialog.kamoClient().targetAddress, QHostAddress(QStringLiteral("127.0.0.10")));
    QCOMPARE(sim.transactions().size(), 1);
    QVERIFY(sim.transactions().first().answered);
}

QTEST_MAIN(tst_TargetAddress)
#include "tst_targetaddress.moc"
