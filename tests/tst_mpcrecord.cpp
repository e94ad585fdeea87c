// Loading MPC record files, the product name decision table and the sample
// records the simulator tools write.

#include "mpcrecord.h"
#include "samplerecord.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace
{

const QByteArray Unknown("Unkonwn Prodcut");

// Encodes decoded text the way a record stores it: each non-zero byte plus constant.
QByteArray encode(const QByteArray &decoded, int size, unsigned char constant)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < decoded.size() && i < size; ++i) {
        const auto c = static_cast<unsigned char>(decoded.at(i));
        out[i] = c == 0 ? '\0' : static_cast<char>(static_cast<unsigned char>(c + constant));
    }
    return out;
}

// A 22-byte record from the decoded XG text of bytes 0 to 5, the raw shared
// byte 6 and the decoded 100/1000M text of bytes 7 to 12; bytes 13 to 21 are
// filler that must not matter.
QByteArray record(const QByteArray &xText, unsigned char byte6, const QByteArray &gText)
{
    return encode(xText, 6, 0x25) + char(byte6) + encode(gText, 6, 0x1D) +
           QByteArray::fromHex("fe00a5ff1325003c80");
}

// Byte 6 as it has to be stored to decode to c in the XG field / in the 100/1000M field.
unsigned char asX(char c)
{
    return static_cast<unsigned char>(c + 0x25);
}
unsigned char asG(char c)
{
    return static_cast<unsigned char>(c + 0x1D);
}

QString writeBytes(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

#ifdef Q_OS_UNIX
// Drops the effective user id to nobody for a scope, so that file permissions
// apply even when the tests run as root.
class EffectiveUser
{
public:
    EffectiveUser()
    {
        if (geteuid() == 0)
            dropped = seteuid(65534) == 0;
    }
    ~EffectiveUser()
    {
        if (dropped && seteuid(0) != 0)
            qFatal("cannot restore the effective user id");
    }
    bool permissionsApply() const { return geteuid() != 0; }

private:
    bool dropped = false;
};
#endif

} // namespace

class tst_MpcRecord : public QObject
{
    Q_OBJECT

private slots:
    void loadRejectsWrongSize_data();
    void loadRejectsWrongSize();
    void loadReportsUnopenableFile_data();
    void loadReportsUnopenableFile();
    void loadKeepsBytesAndPath();
    void characterTest_data();
    void characterTest();
    void productNameAndKind_data();
    void productNameAndKind();
    void nothingLoadedIsUnknown();
    void kindIsDecidedLazilyAndStays();
    void sampleRecordsRoundTrip_data();
    void sampleRecordsRoundTrip();
    void sampleRecordRefusesNames_data();
    void sampleRecordRefusesNames();

private:
    QTemporaryDir dir;
};

void tst_MpcRecord::loadRejectsWrongSize_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("size"); // -1: no file at all
    QTest::addColumn<int>("expectedSize");

    QTest::newRow("missing") << "missing.mpcx" << -1 << 0;
    QTest::newRow("empty") << "empty.mpcx" << 0 << 0;
    QTest::newRow("one short") << "short.mpcx" << 21 << 21;
    QTest::newRow("one long") << "long.mpc" << 23 << 23;
    // The path is copied into the text as it stands, even where it looks like a placeholder.
    QTest::newRow("percent in path") << "a%1%0b.mpcx" << 23 << 23;
}

void tst_MpcRecord::loadRejectsWrongSize()
{
    QFETCH(QString, fileName);
    QFETCH(int, size);
    QFETCH(int, expectedSize);

    QString path = dir.filePath(fileName);
    if (size >= 0)
        QVERIFY(!writeBytes(dir, fileName, QByteArray(size, '\x41')).isEmpty());

    MpcRecord mpc;
    QVERIFY(!mpc.load(path));
    QCOMPARE(mpc.errorText, QString("Selected MPC File(%1) seems Invalid. size is %2")
                                .arg(path, QString::number(expectedSize)));
    QCOMPARE(mpc.path, QString(""));
    QCOMPARE(QByteArray(mpc.productName()), Unknown);
    QCOMPARE(mpc.interfaceKind(), 0);
}

void tst_MpcRecord::loadReportsUnopenableFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("expectedPattern");

    QTest::newRow("22 bytes: open fails") << 22 << "Can't Open Selected MPC File(%1).";
    // The size is checked first: a 23-byte file is never opened.
    QTest::newRow("23 bytes: size first")
        << 23 << "Selected MPC File(%1) seems Invalid. size is 23";
}

void tst_MpcRecord::loadReportsUnopenableFile()
{
#ifndef Q_OS_UNIX
    QSKIP("needs POSIX permissions");
#else
    QFETCH(int, size);
    QFETCH(QString, expectedPattern);

    // The unreadable file must still be visible to the lowered user.
    QTemporaryDir shared;
    const QFileDevice::Permissions readable =
        QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const QFileDevice::Permissions traversable =
        QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(shared.path(), readable | traversable | QFileDevice::WriteOwner));
    const QString good = writeBytes(shared, "good.mpcx", record("VX10XG", 0, ""));
    const QString locked = writeBytes(shared, "locked.mpcx", QByteArray(size, '\0'));
    QVERIFY(!good.isEmpty() && !locked.isEmpty());
    QVERIFY(QFile::setPermissions(good, readable));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));

    MpcRecord mpc;
    bool loaded;
    bool lockedLoaded;
    {
        EffectiveUser nobody;
        if (!nobody.permissionsApply())
            QSKIP("running as root without the right to lower the effective user id");
        loaded = mpc.load(good);
        lockedLoaded = mpc.load(locked);
    }
    QVERIFY(loaded);
    QVERIFY(!lockedLoaded);
    QCOMPARE(mpc.errorText, expectedPattern.arg(locked));
    // The open failure forgets the earlier file; the size failure leaves the path alone.
    QCOMPARE(mpc.path, size == 22 ? QString("") : good);
#endif
}

void tst_MpcRecord::loadKeepsBytesAndPath()
{
    const QByteArray bytes = record("VX10XG", 0, "");
    const QString path = writeBytes(dir, "ok.mpcx", bytes);
    QVERIFY(!path.isEmpty());

    MpcRecord mpc;
    QVERIFY(mpc.load(path));
    QCOMPARE(mpc.path, path);
    QCOMPARE(QByteArray(mpc.bytes(), MpcRecord::Size), bytes);
    QVERIFY(mpc.errorText.isNull());

    // A failed load reports its reason; a later successful one leaves the text alone.
    MpcRecord again;
    QVERIFY(!again.load(dir.filePath("none.mpcx")));
    const QString reason = again.errorText;
    QVERIFY(again.load(path));
    QCOMPARE(again.errorText, reason);
    QCOMPARE(again.path, path);
}

void tst_MpcRecord::characterTest_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<bool>("passes");

    const struct {
        int byte;
        bool passes;
    } rows[] = {{'0', true},   {'9', true},   {'A', true},   {'Z', true},   {'a', true},
                {'z', true},   {' ', true},   {'-', true},   {0, true},     {'/', false},
                {':', false},  {'@', false},  {'[', false},  {'`', false},  {'{', false},
                {'_', false},  {'.', false},  {'\t', false}, {0x7F, false}, {0x80, false},
                {0xC1, false}, {0xE9, false}, {0xFF, false}};
    for (const auto &row : rows)
        QTest::addRow("0x%02X", row.byte) << row.byte << row.passes;
}

void tst_MpcRecord::characterTest()
{
    QFETCH(int, byte);
    QFETCH(bool, passes);

    // The byte at each of the 7 places, among letters; the byte after them is not tested.
    for (int at = 0; at < 7; ++at) {
        char field[8] = {'A', 'b', '1', 'C', 'd', '2', 'E', '!'};
        field[at] = static_cast<char>(byte);
        QCOMPARE(isProductNameText(field), passes);
    }
}

void tst_MpcRecord::productNameAndKind_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("kind");

    // The decision table, one row per line of it.
    QTest::newRow("G ok, X ok with XG") << record("VX10XG", 0, "") << QByteArray("VX10XG") << 2;
    QTest::newRow("G ok, X ok without XG") << record("ABCDEF", 0, "") << Unknown << 0;
    QTest::newRow("G ok, X bad without XG")
        << record("AB!", asG('G'), "E1000") << QByteArray("GE1000") << 1;
    QTest::newRow("G ok, X bad with XG") << record("XG!", asG('G'), "E1000") << Unknown << 0;
    QTest::newRow("G bad, X ok with XG") << record("VX10XG", 0, "!") << QByteArray("VX10XG") << 2;
    QTest::newRow("G bad, X ok with Other") << record("Other", 0, "!") << QByteArray("Other") << 2;
    QTest::newRow("G bad, X ok with neither") << record("ABCDEF", 0, "!") << Unknown << 0;
    QTest::newRow("G bad, X bad") << record("XG!", 0, "!") << Unknown << 0;

    // Zero bytes stay zero (they would fail the test if the constant were taken off).
    QTest::newRow("all zero") << QByteArray(22, '\0') << Unknown << 0;
    QTest::newRow("short XG name") << record("XG", 0, "") << QByteArray("XG") << 2;
    QTest::newRow("7-character XG name")
        << record("VX10XG", asX('2'), "") << QByteArray("VX10XG2") << 2;
    QTest::newRow("7-character G name")
        << record(QByteArray::fromHex("80"), asG('G'), "E-1000") << QByteArray("GE-1000") << 1;
    QTest::newRow("blank and hyphen") << record("XG-1 a", 0, "") << QByteArray("XG-1 a") << 2;

    // Byte 6 belongs to both fields and is decoded once with each constant.
    QTest::newRow("XG only through byte 6")
        << record("VX100X", asX('G'), "") << QByteArray("VX100XG") << 2;
    QTest::newRow("byte 6 fails X, starts G")
        << record("ABCDEF", asG('G'), "E1000") << QByteArray("GE1000") << 1;

    // A NUL ends the text, but the bytes after it are still tested.
    QTest::newRow("NUL cuts the name")
        << record(QByteArray("XG\0ab", 5), 0, "") << QByteArray("XG") << 2;
    QTest::newRow("bad byte after NUL")
        << record(QByteArray("VXG\0!", 5), asG('G'), "E") << Unknown << 0;
    QTest::newRow("XG only after NUL") << record(QByteArray("AB\0XG", 5), 0, "") << Unknown << 0;
    QTest::newRow("Other only after NUL")
        << record(QByteArray("A\0Othe", 6), asX('r'), "!") << Unknown << 0;

    // Bytes of 0x80 and above never pass; wrap-around below the constant gives such bytes.
    QTest::newRow("Latin-1 letter in X")
        << record(QByteArray("\xC1XG", 3), asG('G'), "E1000") << Unknown << 0;
    QTest::newRow("Latin-1 letter in G")
        << record(QByteArray("\x7F", 1), asG('G'), QByteArray("E\xE9", 2)) << Unknown << 0;
    QTest::newRow("byte below the constant")
        << record("VX10XG", 0, "").replace(0, 1, QByteArray("\x10", 1)) << Unknown << 0;

    // The searches are case-sensitive.
    QTest::newRow("lower-case xg") << record("vx10xg", 0, "") << Unknown << 0;
    QTest::newRow("mixed-case Xg") << record("VX10Xg", 0, "!") << Unknown << 0;
    QTest::newRow("lower-case other") << record("other", 0, "!") << Unknown << 0;
    QTest::newRow("lower-case xg, G ok, X bad")
        << record("xg!", asG('G'), "E1000") << QByteArray("GE1000") << 1;
}

void tst_MpcRecord::productNameAndKind()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, name);
    QFETCH(int, kind);
    QCOMPARE(bytes.size(), 22);

    const QString path = writeBytes(dir, "table.mpcx", bytes);
    QVERIFY(!path.isEmpty());
    MpcRecord mpc;
    QVERIFY(mpc.load(path)); // any 22-byte file loads
    const char *text = mpc.productName();
    QVERIFY(std::strlen(text) <= 15);
    QCOMPARE(QByteArray(text), name);
    QCOMPARE(mpc.interfaceKind(), kind);
}

void tst_MpcRecord::nothingLoadedIsUnknown()
{
    MpcRecord fresh;
    QCOMPARE(QByteArray(fresh.productName()), Unknown);
    QCOMPARE(fresh.interfaceKind(), 0);
    QCOMPARE(fresh.path, QString(""));
    QVERIFY(fresh.errorText.isNull());
    QCOMPARE(QByteArray(fresh.bytes(), MpcRecord::Size), QByteArray(22, '\0'));
}

void tst_MpcRecord::kindIsDecidedLazilyAndStays()
{
    const QString xg = writeBytes(dir, "lazy.mpcx", record("VX10XG", 0, ""));
    QVERIFY(!xg.isEmpty());

    // interfaceKind alone decides the kind, without a productName call first.
    MpcRecord first;
    QVERIFY(first.load(xg));
    QCOMPARE(first.interfaceKind(), 2);
    QCOMPARE(first.interfaceKind(), 2);
    QCOMPARE(QByteArray(first.productName()), QByteArray("VX10XG"));
    QCOMPARE(first.interfaceKind(), 2);

    // A kind of 0 is not final: asked before the load, the object answers again after it.
    MpcRecord early;
    QCOMPARE(early.interfaceKind(), 0);
    QVERIFY(early.load(xg));
    QCOMPARE(early.interfaceKind(), 2);
}

void tst_MpcRecord::sampleRecordsRoundTrip_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("expected");

    // The name fields were encoded by hand: XG records carry the name plus
    // 0x25 in bytes 0 to 6, 100/1000M records the name plus 0x1D in bytes 6
    // to 12 and bytes 0 to 5 in 0xA5..0xE4. The filler bytes were worked out
    // from the filler's generator in a separate script; they pin the tool's
    // output, so that a sample file made again is the same file. Blanks
    // separate the fields.
    QTest::newRow("XG") << 2 << QByteArray("VX10XG")
                        << QByteArray::fromHex("7b7d56557d6c00 cb823cdd0f3e 131d6b646f2d691e70");
    QTest::newRow("XG, 7 characters")
        << 2 << QByteArray("XG-10 z")
        << QByteArray::fromHex("7d6c525655459f 176a346a46f5 4e93d589cc17d65e71");
    QTest::newRow("XG, the two letters only")
        << 2 << QByteArray("XG")
        << QByteArray::fromHex("7d6c0000000000 59ee68d39335 725ab548c7c2b7dc97");
    QTest::newRow("100/1000M") << 1 << QByteArray("GE1000")
                               << QByteArray::fromHex(
                                      "e0a6c8afb5a6 64624e4d4d4d00 4dff2b68b6c24a6ae7");
    QTest::newRow("100/1000M, 7 characters")
        << 1 << QByteArray("GE-1000")
        << QByteArray::fromHex("e0d9e1d6e4a8 64624a4e4d4d4d 09d9dd93ce7fa229a9");
    QTest::newRow("100/1000M, one character")
        << 1 << QByteArray("9")
        << QByteArray::fromHex("cdd8d4a9d5c0 56000000000000 0ee2d990cd1e7d25e2");
    QTest::newRow("100/1000M holding XG")
        << 1 << QByteArray("ABXG")
        << QByteArray::fromHex("b0b7d0b4b9d6 5e5f7564000000 af54a091e7b65f269a");
}

void tst_MpcRecord::sampleRecordsRoundTrip()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);
    QCOMPARE(expected.size(), 22);

    const QByteArray bytes = makeSampleRecord(kind, name);
    QCOMPARE(bytes.toHex(), expected.toHex());
    const QString path = writeBytes(dir, "sample.mpc", bytes);
    QVERIFY(!path.isEmpty());

    MpcRecord mpc;
    QVERIFY(mpc.load(path));
    QCOMPARE(QByteArray(mpc.productName()), name);
    QCOMPARE(mpc.interfaceKind(), kind);
}

void tst_MpcRecord::sampleRecordRefusesNames_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("XG name without XG") << 2 << QByteArray("GE1000");
    QTest::newRow("XG name with lower-case xg") << 2 << QByteArray("vx10xg");
    QTest::newRow("empty") << 1 << QByteArray();
    QTest::newRow("8 characters") << 1 << QByteArray("GE100000");
    QTest::newRow("underscore") << 2 << QByteArray("XG_1");
    QTest::newRow("non-ASCII") << 1 << QByteArray("G\xC3\xA9");
    QTest::newRow("NUL inside") << 2 << QByteArray("XG\0A", 4);
    QTest::newRow("unknown kind") << 0 << QByteArray("XG");
}

void tst_MpcRecord::sampleRecordRefusesNames()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, name);
    QVERIFY(makeSampleRecord(kind, name).isEmpty());
}

QTEST_GUILESS_MAIN(tst_MpcRecord)
#include "tst_mpcrecord.moc"
