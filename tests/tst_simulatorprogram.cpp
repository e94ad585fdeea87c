// vorla-simulator as a user runs it: the banner, one line per transaction on
// standard output (the request, the reply, the violations it caused), the
// stop on a signal, and the addresses and ports it cannot listen on. Runs on
// free loopback ports: 4660 may be taken by another test run.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace
{

// The program is built into <build>/simulator/, this test into <build>/tests/.
QString simulatorPath()
{
    // Resolved from the test binary's own directory, so the program is found whatever working
    // directory the test runs in.
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../simulator/vorla-simulator"));
}

// A running simulator and the lines it printed so far.
class Simulator
{
public:
    // Kills a simulator still running when a test fails or returns early, so no process outlives
    // its test and keeps a port bound.
    ~Simulator()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    // Starts it with arguments (and --port 0) and waits for the banner; the
    // banner, empty when none came.
    QString start(QStringList arguments)
    {
        // Port 0 lets the system pick a free port; the real one is read back from the banner.
        arguments << QStringLiteral("--port") << QStringLiteral("0");
        // Standard input comes from the null device, so the child reads end of file instead of the
        // test's own input.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(simulatorPath(), arguments);
        if (!process.waitForStarted(10000) || !waitForLines(1))
            return QString();
        // The banner is removed from lines, so afterwards lines holds only what the simulator
        // printed per transaction or on stopping.
        const QString banner = lines.takeFirst();
        const QRegularExpressionMatch port =
            QRegularExpression(QStringLiteral(":(\\d+)$")).match(banner);
        boundPort = port.hasMatch() ? quint16(port.captured(1).toUInt()) : 0;
        return banner;
    }

    // Sends one datagram from peer; true when the simulator printed its line.
    bool send(QUdpSocket &peer, const QByteArray &request)
    {
        // Counting from the lines already read, success means a new line appeared within the wait.
        const int before = lines.size();
        peer.writeDatagram(request, QHostAddress(QHostAddress::LocalHost), boundPort);
        return waitForLines(before + 1);
    }

    bool waitForLines(int count)
    {
        // At most 100 rounds of 100 ms, about ten seconds, before giving up.
        for (int round = 0; round < 100 && lines.size() < count; ++round) {
            process.waitForReadyRead(100);
            // Output may arrive in pieces; bytes after the last newline stay in pending until the
            // rest of their line comes.
            pending += process.readAllStandardOutput();
            for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                lines << QString::fromLocal8Bit(pending.left(end));
                pending.remove(0, end + 1);
            }
        }
        // True when at least count lines were collected, the banner included while it has not been
        // taken yet.
        return lines.size() >= count;
    }

    QProcess process;
    QStringList lines;
    quint16 boundPort = 0;

private:
    QByteArray pending;
};

} // namespace

class tst_SimulatorProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void banner_data();
    void banner();
    void transactionLines_data();
    void transactionLines();
    void cannotListen_data();
    void cannotListen();
};

void tst_SimulatorProgram::initTestCase()
{
    // Fails the run early with a clear message, instead of every case failing on a start that
    // returns empty.
    if (!QFileInfo(simulatorPath()).isExecutable())
        QFAIL(qPrintable(QStringLiteral("%1 is not built: build the target vorla-simulator first")
                             .arg(simulatorPath())));
}

void tst_SimulatorProgram::banner_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("device"); // the banner up to the address
    QTest::addColumn<int>("signal");

    // No arguments: the XG family with an initialized EEPROM, listening on 127.0.0.1.
    QTest::newRow("defaults, SIGTERM")
        << QStringList() << "XG device, EEPROM initialized" << int(SIGTERM);
    // The gigabit family is named 100/1000M in the banner.
    QTest::newRow("100/1000M, blank, SIGINT")
        << QStringList{"--family", "gigabit", "--eeprom", "blank"}
        << "100/1000M device, EEPROM blank" << int(SIGINT);
    // Family and EEPROM names are matched regardless of case.
    QTest::newRow("names in capitals")
        << QStringList{"--family", "XG", "--eeprom", "BLANK", "--address", "127.0.0.1"}
        << "XG device, EEPROM blank" << int(SIGTERM);
}

// What it simulates, where it listens, and the signal that stopped it.
void tst_SimulatorProgram::banner()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, device);
    QFETCH(int, signal);

    Simulator sim;
    const QString banner = sim.start(arguments);
    // The port is the one the system assigned, parsed back in start().
    QCOMPARE(banner, QStringLiteral("vorla-simulator: %1, listening on 127.0.0.1:%2")
                         .arg(device)
                         .arg(sim.boundPort));
    QVERIFY(sim.boundPort > 0);

    // POSIX kill sends the row's signal straight to the child's pid; the simulator must treat it
    // as a request to stop and exit with 0.
    QCOMPARE(::kill(pid_t(sim.process.processId()), signal), 0);
    QVERIFY(sim.process.waitForFinished(10000));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
    QVERIFY(sim.waitForLines(1));
    // With no datagram sent, the stop line is the only output after the banner.
    QCOMPARE(sim.lines,
             QStringList{QStringLiteral("vorla-simulator: stopped by signal %1").arg(signal)});
    QCOMPARE(sim.process.readAllStandardError(), QByteArray());
}

void tst_SimulatorProgram::transactionLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("requests"); // hex, sent one after the other
    QTest::addColumn<QStringList>("lines");

    // Id 01, length 4 at 0xFFFFFF08: the reply carries the gigabit type tag VRL1.
    QTest::newRow("read of the type tag")
        << QStringList{"--family", "gigabit"} << QStringList{"ffc00104ffffff08"}
        << QStringList{"    0 read  FFFFFF08 len 4    request ffc00104ffffff08  reply "
                       "ffc80104ffffff0856524c31"};
    // Too short, a first byte other than 0xFF, and command byte 0x81 are each still numbered and
    // printed, with the request only.
    QTest::newRow("not KAMO: short, other version, other command")
        << QStringList() << QStringList{"ff", "00c00104ffffff08", "ff810104ffffff08"}
        << QStringList{"    0 not KAMO, ignored  request ff",
                       "    1 not KAMO, ignored  request 00c00104ffffff08",
                       "    2 not KAMO, ignored  request ff810104ffffff08"};
    // The violation is appended to the write's line; the read shows aabb really was stored.
    QTest::newRow("RAM write: performed and flagged")
        << QStringList() << QStringList{"ff800202ffffff00aabb", "ffc00302ffffff00"}
        << QStringList{"    0 write FFFFFF00 len 2    request ff800202ffffff00aabb  reply "
                       "ff880202ffffff00  VIOLATION ram-write at FFFFFF00",
                       "    1 read  FFFFFF00 len 2    request ffc00302ffffff00  reply "
                       "ffc80302ffffff00aabb"};
    // On a blank EEPROM the disabled write is acknowledged, yet the read returns ffff.
    QTest::newRow("EEPROM write while disabled: kept and flagged")
        << QStringList{"--eeprom", "blank"}
        << QStringList{"ff800302fffffc10aabb", "ffc00402fffffc10"}
        << QStringList{"    0 write FFFFFC10 len 2    request ff800302fffffc10aabb  reply "
                       "ff880302fffffc10  VIOLATION eeprom-write-while-disabled at FFFFFC10",
                       "    1 read  FFFFFC10 len 2    request ffc00402fffffc10  reply "
                       "ffc80402fffffc10ffff"};
    // 0x00 to 0xFFFFFCFF enables EEPROM writes, so the next write sticks; transaction 3 is a
    // length-2 write with no data bytes, still acknowledged; transaction 4 reads 0x80 = 128 zero
    // bytes from 0x10, printed as 256 hex digits. The len field is padded so "len 4    " and "len
    // 128  " take the same width.
    QTest::newRow("EEPROM write while enabled, plain memory")
        << QStringList{"--eeprom", "blank"}
        << QStringList{"ff800401fffffcff00", "ff800502fffffc10aabb", "ffc00602fffffc10",
                       "ff80070200001000", "ffc0ff8000000010"}
        << QStringList{"    0 write FFFFFCFF len 1    request ff800401fffffcff00  reply "
                       "ff880401fffffcff",
                       "    1 write FFFFFC10 len 2    request ff800502fffffc10aabb  reply "
                       "ff880502fffffc10",
                       "    2 read  FFFFFC10 len 2    request ffc00602fffffc10  reply "
                       "ffc80602fffffc10aabb",
                       "    3 write 00001000 len 2    request ff80070200001000  reply "
                       "ff88070200001000",
                       "    4 read  00000010 len 128  request ffc0ff8000000010  reply "
                       "ffc8ff8000000010" +
                           QString(256, QLatin1Char('0'))};
}

// One line per datagram, numbered from 0, with the request and the reply in
// full: what a developer watching the simulator relies on.
void tst_SimulatorProgram::transactionLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, lines);

    Simulator sim;
    QVERIFY(!sim.start(arguments).isEmpty());
    QUdpSocket peer;
    for (const QString &request : requests)
        QVERIFY2(sim.send(peer, QByteArray::fromHex(request.toLatin1())), qPrintable(request));
    QCOMPARE(sim.lines, lines);
}

void tst_SimulatorProgram::cannotListen_data()
{
    QTest::addColumn<QStringList>("arguments"); // {port}: a loopback port already taken
    QTest::addColumn<QString>("error");         // standard error, whole

    // Refused before any bind, since no override is given.
    QTest::newRow("not loopback")
        << QStringList{"--address", "192.0.2.1"}
        << "vorla-simulator: refusing to listen on 192.0.2.1: it is not a loopback address, so "
           "clients on the network could reach this simulated device instead of a real one. "
           "Pass --allow-non-loopback if that is intended.\n";
    // 192.0.2.0/24 is for documentation: no host has it, so the bind fails.
    QTest::newRow("not loopback, allowed, not this host's")
        << QStringList{"--address", "192.0.2.1", "--allow-non-loopback", "--port", "0"}
        << "vorla-simulator: cannot listen on 192.0.2.1:0: " +
               QString::fromLocal8Bit(strerror(EADDRNOTAVAIL)) + "\n";
    // Uses the port that cannotListen holds open in taken.
    QTest::newRow("port in use")
        << QStringList{"--port", "{port}"}
        << "vorla-simulator: cannot listen on 127.0.0.1:{port}: the port is in use (another "
           "simulator?)\n";
}

// Exit status 2 with the reason, and nothing on standard output.
void tst_SimulatorProgram::cannotListen()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    QUdpSocket taken;
    // Holding a loopback port open for the whole case makes {port} a port known to be in use.
    QVERIFY(taken.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QString port = QString::number(taken.localPort());
    // Substituted into both the arguments and the expected message so they agree.
    arguments.replaceInStrings(QStringLiteral("{port}"), port);
    error.replace(QStringLiteral("{port}"), port);

    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(simulatorPath(), arguments);
    QVERIFY(process.waitForStarted(10000));
    // A simulator that got past the checks keeps running; it is killed so the case fails instead
    // of hanging.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
        QFAIL("the simulator is listening");
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Exit code 2 marks a failure to listen, distinct from the 0 of a stop by signal.
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), error);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
}

QTEST_MAIN(tst_SimulatorProgram)
#include "tst_simulatorprogram.moc"
