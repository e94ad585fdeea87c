/*
 * Exercises the QVoAmo UDP client against a KamoSimulator. It checks the exact request bytes for
 * reads and writes, and how each kind of faulty reply changes the return value, the caller's
 * buffer, standard error and the debug log. It also covers the per-request ID byte and its wrap,
 * the EEPROM helpers, unsendable requests, proxy settings, and timing of answered and silent
 * transactions. Most tests build a SimFixture, point a fresh client at it with aimAt, optionally
 * inject one fault for the next transaction, then compare against the simulator's transaction log.
 * Captures of stderr and the Qt log are opened just before the call under test.
 */
#include "devicemap.h"
#include "harness/logcapture.h"
#include "harness/simfixture.h"
#include "qvoamo.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <ctime>

using FaultKind = KamoSimulator::FaultKind;
Q_DECLARE_METATYPE(KamoSimulator::FaultKind)

namespace
{

// Fill byte for caller buffers: any byte still equal to it afterwards was not written by the
// client.
const char Sentinel = char(0xAA);

void aimAt(QVoAmo &client, const KamoSimulator &sim)
{
    client.targetAddress = QHostAddress(QHostAddress::LocalHost);
    client.targetPort = sim.port();
}

// The request ID is the third byte of each request (index 2); this returns 0 when there is no
// transaction or the last request is too short to hold one.
quint8 lastRequestId(const KamoSimulator &sim)
{
    const QList<KamoSimulator::Transaction> log = sim.transactions();
    return log.isEmpty() || log.last().request.size() < 3 ? 0 : quint8(log.last().request.at(2));
}

// The expected request: hex with "%1" standing for the ID byte.
QByteArray requestHex(const QString &pattern, quint8 id)
{
    // The ID fills %1 as two lowercase hex digits to match QByteArray::toHex, then spaces are
    // dropped: "ffc0 %1 04 ffffff08" with ID 7 gives "ffc00704ffffff08".
    return pattern.arg(id, 2, 16, QLatin1Char('0')).remove(QLatin1Char(' ')).toLatin1();
}

// Standard error must be exactly `lines`, followed by one perror line for
// `perrorPrefix` when that is not empty (the C library's error text varies).
QString stderrMismatch(const QString &actual, const QString &lines, const QString &perrorPrefix)
{
    // Built up front so every failure branch reports the whole actual text next to the expected
    // lines and perror prefix.
    const QString problem =
        QStringLiteral("stderr was \"%1\", expected \"%2\"").arg(actual, lines + perrorPrefix);
    if (actual.left(lines.size()) != lines) // a null string starts with no empty one
        return problem;
    const QString rest = actual.mid(lines.size());
    if (perrorPrefix.isEmpty())
        return rest.isEmpty() ? QString() : problem;
    // After the exact lines, the rest must be one perror line: the prefix, a colon and space, any
    // error text, and a single trailing newline.
    if (!rest.startsWith(perrorPrefix + QStringLiteral(": ")) ||
        !rest.endsWith(QLatin1Char('\n')) || rest.count(QLatin1Char('\n')) != 1)
        return problem;
    return QString();
}

double processCpuMs()
{
    // std::clock measures CPU time used by the process, not wall time, so a sleeping wait adds
    // little to it.
    return 1000.0 * double(std::clock()) / CLOCKS_PER_SEC;
}

} // namespace

class tst_QVoAmo : public QObject
{
    Q_OBJECT

private slots:
    void requestBytes_data();
    void requestBytes();
    void readReplies_data();
    void readReplies();
    void writeReplies_data();
    void writeReplies();
    void idIncrementsAndWraps();
    void eepromWriteEnable_data();
    void eepromWriteEnable();
    void eepromNeedsInit_data();
    void eepromNeedsInit();
    void unsendableRequest_data();
    void unsendableRequest();
    void proxyIsNeverUsed_data();
    void proxyIsNeverUsed();
    void answeredTransactionIsFast();
    void silentDevice_data();
    void silentDevice();
};

void tst_QVoAmo::requestBytes_data()
{
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("request"); // %1 is the ID
    QTest::addColumn<int>("result");

    // Reads start ff c0 and writes ff 80, followed by the ID byte, a one-byte length, the address
    // in big-endian order and, for writes, the data.
    QTest::newRow("read type tag")
        << false << quint32(0xFFFFFF08) << 4 << "ffc0 %1 04 ffffff08" << 4;
    QTest::newRow("read RAM settings")
        << false << quint32(0xFFFFFF00) << 80 << "ffc0 %1 50 ffffff00" << 80;
    QTest::newRow("read, address byte order")
        << false << quint32(0x12345678) << 1 << "ffc0 %1 01 12345678" << 1;
    QTest::newRow("read 255") << false << quint32(0x00000100) << 255 << "ffc0 %1 ff 00000100"
                              << 255;
    // Only the low 8 bits of the length are sent, and the result follows them. 256 sends 00 and
    // returns 0, 511 sends ff (511 - 256 = 255) and reads 255 bytes, and 257 writes a single byte.
    QTest::newRow("read 256 reads nothing")
        << false << quint32(0x00000100) << 256 << "ffc0 %1 00 00000100" << 0;
    QTest::newRow("read 511 reads 255")
        << false << quint32(0x00000100) << 511 << "ffc0 %1 ff 00000100" << 255;
    QTest::newRow("write, address byte order")
        << true << quint32(0x01020304) << 3 << "ff80 %1 03 01020304 101112" << 3;
    // The expected data is 255 'x' bytes in hex, matching the data buffer the test fills for this
    // length.
    QTest::newRow("write 255") << true << quint32(0x00002000) << 255
                               << "ff80 %1 ff 00002000" + QString(QByteArray(255, 'x').toHex())
                               << 255;
    QTest::newRow("write 256 sends no data")
        << true << quint32(0x00002000) << 256 << "ff80 %1 00 00002000" << 0;
    QTest::newRow("write 257 sends one byte")
        << true << quint32(0x00002000) << 257 << "ff80 %1 01 00002000 78" << 1;
}

void tst_QVoAmo::requestBytes()
{
    QFETCH(bool, isWrite);
    QFETCH(quint32, address);
    QFETCH(int, length);
    QFETCH(QString, request);
    QFETCH(int, result);

    SimFixture f;
    // Distinct bytes so that a shifted or reordered copy shows.
    QByteArray pattern(300, '\0');
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char(0x30 + i % 200);
    // The simulator's memory at the address holds the pattern, so reads return it and writes can
    // be checked against what surrounds them.
    f.sim.setMemory(address, pattern);

    QVoAmo client;
    aimAt(client, f.sim);
    QByteArray data(length, 'x');
    // Only the three-byte row names data 101112 in its expected hex; every other write sends 'x'
    // bytes.
    if (length == 3)
        data = QByteArray::fromHex("101112");
    // Reads land in a sentinel-filled buffer; the bytes past the returned count must keep the
    // sentinel.
    QByteArray buffer(length, Sentinel);
    const int returned = isWrite ? client.write(address, data.constData(), length)
                                 : client.read(address, buffer.data(), length);

    QCOMPARE(returned, result);
    // Each call sends exactly one request, whatever the length asked for.
    QCOMPARE(f.sim.transactionCount(), 1);
    QCOMPARE(f.sim.transactions().first().request.toHex(),
             requestHex(request, lastRequestId(f.sim)));
    if (isWrite) {
        QCOMPARE(f.sim.memory(address, result), data.left(result));
        // The byte just past the written range must still hold the pattern, proving that no more
        // than result bytes were stored.
        QCOMPARE(f.sim.memory(address + quint32(result), 1), pattern.mid(result, 1));
    } else {
        QCOMPARE(buffer.left(result), pattern.left(result));
        QCOMPARE(buffer.mid(result), QByteArray(length - result, Sentinel));
    }
}

void tst_QVoAmo::readReplies_data()
{
    QTest::addColumn<FaultKind>("fault");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("buffer");   // the caller's 4 bytes afterwards
    QTest::addColumn<QString>("stderrLines"); // {reply}: reply ID, {id}: request ID
    QTest::addColumn<QString>("perrorPrefix");

    const QByteArray untouched(4, Sentinel);
    // Two stderr lines for a rejected reply. The command field is filled per row (C8 or C9), and
    // the ID field with {reply} or {id}, which readReplies replaces with decimal IDs.
    const QString idError = QStringLiteral("QVoAmo::Read address 0xFFFFFF08 size 4 Error\n"
                                           "KAMO_VER FF (FF) COMMAND %1 (C8) ID = %2 ({id})\n");

    // A delayed reply, or a longer one cut to the four bytes asked for, still succeeds. A reply
    // with no data returns 0, one with two data bytes returns 2, and in both the bytes not
    // received come back zeroed.
    QTest::newRow("accepted") << FaultKind::None << 0 << 4 << QByteArray("VRLG") << ""
                              << "";
    QTest::newRow("30 ms late") << FaultKind::Delay << 30 << 4 << QByteArray("VRLG") << ""
                                << "";
    QTest::newRow("longer reply is cut")
        << FaultKind::ExtraData << 3 << 4 << QByteArray("VRLG") << ""
        << "";
    QTest::newRow("header only") << FaultKind::HeaderOnly << 0 << 0 << QByteArray(4, '\0') << ""
                                 << "";
    QTest::newRow("two data bytes")
        << FaultKind::FewerData << 2 << 2 << QByteArray("VR\0\0", 4) << ""
        << "";
    // A reply carrying another ID or command returns -1 and leaves the buffer untouched. It also
    // writes the two lines plus a perror line starting QVoAmo::Read recvfrom.
    QTest::newRow("wrong ID") << FaultKind::WrongId << 0 << -1 << untouched
                              << idError.arg("C8", "{reply}") << "QVoAmo::Read recvfrom";
    QTest::newRow("wrong command C9") << FaultKind::WrongCommand << 0 << -1 << untouched
                                      << idError.arg("C9", "{id}") << "QVoAmo::Read recvfrom";
    // Replies of 0 to 7 bytes are all rejected with -1, a buffer left untouched, and only a perror
    // line starting read.
    for (int size = 0; size < 8; ++size)
        QTest::addRow("reply of %d bytes", size)
            << FaultKind::ShortReply << size << -1 << untouched << ""
            << "read";
}

void tst_QVoAmo::readReplies()
{
    QFETCH(FaultKind, fault);
    QFETCH(int, value);
    QFETCH(int, result);
    QFETCH(QByteArray, buffer);
    QFETCH(QString, stderrLines);
    QFETCH(QString, perrorPrefix);

    SimFixture f;
    QVoAmo client;
    aimAt(client, f.sim);
    f.sim.injectNext({fault, value});

    QByteArray caller(8, Sentinel); // 4 bytes asked for, 4 that must stay as they are
    StderrCapture err;
    DebugLogCapture log;
    const int returned = client.read(DeviceMap::TypeTagAddress, caller.data(), 4);
    // Take the captured text right after the call, so only what this read printed is judged.
    const QString errText = err.text();

    QCOMPARE(returned, result);
    QCOMPARE(caller.left(4), buffer);
    QCOMPARE(caller.mid(4), QByteArray(4, Sentinel));
    const quint8 id = lastRequestId(f.sim);
    // {reply} becomes the request ID plus one, taken as quint8 so ID 255 gives 0; it is the ID the
    // WrongId fault's reply is expected to show.
    const QString expected = QString(stderrLines)
                                 .replace("{reply}", QString::number(quint8(id + 1)))
                                 .replace("{id}", QString::number(id));
    const QString mismatch = stderrMismatch(errText, expected, perrorPrefix);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // Read failures go to stderr only; the debug log must stay empty.
    QCOMPARE(log.lines(QtDebugMsg), QStringList());
}

void tst_QVoAmo::writeReplies_data()
{
    QTest::addColumn<FaultKind>("fault");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("debugLine"); // {reply}: reply ID, {id}: request ID, in hex
    QTest::addColumn<QString>("perrorPrefix");

    // A write returns its length 3 whenever the reply has at least three bytes, whether it is
    // late, longer or short. Replies of 0 to 2 bytes fail with -1 and a debug line giving the
    // size.
    QTest::newRow("accepted") << FaultKind::None << 0 << 3 << ""
                              << "";
    QTest::newRow("30 ms late") << FaultKind::Delay << 30 << 3 << ""
                                << "";
    QTest::newRow("longer reply") << FaultKind::ExtraData << 5 << 3 << ""
                                  << "";
    for (int size = 0; size < 3; ++size)
        QTest::addRow("reply of %d bytes", size)
            << FaultKind::ShortReply << size << -1
            << QStringLiteral("QVoAmo::write read ack return %1").arg(size) << "";
    for (int size = 3; size < 8; ++size)
        QTest::addRow("reply of %d bytes", size) << FaultKind::ShortReply << size << 3 << ""
                                                 << "";
    // A wrong ID or command gives -1 and a debug line with FF, the command and the ID in uppercase
    // hex. It also gives a perror line starting QVoAmo::Write/read ack error.
    QTest::newRow("wrong ID") << FaultKind::WrongId << 0 << -1
                              << "QVoAmo::write read FF 88 {reply} "
                              << "QVoAmo::Write/read ack error ";
    QTest::newRow("wrong command 89")
        << FaultKind::WrongCommand << 0 << -1 << "QVoAmo::write read FF 89 {id} "
        << "QVoAmo::Write/read ack error ";
}

void tst_QVoAmo::writeReplies()
{
    QFETCH(FaultKind, fault);
    QFETCH(int, value);
    QFETCH(int, result);
    QFETCH(QString, debugLine);
    QFETCH(QString, perrorPrefix);

    SimFixture f;
    QVoAmo client;
    aimAt(client, f.sim);
    f.sim.injectNext({fault, value});

    StderrCapture err;
    DebugLogCapture log;
    const int returned = client.write(0x00001000, "\x01\x02\x03", 3);
    const QString errText = err.text();

    QCOMPARE(returned, result);
    const quint8 id = lastRequestId(f.sim);
    // Two uppercase hex digits for the write path's debug line, unlike the decimal IDs in the read
    // path's stderr lines.
    const auto hex = [](quint8 byte) { return QString::asprintf("%02X", byte); };
    QStringList expectedLog;
    if (!debugLine.isEmpty())
        expectedLog
            << QString(debugLine).replace("{reply}", hex(quint8(id + 1))).replace("{id}", hex(id));
    QCOMPARE(log.lines(QtDebugMsg), expectedLog);
    // A write prints no plain stderr lines; only a perror line is allowed, and only when the row
    // names a prefix.
    const QString mismatch = stderrMismatch(errText, QString(), perrorPrefix);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void tst_QVoAmo::idIncrementsAndWraps()
{
    SimFixture f;
    QVoAmo client;
    aimAt(client, f.sim);
    char buffer[4];
    StderrCapture err; // the refused reply's lines
    // More than 256 transactions, mixed, one of them refused: every request
    // carries the previous ID plus one, and replies are matched after the wrap.
    for (int i = 0; i < 260; ++i) {
        // Transaction 100 is a read, since even turns read and odd turns write, and it alone fails
        // with -1.
        if (i == 100)
            f.sim.injectNext({FaultKind::WrongId, 0});
        const int result = i % 2 ? client.write(0x00003000, "ab", 2)
                                 : client.read(DeviceMap::TypeTagAddress, buffer, 4);
        QCOMPARE(result, i == 100 ? -1 : (i % 2 ? 2 : 4));
    }
    const QList<KamoSimulator::Transaction> log = f.sim.transactions();
    QCOMPARE(log.size(), 260);
    bool wrapped = false;
    // 260 requests give 259 steps, more than the 256 possible IDs. Whatever ID the client starts
    // at, the sequence must pass from 255 to 0 at least once.
    for (int i = 1; i < log.size(); ++i) {
        const quint8 previous = quint8(log[i - 1].request.at(2));
        const quint8 current = quint8(log[i].request.at(2));
        QCOMPARE(current, quint8(previous + 1));
        wrapped = wrapped || (previous == 255 && current == 0);
    }
    QVERIFY(wrapped);
}

void tst_QVoAmo::eepromWriteEnable_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<FaultKind>("fault");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("request");

    // Enabling sends one byte 00 to fffffcff and disabling sends one byte ff.
    QTest::newRow("enable") << true << FaultKind::None << 0 << true << "ff80 %1 01 fffffcff 00";
    QTest::newRow("disable") << false << FaultKind::None << 0 << true << "ff80 %1 01 fffffcff ff";
    // A refused or 2-byte reply makes setEepromWriteEnable return false, yet the request is still
    // sent exactly once.
    QTest::newRow("enable refused")
        << true << FaultKind::WrongCommand << 0 << false << "ff80 %1 01 fffffcff 00";
    QTest::newRow("disable, 2-byte reply")
        << false << FaultKind::ShortReply << 2 << false << "ff80 %1 01 fffffcff ff";
}

void tst_QVoAmo::eepromWriteEnable()
{
    QFETCH(bool, enable);
    QFETCH(FaultKind, fault);
    QFETCH(int, value);
    QFETCH(bool, result);
    QFETCH(QString, request);

    SimFixture f;
    // Preset the byte the opposite call would write, so the final check shows this write changed
    // the state.
    f.sim.setMemory(DeviceMap::EepromWriteEnable, QByteArray(1, enable ? '\xFF' : '\x00'));
    f.sim.injectNext({fault, value});
    QVoAmo client;
    aimAt(client, f.sim);
    StderrCapture err; // the refused reply's perror line is checked elsewhere
    DebugLogCapture log;

    QCOMPARE(client.setEepromWriteEnable(enable), result);
    QCOMPARE(f.sim.transactionCount(), 1);
    QCOMPARE(f.sim.transactions().first().request.toHex(),
             requestHex(request, lastRequestId(f.sim)));
    // Only an accepted request must change the simulator's state; after a refused one the state is
    // not checked.
    if (fault == FaultKind::None)
        QCOMPARE(f.sim.writeEnabled(), enable);
}

void tst_QVoAmo::eepromNeedsInit_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<FaultKind>("fault");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("error");

    // In these rows the answer follows the state byte's top bit: FF and 80 answer true, while 7F,
    // 00 and 01 answer false.
    QTest::newRow("erased FF") << 0xFF << FaultKind::None << true << false;
    QTest::newRow("80") << 0x80 << FaultKind::None << true << false;
    QTest::newRow("7F") << 0x7F << FaultKind::None << false << false;
    QTest::newRow("00") << 0x00 << FaultKind::None << false << false;
    QTest::newRow("01") << 0x01 << FaultKind::None << false << false;
    // A failed read answers false and reports the error through the out parameter, even though the
    // stored FF would answer true.
    QTest::newRow("refused reply") << 0xFF << FaultKind::WrongId << false << true;
    QTest::newRow("reply without data") << 0xFF << FaultKind::HeaderOnly << false << true;
}

void tst_QVoAmo::eepromNeedsInit()
{
    QFETCH(int, state);
    QFETCH(FaultKind, fault);
    QFETCH(bool, answer);
    QFETCH(bool, error);

    SimFixture f;
    f.sim.setMemory(DeviceMap::EepromState, QByteArray(1, char(state)));
    f.sim.injectNext({fault, 0});
    QVoAmo client;
    aimAt(client, f.sim);
    StderrCapture err;

    // Start at the opposite of the expected flag so the comparison proves the method set it.
    bool reportedError = !error;
    QCOMPARE(client.eepromNeedsInit(&reportedError), answer);
    QCOMPARE(reportedError, error);
    QCOMPARE(f.sim.transactionCount(), 1);
    // The state is fetched with a one-byte read of fffffc10.
    QCOMPARE(f.sim.transactions().first().request.toHex(),
             requestHex("ffc0 %1 01 fffffc10", lastRequestId(f.sim)));
}

void tst_QVoAmo::unsendableRequest_data()
{
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<QString>("logStart");

    QTest::newRow("write") << true << "QVoAmo::Write Could not write AMO sock.write returns -1 ";
    QTest::newRow("read") << false << "QVoAmo::Read Could not write AMO sock.write returns -1 ";
}

void tst_QVoAmo::unsendableRequest()
{
    QFETCH(bool, isWrite);
    QFETCH(QString, logStart);

    // A null address cannot be sent to: the transaction fails at once (there
    // is no reply to wait for), says so, and leaves the caller's buffer alone.
    QVoAmo client;
    // The port is set and the address left null, so the address alone makes the request
    // unsendable.
    client.targetPort = 4660;
    QByteArray caller(8, Sentinel);
    StderrCapture err;
    DebugLogCapture log;
    QElapsedTimer timer;
    timer.start();
    const int result = isWrite ? client.write(0x00001000, "\x01", 1)
                               : client.read(DeviceMap::TypeTagAddress, caller.data(), 4);
    QCOMPARE(result, -1);
    // Under a second is far below the roughly 5 s wait that a missing reply costs, so no wait took
    // place.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(caller, QByteArray(8, Sentinel));
    // The failure gives one debug line starting with logStart, and nothing on stderr.
    const QStringList lines = log.lines(QtDebugMsg);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(logStart), qPrintable(lines.first()));
    QCOMPARE(err.text(), QString());

    // The client works again as soon as it has a target.
    SimFixture f;
    aimAt(client, f.sim);
    QCOMPARE(client.read(DeviceMap::TypeTagAddress, caller.data(), 4), 4);
    QCOMPARE(caller.left(4), QByteArray("VRLG"));
}

void tst_QVoAmo::proxyIsNeverUsed_data()
{
    QTest::addColumn<QString>("proxySource");

    QTest::newRow("application proxy") << "application";
    QTest::newRow("all_proxy in the environment") << "environment";
}

void tst_QVoAmo::proxyIsNeverUsed()
{
    QFETCH(QString, proxySource);

    // Qt never proxies a 127.x target, so the client is pointed at 0.0.0.0,
    // which Linux delivers to the simulator on 127.0.0.1; the proxy is a local
    // port where nothing listens.
    SimFixture f;
    // Binding to port 0 gets a free port from the system; closing it again leaves a port with no
    // listener for the proxy address.
    QUdpSocket probe;
    QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 deadPort = probe.localPort();
    probe.close();

    const QByteArray proxyUrl = "socks5://127.0.0.1:" + QByteArray::number(deadPort);
    // Either set a SOCKS5 application proxy, or put the same proxy in both spellings of all_proxy
    // and tell Qt to use the system configuration.
    if (proxySource == "application") {
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), deadPort));
    } else {
        qputenv("all_proxy", proxyUrl);
        qputenv("ALL_PROXY", proxyUrl);
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    }
    // The guard resets the proxy settings and environment when the function exits, including an
    // early return on a failed QCOMPARE, so later tests see no proxy.
    const auto restore = qScopeGuard([] {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        qunsetenv("all_proxy");
        qunsetenv("ALL_PROXY");
    });

    QVoAmo client;
    client.targetAddress = QHostAddress(QHostAddress::AnyIPv4);
    client.targetPort = f.sim.port();
    char tag[4] = {};
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.read(DeviceMap::TypeTagAddress, tag, 4), 4);
    // Traffic sent through the dead proxy would not reach the simulator; a quick, correct read
    // shows the client sent straight to it.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(QByteArray(tag, 4), QByteArray("VRLG"));
    QCOMPARE(client.write(0x00001000, "\x5a", 1), 1);
    QCOMPARE(f.sim.memory(0x00001000, 1), QByteArray("\x5a"));
}

void tst_QVoAmo::answeredTransactionIsFast()
{
    SimFixture f;
    QVoAmo client;
    aimAt(client, f.sim);
    char buffer[DeviceMap::RamSettingsSize];
    QList<double> ms;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        // Alternates a RamSettingsSize read with an XgRecordWriteSize write, ten of each.
        const int result = i % 2 ? client.write(0x00001000, buffer, DeviceMap::XgRecordWriteSize)
                                 : client.read(DeviceMap::RamSettings, buffer, sizeof buffer);
        ms << timer.nsecsElapsed() / 1e6;
        QCOMPARE(result, i % 2 ? DeviceMap::XgRecordWriteSize : DeviceMap::RamSettingsSize);
    }
    std::sort(ms.begin(), ms.end());
    // With 20 sorted samples the median is the mean of ms[9] and ms[10]. The median rather than
    // the maximum is bounded, so one slow outlier does not fail the test.
    const double median = (ms[9] + ms[10]) / 2;
    qInfo("answered transaction: median %.3f ms, max %.3f ms over 20", median, ms.last());
    QVERIFY2(median < 50, qPrintable(QString::number(median)));
}

void tst_QVoAmo::silentDevice_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<QByteArray>("buffer"); // the caller's 4 bytes afterwards
    QTest::addColumn<bool>("atOnce");       // unreachableAtOnce
    QTest::addColumn<bool>("refused");      // ends at once, as nobody listens

    // Failed reads still leave the caller's four bytes zeroed; write rows have no buffer to check.
    const QByteArray zeroed(4, '\0');
    QTest::newRow("no reply, read") << "no reply" << false << zeroed << false << false;
    QTest::newRow("no reply, write") << "no reply" << true << QByteArray() << false << false;
    QTest::newRow("reply from another port") << "other port" << false << zeroed << false << false;
    QTest::newRow("nobody listening") << "closed port" << false << zeroed << false << false;
    // A device that is there but silent gets its whole wait all the same.
    QTest::newRow("no reply, unreachable at once")
        << "no reply" << false << zeroed << true << false;
    QTest::newRow("reply from another port, unreachable at once")
        << "other port" << true << QByteArray() << true << false;
    // Only a closed port with unreachableAtOnce set counts as refused and ends quickly.
    QTest::newRow("nobody listening, read, unreachable at once")
        << "closed port" << false << zeroed << true << true;
    QTest::newRow("nobody listening, write, unreachable at once")
        << "closed port" << true << QByteArray() << true << true;
}

// Each row but the refused ones costs the client's full wait of about 5 seconds.
void tst_QVoAmo::silentDevice()
{
    QFETCH(QString, setup);
    QFETCH(bool, isWrite);
    QFETCH(QByteArray, buffer);
    QFETCH(bool, atOnce);
    QFETCH(bool, refused);

    SimFixture f;
    QVoAmo client;
    client.unreachableAtOnce = atOnce;
    aimAt(client, f.sim);
    if (setup == "no reply")
        f.sim.injectNext({FaultKind::NoReply, 0});
    if (setup == "other port")
        f.sim.injectNext({FaultKind::OtherPort, 0});
    if (setup == "closed port") {
        QUdpSocket probe; // a port that was free a moment ago and is closed again
        QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        client.targetPort = probe.localPort();
        probe.close();
    }

    QByteArray caller(8, Sentinel);
    int result = 0;
    qint64 elapsed = 0;
    double cpu = 0;
    QStringList logLines;
    QString errText;
    {
        StderrCapture err;
        DebugLogCapture log;
        const double cpuBefore = processCpuMs();
        QElapsedTimer timer;
        timer.start();
        result = isWrite ? client.write(0x00001000, "\x01\x02\x03\x04", 4)
                         : client.read(DeviceMap::TypeTagAddress, caller.data(), 4);
        elapsed = timer.elapsed();
        cpu = processCpuMs() - cpuBefore;
        logLines = log.lines(); // Qt's own warnings included: nothing at all is logged
        errText = err.text();
    }
    qInfo("%s: %lld ms, %.0f ms CPU", qPrintable(setup), elapsed, cpu);

    QCOMPARE(result, -1);
    QCOMPARE(client.lastRefused(), refused);
    // A refused transaction must end within 50 ms; every other row must last between 4.5 and 6.5
    // s.
    if (refused)
        QVERIFY2(elapsed < 50, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed >= 4500 && elapsed <= 6500, qPrintable(QString::number(elapsed)));
    QVERIFY2(cpu < 1000, "the wait must sleep, not spin");
    if (!isWrite)
        QCOMPARE(caller.left(4), buffer);
    QCOMPARE(caller.mid(4), QByteArray(4, Sentinel));
    QCOMPARE(logLines, QStringList());
    QCOMPARE(errText, QString());

    // The client stays usable.
    aimAt(client, f.sim);
    QCOMPARE(client.read(DeviceMap::TypeTagAddress, caller.data(), 4), 4);
    QCOMPARE(caller.left(4), QByteArray("VRLG"));
    // The successful read must clear the refused flag left by the failed one.
    QVERIFY(!client.lastRefused());
}

QTEST_MAIN(tst_QVoAmo)
#include "tst_qvoamo.moc"
