/*
 * Exercises KamoSimulator directly over UDP: a RawPeer sends hand-built datagrams to the
 * simulator's loopback port, and each test checks the reply bytes, the simulated memory and
 * EEPROM, and the transaction and violation logs. A request is an 0xFF first byte, a command (0x80
 * write, 0xC0 read), an id, a length, a four-byte big-endian address and, for writes, the data. A
 * reply echoes the header with 0x08 added to the command. Faults are armed before the request they
 * should hit, either queued with injectNext or tied to an address with injectAt.
 */
#include "devicemap.h"
#include "kamosimulator.h"

#include <QUdpSocket>
#include <QtTest>

using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;
// Registers the enum with Qt's meta-type system so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(KamoSimulator::FaultKind)

namespace
{

// A plain UDP peer, independent of the utility's client: sends one request
// and returns the reply (empty when none came within waitMs).
struct RawPeer {
    QUdpSocket socket;
    // Source port of the last reply, left at 0 when none came; faultedWrite compares it with
    // sim.port() to tell an OtherPort reply from a normal one.
    quint16 replyPort = 0;

    QByteArray transact(const KamoSimulator &sim, const QByteArray &request, int waitMs = 1000)
    {
        // Cleared first so a port from an earlier exchange is never taken for this one's.
        replyPort = 0;
        socket.writeDatagram(request, QHostAddress(QHostAddress::LocalHost), sim.port());
        // A timeout yields an empty array, which is how NoReply, ReplyLost and an absent unit show
        // up; callers expecting silence pass a short waitMs.
        if (!socket.waitForReadyRead(waitMs) || !socket.hasPendingDatagrams())
            return QByteArray();
        // Sized to the pending datagram so a short or overlong reply comes back byte for byte.
        QByteArray reply(int(socket.pendingDatagramSize()), '\0');
        QHostAddress sender;
        socket.readDatagram(reply.data(), reply.size(), &sender, &replyPort);
        return reply;
    }
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class tst_Simulator : public QObject
{
    Q_OBJECT

private slots:
    void initialDevice();
    void eepromWriteGate();
    void ramWriteRecorded();
    void faultedWrite_data();
    void faultedWrite();
    void faultedRead_data();
    void faultedRead();
    void faultOrder();
    void unitOutOfFixture();
    void swappedUnitKeepsArmedFaults();
};

void tst_Simulator::initialDevice()
{
    // True asks for a blank unit: the EEPROM reads as 128 bytes of 0xFF and write enable starts
    // off.
    KamoSimulator sim(KamoSimulator::Family::Gigabit, true);
    QCOMPARE(sim.eeprom(), QByteArray(128, '\xFF'));
    QCOMPARE(sim.memory(DeviceMap::TypeTagAddress, 4), QByteArray("VRL1"));
    QVERIFY(!sim.writeEnabled());

    // An initialized XG unit: the needs-init bit in EEPROM byte 0x10 is clear, at least one of
    // bytes 0x18 and 0x1B is no longer 0xFF, and plain RAM at 0x1000 still reads as zeros.
    sim.resetDevice(KamoSimulator::Family::Xg, false);
    const QByteArray eeprom = sim.eeprom();
    QCOMPARE(sim.memory(DeviceMap::TypeTagAddress, 4), QByteArray("VRLG"));
    QCOMPARE(quint8(eeprom[0x10]) & DeviceMap::EepromNeedsInitBit, 0); // initialized
    QVERIFY(quint8(eeprom[0x18]) != 0xFF || quint8(eeprom[0x1B]) != 0xFF);
    QCOMPARE(sim.memory(0x00001000, 2), QByteArray(2, '\0'));
}

void tst_Simulator::eepromWriteGate()
{
    KamoSimulator sim;
    QVERIFY(sim.start());
    RawPeer peer;
    const QByteArray before = sim.eeprom();

    // Disabled: acknowledged, not performed, recorded.
    QCOMPARE(peer.transact(sim, hex("ff800102fffffc00aabb")).toHex(),
             QByteArray("ff880102fffffc00"));
    QCOMPARE(sim.eeprom(), before);
    // The request wrote two bytes at 0xFFFFFC00, EEPROM offset 0, with id 01.
    QCOMPARE(sim.violations().size(), 1);
    QCOMPARE(sim.violations()[0].kind, KamoSimulator::ViolationKind::EepromWriteWhileDisabled);
    QCOMPARE(sim.violations()[0].address, quint32(0xFFFFFC00));
    // The recorded transaction is the simulator's own count from 0, not the id 01 carried in the
    // datagram.
    QCOMPARE(sim.violations()[0].transaction, 0);

    // Enabled: performed, nothing recorded.
    peer.transact(sim, hex("ff800201fffffcff00"));
    // The byte at 0xFFFFFCFF is the write-enable register; writing 0x00 there turns EEPROM writes
    // on.
    QVERIFY(sim.writeEnabled());
    peer.transact(sim, hex("ff800302fffffc00aabb"));
    // Only the two written bytes change; offset 2 keeps its old value.
    QCOMPARE(sim.eeprom().left(3), hex("aabb") + before.mid(2, 1));
    QCOMPARE(sim.violations().size(), 1);

    // Any value other than 0x00 disables.
    peer.transact(sim, hex("ff800401fffffcff01"));
    QVERIFY(!sim.writeEnabled());
    // Offset 0x7F is the last of the 128 EEPROM bytes, and with writes off it keeps its old value.
    peer.transact(sim, hex("ff800501fffffc7f11"));
    QCOMPARE(sim.eeprom().at(127), before.at(127));
    QCOMPARE(sim.violations().size(), 2);
    // Five requests went in, so this second violation is transaction 4, even though the disable at
    // index 3 raised none.
    QCOMPARE(sim.violations()[1].transaction, 4);
}

void tst_Simulator::ramWriteRecorded()
{
    KamoSimulator sim;
    QVERIFY(sim.start());
    RawPeer peer;
    peer.transact(sim, hex("ff800102ffffff7e1122"));
    QCOMPARE(sim.memory(0xFFFFFF7E, 2), hex("1122")); // performed
    peer.transact(sim, hex("ff800202000010003344"));
    QCOMPARE(sim.memory(0x00001000, 2), hex("3344"));
    // Only the write at 0xFFFFFF7E counts as a violation; the write to plain memory at 0x1000
    // raises none.
    QCOMPARE(sim.violations().size(), 1);
    QCOMPARE(sim.violations()[0].kind, KamoSimulator::ViolationKind::RamWrite);
    QCOMPARE(sim.violations()[0].address, quint32(0xFFFFFF7E));
}

void tst_Simulator::faultedWrite_data()
{
    QTest::addColumn<FaultKind>("fault");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("reply"); // as received on the request's own port
    QTest::addColumn<bool>("performed");

    // Each row sends a three-byte write with id 07 to 0x1000; performed tells whether 01 02 03
    // must reach memory.
    QTest::newRow("no reply") << FaultKind::NoReply << 0 << QByteArray() << false;
    QTest::newRow("wrong command")
        << FaultKind::WrongCommand << 0 << hex("ff89070300001000") << false;
    QTest::newRow("wrong id") << FaultKind::WrongId << 0 << hex("ff88080300001000") << true;
    // The value is the length the reply is cut to: three bytes of the eight-byte acknowledgement.
    QTest::newRow("short reply") << FaultKind::ShortReply << 3 << hex("ff8807") << true;
    QTest::newRow("delay") << FaultKind::Delay << 50 << hex("ff88070300001000") << true;
    // Same bytes as a normal reply; only the source port differs, which faultedWrite checks.
    QTest::newRow("other port") << FaultKind::OtherPort << 0 << hex("ff88070300001000") << true;
    QTest::newRow("reply lost") << FaultKind::ReplyLost << 0 << QByteArray() << true;
    // Acknowledged normally yet nothing is stored, so only memory shows the fault.
    QTest::newRow("unstored") << FaultKind::Unstored << 0 << hex("ff88070300001000") << false;
}

// A refused or lost write leaves memory alone; a write whose reply was
// mangled on the way has happened.
void tst_Simulator::faultedWrite()
{
    QFETCH(FaultKind, fault);
    QFETCH(int, value);
    QFETCH(QByteArray, reply);
    QFETCH(bool, performed);

    KamoSimulator sim;
    QVERIFY(sim.start());
    sim.injectNext({fault, value});
    RawPeer peer;
    const QByteArray received =
        peer.transact(sim, hex("ff80070300001000010203"), reply.isEmpty() ? 200 : 1000);
    QCOMPARE(received.toHex(), reply.toHex());
    // An empty reply leaves replyPort at 0, so the port is only compared when something came.
    if (fault == FaultKind::OtherPort)
        QVERIFY(peer.replyPort != sim.port());
    else if (!reply.isEmpty())
        QCOMPARE(peer.replyPort, sim.port());
    QCOMPARE(sim.memory(0x00001000, 3), performed ? hex("010203") : QByteArray(3, '\0'));
    // The fault is logged on the first transaction whether or not a reply went out.
    QCOMPARE(sim.transactions().first().fault.kind, fault);
}

void tst_Simulator::faultedRead_data()
{
    QTest::addColumn<FaultKind>("fault");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("reply"); // as received on the request's own port

    // Plain memory at 0x00001000 holds 01 02 03.
    QTest::newRow("none") << FaultKind::None << 0 << hex("ffc8070300001000010203");
    QTest::newRow("wrong id") << FaultKind::WrongId << 0 << hex("ffc8080300001000010203");
    QTest::newRow("wrong command") << FaultKind::WrongCommand << 0 << hex("ffc9070300001000010203");
    // ShortReply 5 keeps the first five bytes of the 11-byte reply.
    QTest::newRow("short reply") << FaultKind::ShortReply << 5 << hex("ffc8070300");
    // A value of 20, past the 11-byte reply, still yields 7 bytes, one short of the header.
    QTest::newRow("short reply, cut at 7") << FaultKind::ShortReply << 20 << hex("ffc80703000010");
    QTest::newRow("header only") << FaultKind::HeaderOnly << 0 << hex("ffc8070300001000");
    QTest::newRow("fewer data") << FaultKind::FewerData << 1 << hex("ffc807030000100001");
    // With 9, more than the three bytes requested, the reply carries just those three.
    QTest::newRow("fewer data, no more than asked")
        << FaultKind::FewerData << 9 << hex("ffc8070300001000010203");
    // ExtraData 2 appends two 0xEE bytes after the data.
    QTest::newRow("extra data") << FaultKind::ExtraData << 2 << hex("ffc8070300001000010203eeee");
    QTest::newRow("delay") << FaultKind::Delay << 50 << hex("ffc8070300001000010203");
    // Unstored only affects writes, so the read reply is normal.
    QTest::newRow("unstored: a read as without")
        << FaultKind::Unstored << 0 << hex("ffc8070300001000010203");
    QTest::newRow("no reply") << FaultKind::NoReply << 0 << QByteArray();
    QTest::newRow("reply lost") << FaultKind::ReplyLost << 0 << QByteArray();
}

// The reply of a read as each fault mangles it; the log holds what was sent.
void tst_Simulator::faultedRead()
{
    QFETCH(FaultKind, fault);
    QFETCH(int, value);
    QFETCH(QByteArray, reply);

    KamoSimulator sim;
    // Set before start so the read finds 01 02 03 at 0x1000.
    sim.setMemory(0x00001000, hex("010203"));
    QVERIFY(sim.start());
    sim.injectNext({fault, value});
    RawPeer peer;
    const QByteArray received =
        peer.transact(sim, hex("ffc0070300001000"), reply.isEmpty() ? 200 : 1000);
    QCOMPARE(received.toHex(), reply.toHex());
    if (!reply.isEmpty())
        QCOMPARE(peer.replyPort, sim.port());
    const KamoSimulator::Transaction logged = sim.transactions().first();
    // The log keeps the reply exactly as it went out, mangled or not.
    QCOMPARE(logged.reply.toHex(), reply.toHex());
    // Answered is false exactly when nothing was sent.
    QCOMPARE(logged.answered, !reply.isEmpty());
    QCOMPARE(logged.fault.kind, fault);
}

void tst_Simulator::faultOrder()
{
    KamoSimulator sim;
    QVERIFY(sim.start());
    // Queued faults are taken in the order given, one per transaction.
    sim.injectNext({FaultKind::WrongId, 0});
    sim.injectNext({FaultKind::HeaderOnly, 0});
    // Applies only to reads of 0xFFFFFF08, and to two of them.
    sim.injectAt(0xFFFFFF08, {FaultKind::FewerData, 1}, Op::Read, 2);
    RawPeer peer;
    const QByteArray readRequest = hex("ffc00004ffffff08");
    const QByteArray write = hex("ff800001ffffff0858");

    // The queue first, one per transaction; then the address fault, for reads
    // only, twice; then nothing.
    const QList<QByteArray> requests = {readRequest, readRequest, write,
                                        readRequest, readRequest, readRequest};
    // Reads 0 and 1 hit the armed address too, but the queue wins and the address count is not
    // used up, so reads 3 and 4 still get FewerData; the write at index 2 is left alone because
    // that fault is for reads.
    const QList<FaultKind> expected = {FaultKind::WrongId,   FaultKind::HeaderOnly,
                                       FaultKind::None,      FaultKind::FewerData,
                                       FaultKind::FewerData, FaultKind::None};
    // Every fault armed here still sends a reply, so each exchange must return bytes.
    for (const QByteArray &request : requests)
        QVERIFY(!peer.transact(sim, request).isEmpty());
    const QList<KamoSimulator::Transaction> log = sim.transactions();
    QCOMPARE(log.size(), expected.size());
    for (int i = 0; i < log.size(); ++i)
        QCOMPARE(log[i].fault.kind, expected[i]);
    QCOMPARE(log[3].reply.size(), 9);                  // one data byte
    // The write of 0x58 ('X') replaced the first byte of the type tag VRLG.
    QCOMPARE(log[5].reply.mid(8), QByteArray("XRLG")); // the write landed in RAM
}

// A unit out of its fixture hears nothing: no reply, no memory change, no
// log; only the count of what it missed.
void tst_Simulator::unitOutOfFixture()
{
    KamoSimulator sim;
    QVERIFY(sim.start());
    RawPeer peer;
    sim.setPresent(false);
    QVERIFY(peer.transact(sim, hex("ff80070300001000010203"), 200).isEmpty());
    QCOMPARE(sim.requestsWhileAbsent(), 1);
    QCOMPARE(sim.memory(0x00001000, 3), QByteArray(3, '\0'));
    QCOMPARE(sim.transactionCount(), 0);

    sim.setPresent(true);
    // Once present again, the next request is handled as usual: acknowledged with its id 08 and
    // stored.
    QCOMPARE(peer.transact(sim, hex("ff80080300001000040506")).toHex(),
             hex("ff88080300001000").toHex());
    QCOMPARE(sim.memory(0x00001000, 3), hex("040506"));
    sim.setPresent(false);
    QCOMPARE(sim.requestsWhileAbsent(), 0); // counted anew for each absence
}

// The next unit in a fixture: its own family and EEPROM, write enable off,
// and the faults set for the fixture still waiting.
void tst_Simulator::swappedUnitKeepsArmedFaults()
{
    KamoSimulator sim(KamoSimulator::Family::Xg, true);
    QVERIFY(sim.start());
    // 0x00 in the write-enable register turns writes on, so the check after the swap shows
    // swapUnit turned them off again.
    sim.setMemory(DeviceMap::EepromWriteEnable, QByteArray(1, '\0'));
    // Armed for one write to 0x1000 before the swap, to show that swapUnit leaves it in place.
    sim.injectAt(0x00001000, {FaultKind::Unstored, 0}, Op::Write, 1);
    QByteArray eeprom(128, '\x5A');
    sim.swapUnit(KamoSimulator::Family::Gigabit, eeprom);
    QCOMPARE(sim.eeprom(), eeprom);
    QCOMPARE(sim.memory(DeviceMap::TypeTagAddress, 4), QByteArray("VRL1"));
    QVERIFY(!sim.writeEnabled());

    RawPeer peer;
    // The write is acknowledged, but under Unstored memory stays zero.
    QVERIFY(!peer.transact(sim, hex("ff80070300001000010203")).isEmpty());
    QCOMPARE(sim.memory(0x00001000, 3), QByteArray(3, '\0'));
    QCOMPARE(sim.transactions().first().fault.kind, FaultKind::Unstored);
}

QTEST_MAIN(tst_Simulator)
#include "tst_simulator.moc"
