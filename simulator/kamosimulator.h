#ifndef KAMOSIMULATOR_H
#define KAMOSIMULATOR_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// A Vorla device as a real UDP peer: answers KAMO read and write requests
// from its own thread, so that a client blocking the GUI thread is answered.
// Models the RAM settings block, the EEPROM with its state byte and the write
// enable control, plain memory elsewhere, and injected faults.
//
// Memory model:
// - RAM settings 0xFFFFFF00-0xFFFFFF7F hold initialRam(): byte i is 0x10 + i,
//   except the type tag at 0xFFFFFF08 ("VRLG" for Xg, "VRL1" for Gigabit).
//   Writes there are performed but recorded as RamWrite violations.
// - EEPROM 0xFFFFFC00-0xFFFFFC7F holds initialEeprom(): all 0xFF when blank,
//   else byte i is 0xC0 - i with the state byte 0xFFFFFC10 = 0x01. Bytes are
//   written only while the control byte 0xFFFFFCFF is 0x00 (it starts as 0xFF);
//   a write while disabled is acknowledged, leaves those bytes as they were,
//   and is recorded as an EepromWriteWhileDisabled violation.
// - Everything else is plain memory; bytes never written read 0x00.
// - Requests that are not KAMO (under 8 bytes, byte 0 not 0xFF, command not
//   0x80/0xC0) are logged and get no reply.
//
// Faults and the memory effect of a faulted write:
// - NoReply: the request counts as lost; the write is NOT performed.
// - WrongCommand: the device refuses; the write is NOT performed.
// - WrongId, ShortReply, HeaderOnly, Delay, OtherPort: the device acted and
//   only its reply was lost or mangled on the way; the write IS performed.
// - ExtraData: the write is performed; the reply is merely longer.
// - FewerData applies to reads only; a write with it behaves as without.
// - Unstored: the write is acknowledged as usual but NOT performed (a device
//   that loses what it was told to store); a read with it behaves as without.
// - ReplyLost: the device acted (the write IS performed) and its reply never
//   arrives.
// A unit taken out of its fixture (setPresent(false)) swallows every request
// unseen: nothing is performed, logged or answered, and memory stays as it was.
// A fault queued with injectNext takes precedence over one set with injectAt.
class KamoSimulator
{
public:
    enum class Family { Xg, Gigabit };

    enum class FaultKind {
        None,
        NoReply,      // request swallowed
        WrongId,      // reply carries another ID
        WrongCommand, // reply byte 1 is 0x89 (write) or 0xC9 (read)
        ShortReply,   // reply cut to `value` bytes (0 to 7)
        HeaderOnly,   // 8-byte reply, no data
        FewerData,    // read reply with only `value` data bytes
        Delay,        // correct reply sent after `value` milliseconds
        OtherPort,    // correct reply sent from another source port
        ExtraData,    // reply carries `value` bytes 0xEE more than it should
        Unstored,     // write acknowledged but not performed
        ReplyLost,    // request performed, reply never sent
    };

    struct Fault {
        FaultKind kind = FaultKind::None;
        int value = 0;
    };

    enum class Op { Any, Read, Write };

    struct Transaction {
        QByteArray request;
        QByteArray reply; // empty when nothing was sent
        bool answered = false;
        Fault fault;
        bool isWrite = false;
        quint32 address = 0;
        int length = 0;
    };

    enum class ViolationKind { EepromWriteWhileDisabled, RamWrite };
    struct Violation {
        ViolationKind kind;
        quint32 address;
        int transaction; // index into transactions()
    };

    explicit KamoSimulator(Family family = Family::Xg, bool eepromBlank = false);
    KamoSimulator(const KamoSimulator &) = delete;
    KamoSimulator &operator=(const KamoSimulator &) = delete;
    ~KamoSimulator();

    // Binds and starts answering; port 0 lets the system choose. False when the bind fails.
    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void stop();
    quint16 port() const;

    // Device state. Unset plain memory reads as 0x00.
    QByteArray memory(quint32 address, int length) const;
    void setMemory(quint32 address, const QByteArray &bytes);
    QByteArray eeprom() const;      // 0xFFFFFC00 to 0xFFFFFC7F
    QByteArray ramSettings() const; // 0xFFFFFF00 to 0xFFFFFF7F
    bool writeEnabled() const;
    void resetDevice(Family family, bool eepromBlank); // also clears faults and the log
    // Another unit in the same fixture: its family and EEPROM (128 bytes),
    // RAM as initialRam(), write enable off. Faults set for the fixture stay
    // armed; the log is cleared.
    void swapUnit(Family family, const QByteArray &eeprom);
    Family family() const;

    // Whether a datagram is a KAMO request at all: 8 bytes or more, byte 0
    // 0xFF, command 0x80 (write) or 0xC0 (read). Others get no reply.
    static bool isKamoRequest(const QByteArray &request);

    // The contents resetDevice() gives, 128 bytes each (see the memory model above).
    static QByteArray initialRam(Family family);                // 0xFFFFFF00 to 0xFFFFFF7F
    static QByteArray initialEeprom(Family family, bool blank); // 0xFFFFFC00 to 0xFFFFFC7F

    // Faults. injectNext queues faults for the next transactions, one each;
    // injectAt applies to requests for exactly that start address (times < 0:
    // always), after the first `skip` of them have passed unharmed.
    void injectNext(Fault fault);
    void injectAt(quint32 address, Fault fault, Op op = Op::Any, int times = -1, int skip = 0);
    void clearFaults();

    // What happened, in order.
    QList<Transaction> transactions() const;
    QList<Violation> violations() const;
    int transactionCount() const;
    // Waits (without an event loop) until at least count transactions are logged.
    bool waitForTransactions(int count, int timeoutMs) const;
    void clearLog(); // transactions and violations

    // Whether the unit is in its fixture (it starts so). requestsWhileAbsent()
    // counts the requests swallowed since the last setPresent(false), so that
    // a caller can tell that a poller saw the fixture empty.
    void setPresent(bool present);
    bool isPresent() const;
    int requestsWhileAbsent() const;

    // Called on the simulator's thread for each transaction, before its reply
    // is sent (command-line logging).
    void setObserver(std::function<void(const Transaction &)> observer);

private:
    struct AddressFault {
        quint32 address;
        Fault fault;
        Op op;
        int times;
        int skip;
    };

    // A reply due later (Delay faults); only the worker thread touches these.
    struct PendingReply {
        QByteArray bytes;
        quint32 toAddress; // IPv4, host byte order
        quint16 toPort;
        qint64 dueMs;
    };

    // A reply as it leaves: its bytes, the socket it is sent from, and how
    // long it waits first.
    struct Outgoing {
        QByteArray bytes;
        int socket;
        qint64 delayMs;
    };

    void closeSockets();
    void run();
    int sendDueReplies();
    bool receive(int timeoutMs, QByteArray &request, quint32 &fromAddress, quint16 &fromPort);
    void answer(const QByteArray &request, quint32 fromAddress, quint16 fromPort);
    Outgoing perform(const QByteArray &request, Transaction &t);
    void applyFault(const Transaction &t, Outgoing &reply) const;
    void sendReply(int socket, const QByteArray &bytes, quint32 toAddress, quint16 toPort);
    Fault takeFault(quint32 address, bool isWrite);
    QByteArray handle(const QByteArray &request, Transaction &t, int transactionIndex);
    quint8 byteAt(quint32 address) const;
    void loadUnit(Family family, const QByteArray &eeprom);

    mutable std::mutex mutex;
    std::map<quint32, quint8> mem;
    QList<Fault> nextFaults;
    QList<AddressFault> addressFaults;
    QList<Transaction> log;
    QList<Violation> violationLog;
    std::function<void(const Transaction &)> observer;
    Family currentFamily = Family::Xg;
    QList<PendingReply> pending;

    int fd = -1;
    int otherFd = -1; // source of OtherPort replies
    quint16 boundPort = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> present{true};
    std::atomic<int> swallowed{0};
    std::thread worker;
};

#endif // KAMOSIMULATOR_H
