// The byte work of the Write procedures, without a device: where the record
// lands in each image, when a 100/1000M EEPROM is blank, the default table,
// and the texts the procedures report.

#include "eepromimage.h"
#include "harness/traffic.h"

#include <QtTest>

// Qt tests for the byte layout and report texts of the Write procedures, needing no device.
// Working images are plain QByteArrays. placeXgRecord and placeGigabitRecord write the 22-byte
// record into them in place, and each check compares hex strings so a failure shows which bytes
// differ. For 100/1000M images the order matters: prepareGigabitSettings runs first and may call
// the RAM-reading callback to fill the settings, then placeGigabitRecord adds the record. The
// macro registers ChunkOutcome with Qt's meta-type system so it can serve as a QTest column and be
// fetched with QFETCH.
Q_DECLARE_METATYPE(EepromImage::ChunkOutcome)

using namespace EepromImage;

namespace
{

// A record whose 22 bytes are all different and unlike any settings byte below.
const QByteArray record = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                                              "b0b1b2b3b4b5");

} // namespace

// Each _data slot fills a table whose rows its partner slot runs one by one; defaultTable and
// sharedTexts take no table.
class tst_EepromImage : public QObject
{
    Q_OBJECT

private slots:
    void xgImage_data();
    void xgImage();
    void xgTag_data();
    void xgTag();
    void xgPair_data();
    void xgPair();
    void xgConfirmation_data();
    void xgConfirmation();
    void extensionLine_data();
    void extensionLine();
    void defaultTable();
    void gigabitImage_data();
    void gigabitImage();
    void sharedTexts();
};

void tst_EepromImage::xgImage_data()
{
    QTest::addColumn<QByteArray>("before"); // the 128-byte working image
    QTest::addColumn<bool>("initialize");
    QTest::addColumn<QByteArray>("sent"); // image bytes the write sends

    // Without initialization the image is the EEPROM's own 80 bytes; the state
    // byte (0x01) and its neighbour (0x7E) go back unchanged.
    QByteArray eeprom(128, '\x5a');
    eeprom[16] = '\x01';
    eeprom[17] = '\x7e';
    // Expected layout: record bytes 0-15 at 0-15, these two bytes kept, then record bytes 16-21 at
    // 18-23, for 16 + 2 + 6 = 24 bytes.
    QTest::newRow("initialized EEPROM, 24 bytes")
        << eeprom << false
        << QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf017eb0b1b2b3b4b5");

    // With initialization the image is the RAM block; its type tag at 8-11
    // is overwritten by record bytes 8-11.
    QByteArray ram = countingBytes(0, 80) + QByteArray(48, '\0');
    ram.replace(8, 4, "VRLG");
    // The expected 80 bytes are record bytes 0-15, the RAM's own 0x10 0x11 at 16-17, record bytes
    // 16-21, then RAM bytes 24-79 untouched: the counting run from 0x18 for 56 bytes.
    QTest::newRow("initializing, 80 bytes")
        << ram << true
        << QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf1011b0b1b2b3b4b5") +
               countingBytes(0x18, 56);
}

void tst_EepromImage::xgImage()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, initialize);
    QFETCH(QByteArray, sent);

    QByteArray image = before;
    // The record is written into the buffer in place. The test works on a copy so the untouched
    // tail can still be compared with before.
    placeXgRecord(image.data(), record.constData());

    // The length depends only on the flag: 24 bytes for an initialized EEPROM and 80 when
    // initializing.
    const int length = xgWriteLength(initialize);
    QCOMPARE(length, sent.size());
    QCOMPARE(image.left(length).toHex(), sent.toHex());
    // Nothing beyond the record's 24 bytes moves.
    QCOMPARE(image.mid(24).toHex(), before.mid(24).toHex());
}

void tst_EepromImage::xgTag_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("isXg");

    QTest::newRow("VRLG") << QByteArray("VRLG") << 8 << true;
    QTest::newRow("lower case") << QByteArray("vrlg") << 8 << false;
    QTest::newRow("erased") << QByteArray::fromHex("ffffffff") << 8 << false;
    // The tag is matched only at offset 8 and byte for byte. A shifted or lower-case tag, or an
    // erased 0xFF run, does not count.
    QTest::newRow("one byte off") << QByteArray("VRLG") << 9 << false;
    QTest::newRow("last byte differs") << QByteArray("VRLH") << 8 << false;
}

void tst_EepromImage::xgTag()
{
    QFETCH(QByteArray, tag);
    QFETCH(int, offset);
    QFETCH(bool, isXg);

    QByteArray ram(80, '\0');
    ram.replace(offset, tag.size(), tag);
    QCOMPARE(settingsCarryXgTag(ram.constData()), isXg);
}

void tst_EepromImage::xgPair_data()
{
    QTest::addColumn<int>("fileKind");
    QTest::addColumn<bool>("deviceIsXg");
    QTest::addColumn<QString>("error");

    const QString mismatch = "The MPC(X) file and device do not match.";
    // In these rows fileKind 2 is an XG file, 1 a 100/1000M file and 0 an unknown one. Only the XG
    // file with an XG device yields an empty string, meaning no error.
    QTest::newRow("XG file, XG device") << 2 << true << QString();
    // Both sides 100/1000M gets its own message rather than the general mismatch text.
    QTest::newRow("100/1000M file, 100/1000M device")
        << 1 << false << "MPC File and Device are NOT XG Device, and not MPC File for XG.";
    QTest::newRow("XG file, 100/1000M device") << 2 << false << mismatch;
    QTest::newRow("100/1000M file, XG device") << 1 << true << mismatch;
    QTest::newRow("unknown file, XG device") << 0 << true << mismatch;
    QTest::newRow("unknown file, 100/1000M device") << 0 << false << mismatch;
}

void tst_EepromImage::xgPair()
{
    QFETCH(int, fileKind);
    QFETCH(bool, deviceIsXg);
    QFETCH(QString, error);

    QCOMPARE(xgPairError(fileKind, deviceIsXg), error);
}

void tst_EepromImage::xgConfirmation_data()
{
    QTest::addColumn<bool>("initialize");
    QTest::addColumn<QString>("text");

    // Both texts open with the same line that confirmationText produces in sharedTexts and differ
    // only in the second line. The record-only line ends with a space.
    QTest::newRow("initializing")
        << true
        << "Comfirmation for Updating the Device(192.168.10.10:70000) with /tmp/a b.mpcx"
           "\r\nMPC information is updated and EEPROM is initialized with default values.";
    QTest::newRow("record only")
        << false
        << "Comfirmation for Updating the Device(192.168.10.10:70000) with /tmp/a b.mpcx"
           "\r\nOnly MPC information is updated.(The EEPROM has already been initialized.) ";
}

void tst_EepromImage::xgConfirmation()
{
    QFETCH(bool, initialize);
    QFETCH(QString, text);

    // Port 70000 and a path containing a space are printed as given, so the text applies no range
    // check or quoting.
    QCOMPARE(xgConfirmationText("192.168.10.10", 70000, "/tmp/a b.mpcx", initialize), text);
}

void tst_EepromImage::extensionLine_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<ChunkOutcome>("outcome");
    QTest::addColumn<QString>("line");

    // Chunk n covers the 16 bytes starting 0x10 times n past the first address. EEPROM ranges
    // appear in lower-case hex, RAM ranges in upper case.
    const char *eeprom[] = {"fffffc50 - fffffc5f", "fffffc60 - fffffc6f", "fffffc70 - fffffc7f"};
    const char *ram[] = {"FFFFFF50 - FFFFFF5F", "FFFFFF60 - FFFFFF6F", "FFFFFF70 - FFFFFF7F"};
    for (int chunk = 0; chunk < 3; ++chunk) {
        // A copied chunk's line starts with a bare carriage return, so successive progress lines
        // overwrite one another. Failure lines start with CR LF and stay on their own line.
        QTest::addRow("chunk %d copied", chunk)
            << chunk << ChunkOutcome::Copied
            << QString("\rInitialized the Extention area %1 of EEPROM by using RAM")
                   .arg(eeprom[chunk]);
        // A read failure names the RAM range it read from; a write failure names the EEPROM range.
        QTest::addRow("chunk %d read failed", chunk)
            << chunk << ChunkOutcome::ReadFailed
            << QString("\r\nCould not read the extention area %1.").arg(ram[chunk]);
        QTest::addRow("chunk %d write failed", chunk)
            << chunk << ChunkOutcome::WriteFailed
            << QString("\r\nCould not Write the extention area %1 of EEPROM").arg(eeprom[chunk]);
    }
}

void tst_EepromImage::extensionLine()
{
    QFETCH(int, chunk);
    QFETCH(ChunkOutcome, outcome);
    QFETCH(QString, line);

    QCOMPARE(extensionChunkLine(chunk, outcome), line);
}

// The exported defaultSettings bytes and gigabitDefaultSettings() must be identical.
void tst_EepromImage::defaultTable()
{
    const QByteArray table(reinterpret_cast<const char *>(defaultSettings), sizeof defaultSettings);
    QCOMPARE(table.toHex(), gigabitDefaultSettings().toHex());
}

void tst_EepromImage::gigabitImage_data()
{
    QTest::addColumn<QByteArray>("read");    // the 64 bytes read at 0xFFFFFC10
    QTest::addColumn<bool>("ramReadable");   // whether the 40-byte RAM read succeeds
    QTest::addColumn<bool>("ramRead");       // whether the RAM is read at all
    QTest::addColumn<QString>("line");       // appended to the confirmation
    QTest::addColumn<QByteArray>("written"); // the 64 bytes that go to the EEPROM

    // Expected 64-byte layout: byte 0 is the state, byte 1 is kept or zeroed, bytes 2-7 hold
    // record bytes 0-5, bytes 8-47 the 40 settings bytes and bytes 48-63 record bytes 6-21 (2 + 6
    // + 40 + 16 = 64).
    const QByteArray ramSettings = countingBytes(0x40, 40);
    const QByteArray rec0to5 = record.left(6);
    const QByteArray rec6to21 = record.mid(6);

    // Initialized EEPROM: state 0x80, own byte 0x33, settings 0x10.. as read.
    QByteArray initialized = QByteArray::fromHex("8033") + QByteArray(6, '\x11') +
                             countingBytes(0x10, 40) + QByteArray(16, '\x22');
    // An initialized image keeps its settings and byte 1. Only the state byte changes, from 0x80
    // to 0x01, and the RAM is never read.
    QTest::newRow("initialized") << initialized << true << false << QString()
                                 << QByteArray::fromHex("0133") + rec0to5 +
                                        countingBytes(0x10, 40) + rec6to21;

    QByteArray blank(64, '\xff');
    // Byte 1 is not a marker, so changing it leaves the image blank. It also shows that byte 1
    // survives when the RAM read succeeds.
    blank[1] = '\x44';
    QTest::newRow("blank, RAM readable")
        << blank << true << true << "\r\nInitialized EEPROM by using current RAM setting."
        << QByteArray::fromHex("0144") + rec0to5 + ramSettings + rec6to21;
    // With the RAM unreadable, the default table fills the settings and byte 1 is written as 0x00
    // instead of 0x44.
    QTest::newRow("blank, RAM unreadable")
        << blank << false << true << "\r\nInitialize EEPROM by using default values(can't read RAM)"
        << QByteArray::fromHex("0100") + rec0to5 + gigabitDefaultSettings() + rec6to21;

    // Only one of the two markers blank: counts as initialized.
    QByteArray only8 = initialized;
    // Blank needs both byte 8 and byte 11 to be 0xFF. With only one of them the settings are kept,
    // including that 0xFF.
    only8[8] = '\xff';
    QTest::newRow("0xFF only at 0xFFFFFC18")
        << only8 << true << false << QString()
        << QByteArray::fromHex("0133") + rec0to5 + only8.mid(8, 40) + rec6to21;
    QByteArray only11 = initialized;
    only11[11] = '\xff';
    QTest::newRow("0xFF only at 0xFFFFFC1B")
        << only11 << true << false << QString()
        << QByteArray::fromHex("0133") + rec0to5 + only11.mid(8, 40) + rec6to21;
    // The state byte plays no part for 100/1000M devices.
    QByteArray markersOnly = initialized;
    markersOnly[8] = '\xff';
    markersOnly[11] = '\xff';
    // State 0x01 alone would look initialized, yet with both markers blank the image is still
    // treated as blank. The RAM is read and, since the read fails, defaults are used.
    markersOnly[0] = '\x01';
    QTest::newRow("both markers blank, state initialized")
        << markersOnly << false << true
        << "\r\nInitialize EEPROM by using default values(can't read RAM)"
        << QByteArray::fromHex("0100") + rec0to5 + gigabitDefaultSettings() + rec6to21;
}

void tst_EepromImage::gigabitImage()
{
    QFETCH(QByteArray, read);
    QFETCH(bool, ramReadable);
    QFETCH(bool, ramRead);
    QFETCH(QString, line);
    QFETCH(QByteArray, written);

    QByteArray image = read;
    // Records whether prepareGigabitSettings invoked the callback at all, which must match
    // ramRead.
    bool called = false;
    const QByteArray ramSettings = countingBytes(0x40, 40);
    // The callback gets a pointer to the 40 settings bytes and returns whether the RAM read
    // worked. The returned string is the line appended to the confirmation.
    const QString appended = prepareGigabitSettings(image.data(), [&](char *settings) {
        called = true;
        if (ramReadable) {
            memcpy(settings, ramSettings.constData(), 40);
            return true;
        }
        // A read that times out zeroes the caller's bytes; one refused leaves junk.
        memset(settings, 0x99, 40);
        return false;
    });
    QCOMPARE(called, ramRead);
    QCOMPARE(appended, line);

    // The record goes in after the settings are prepared, and the whole image is compared, so the
    // 0x99 junk from a failed read must not remain.
    placeGigabitRecord(image.data(), record.constData());
    QCOMPARE(image.toHex(), written.toHex());
}

void tst_EepromImage::sharedTexts()
{
    QCOMPARE(updatedText("127.0.0.1", 70000, "x.mpcx"),
             QString("Updated the device(127.0.0.1:70000) successfully with mpc file x.mpcx."));
    // The integer appears after the colon exactly as given, even -5, just as 70000 does above.
    QCOMPARE(communicationErrorText("127.0.0.1", -5),
             QString("Communication Error at Vorla Module (127.0.0.1:-5). Operation Failed."));
    QCOMPARE(confirmationText("10.0.0.1", 4660, "r.mpc"),
             QString("Comfirmation for Updating the Device(10.0.0.1:4660) with r.mpc"));
}

QTEST_MAIN(tst_EepromImage)
#include "tst_eepromimage.moc"
