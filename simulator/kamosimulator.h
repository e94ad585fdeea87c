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
    void resetDevice(Family family, bool eepromBlank);

    // Faults. injectNext queues faults for the next transactions, one each;
    // injectAt applies to requests for exactly that start address (times < 0: always).
    void injectNext(Fault fault);
    void injectAt(quint32 address, Fault fault, Op op = Op::Any, int times = -1);
    void clearFaults();

    // What happened, in order.
    QList<Transaction> transactions() const;
    QList<Violation> violations() const;
    void clearLog();

    // Called on the simulator's thread after each transaction (command-line logging).
    void setObserver(std::function<void(const Transaction &)> observer);

private:
    struct AddressFault {
        quint32 address;
        Fault fault;
        Op op;
        int times;
    };

    void run();
    Fault takeFault(quint32 address, bool isWrite);
    QByteArray handle(const QByteArray &request, Transaction &t, int transactionIndex);
    quint8 byteAt(quint32 address) const;

    mutable std::mutex mutex;
    std::map<quint32, quint8> mem;
    QList<Fault> nextFaults;
    QList<AddressFault> addressFaults;
    QList<Transaction> log;
    QList<Violation> violationLog;
    std::function<void(const Transaction &)> observer;

    int fd = -1;
    int otherFd = -1; // source of OtherPort replies
    quint16 boundPort = 0;
    std::atomic<bool> running{false};
    std::thread worker;
};

#endif // KAMOSIMULATOR_H
