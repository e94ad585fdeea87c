/*
 * Plays a KAMO device for tests: one address-to-byte map holds the RAM settings block and the
 * EEPROM, and requests read and change it over datagrams. perform() decodes a request's header,
 * picks a fault with takeFault(), applies the request to memory in handle(), then lets
 * applyFault() mangle, delay or redirect the reply. One mutex guards memory, faults, logs and the
 * observer; the private helpers expect it already held. An EEPROM write while the write-enable
 * byte is off, and any write into the RAM settings block, are logged as violations carrying the
 * transaction's index in the log.
 */
#include "kamosimulator.h"

#include "devicemap.h"

#include <QElapsedTimer>

#include <chrono>

namespace
{

// The datagram format as the device has it, kept apart from the client's
// (kamo/kamopacket.h): a mistake there must not be mirrored by the peer the
// tests run against.
constexpr quint8 KamoVersion = 0xFF;
// Each reply's command byte is its request's with 0x08 set (0x80 becomes 0x88, 0xC0 becomes 0xC8);
// a refusal sets 0x09 instead.
constexpr quint8 CommandWrite = 0x80;
constexpr quint8 CommandRead = 0xC0;
constexpr quint8 ReplyWrite = 0x88;
constexpr quint8 ReplyRead = 0xC8;
constexpr quint8 RefusedWrite = 0x89;
constexpr quint8 RefusedRead = 0xC9;
// The header's bytes as perform() reads them: byte 1 the command, byte 2 the one WrongId alters,
// byte 3 the length, bytes 4 to 7 the address.
constexpr int HeaderSize = 8;
// The EEPROM, and the RAM settings block with its extension area.
constexpr int BlockSize = DeviceMap::EepromSize;
// Equal sizes let one loop over BlockSize fill both areas in loadUnit().
static_assert(DeviceMap::RamSettingsBlockEnd - DeviceMap::RamSettings + 1 == BlockSize,
              "the RAM settings block and the EEPROM have the same size");
// The end is inclusive, as inEeprom() compares with <=.
constexpr quint32 EepromEnd = DeviceMap::EepromBase + BlockSize - 1;
constexpr quint8 GigabitTag[] = {'V', 'R', 'L', '1'};

bool inEeprom(quint32 address)
{
    return address >= DeviceMap::EepromBase && address <= EepromEnd;
}

bool inRamBlock(quint32 address)
{
    return address >= DeviceMap::RamSettings && address <= DeviceMap::RamSettingsBlockEnd;
}

} // namespace

KamoSimulator::KamoSimulator(Family family, bool eepromBlank)
{
    resetDevice(family, eepromBlank);
}

KamoSimulator::~KamoSimulator()
{
    stop();
}

QByteArray KamoSimulator::initialRam(Family family)
{
    // The filler makes each byte differ from its neighbours, 0x10 at index 0 and 0x11 at 1,
    // wrapping past 0xFF; the type tag then overwrites its own slice.
    QByteArray ram(BlockSize, '\0');
    for (int i = 0; i < BlockSize; ++i)
        ram[i] = char(0x10 + i);
    for (int i = 0; i < DeviceMap::TypeTagSize; ++i)
        ram[DeviceMap::TypeTagImageOffset + i] =
            family == Family::Xg ? DeviceMap::XgTypeTag[i] : char(GigabitTag[i]);
    return ram;
}

QByteArray KamoSimulator::initialEeprom(Family family, bool blank)
{
    Q_UNUSED(family) // both families keep the same initialized pattern
    QByteArray eeprom(BlockSize, char(DeviceMap::BlankByte));
    if (blank)
        return eeprom;
    // Index 0 holds 0xC0 and index 1 holds 0xBF; the state byte is then set on its own.
    for (int i = 0; i < BlockSize; ++i)
        eeprom[i] = char(0xC0 - i);
    eeprom[int(DeviceMap::EepromState - DeviceMap::EepromBase)] = 0x01;
    return eeprom;
}

void KamoSimulator::resetDevice(Family family, bool eepromBlank)
{
    // The image is built before the lock is taken; unlike swapUnit(), a reset also drops every
    // injected fault.
    const QByteArray eeprom = initialEeprom(family, eepromBlank);
    std::lock_guard<std::mutex> lock(mutex);
    loadUnit(family, eeprom);
    nextFaults.clear();
    addressFaults.clear();
}

void KamoSimulator::swapUnit(Family family, const QByteArray &eeprom)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A swapped unit keeps the injected faults and the presence flag.
    loadUnit(family, eeprom);
}

// Called with the mutex held.
void KamoSimulator::loadUnit(Family family, const QByteArray &eeprom)
{
    const QByteArray ram = initialRam(family);
    currentFamily = family;
    mem.clear();
    for (int i = 0; i < BlockSize; ++i) {
        mem[DeviceMap::RamSettings + quint32(i)] = quint8(ram[i]);
        // A shorter image is padded with 0xff; an unchanged length gives the first BlockSize
        // bytes.
        mem[DeviceMap::EepromBase + quint32(i)] = quint8(i < eeprom.size() ? eeprom[i] : '\xff');
    }
    // Each loaded unit starts with EEPROM writes disabled, so a client has to enable them first.
    mem[DeviceMap::EepromWriteEnable] = DeviceMap::WriteEnableOff;
    log.clear();
    violationLog.clear();
}

KamoSimulator::Family KamoSimulator::family() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentFamily;
}

quint8 KamoSimulator::byteAt(quint32 address) const
{
    const auto it = mem.find(address);
    // Unmapped addresses read as 0x00 without being added to the map.
    return it == mem.end() ? 0x00 : it->second;
}

QByteArray KamoSimulator::memory(quint32 address, int length) const
{
    std::lock_guard<std::mutex> lock(mutex);
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i)
        bytes[i] = char(byteAt(address + quint32(i)));
    return bytes;
}

void KamoSimulator::setMemory(quint32 address, const QByteArray &bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < bytes.size(); ++i)
        mem[address + quint32(i)] = quint8(bytes[i]);
}

QByteArray KamoSimulator::eeprom() const
{
    return memory(DeviceMap::EepromBase, BlockSize);
}

QByteArray KamoSimulator::ramSettings() const
{
    return memory(DeviceMap::RamSettings, BlockSize);
}

void KamoSimulator::setPresent(bool isThere)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!isThere)
        swallowed = 0;
    present = isThere;
}

bool KamoSimulator::isPresent() const
{
    return present;
}

int KamoSimulator::requestsWhileAbsent() const
{
    return swallowed;
}

bool KamoSimulator::writeEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return byteAt(DeviceMap::EepromWriteEnable) == DeviceMap::WriteEnableOn;
}

void KamoSimulator::injectNext(Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    nextFaults.append(fault);
}

void KamoSimulator::injectAt(quint32 address, Fault fault, Op op, int times, int skip)
{
    std::lock_guard<std::mutex> lock(mutex);
    addressFaults.append(AddressFault{address, fault, op, times, skip});
}

void KamoSimulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex);
    nextFaults.clear();
    addressFaults.clear();
}

QList<KamoSimulator::Transaction> KamoSimulator::transactions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

QList<KamoSimulator::Violation> KamoSimulator::violations() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return violationLog;
}

int KamoSimulator::transactionCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log.size();
}

bool KamoSimulator::waitForTransactions(int count, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    // Polls every 2 ms, locking once per poll; asking for 3 transactions with a 100 ms timeout
    // gives false if fewer than 3 are logged by then.
    while (transactionCount() < count) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void KamoSimulator::clearLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
    violationLog.clear();
}

void KamoSimulator::setObserver(std::function<void(const Transaction &)> newObserver)
{
    std::lock_guard<std::mutex> lock(mutex);
    observer = std::move(newObserver);
}

// Called with the mutex held.
KamoSimulator::Fault KamoSimulator::takeFault(quint32 address, bool isWrite)
{
    // A queued next fault wins over any address fault and is taken whatever the request's address
    // or direction.
    if (!nextFaults.isEmpty())
        return nextFaults.takeFirst();
    for (int i = 0; i < addressFaults.size(); ++i) {
        AddressFault &candidate = addressFaults[i];
        if (candidate.address != address)
            continue;
        if ((candidate.op == Op::Read && isWrite) || (candidate.op == Op::Write && !isWrite))
            continue;
        // With skip 2 and times 1, the first two matching requests pass, the third gets the fault
        // and the entry is removed.
        if (candidate.skip > 0) {
            --candidate.skip;
            return Fault{};
        }
        const Fault fault = candidate.fault;
        // A times of zero or less never reaches zero here, so such a fault stays for every later
        // match.
        if (candidate.times > 0 && --candidate.times == 0)
            addressFaults.removeAt(i);
        return fault;
    }
    return Fault{};
}

// Called with the mutex held. Applies the request to memory and returns the
// reply as the device would send it (before faults that mangle it on the way).
QByteArray KamoSimulator::handle(const QByteArray &request, Transaction &t, int transactionIndex)
{
    const int n = t.length;
    // The reply starts as the request's header with only the command byte replaced, so id, length
    // and address are echoed.
    QByteArray reply = request.left(HeaderSize);
    if (t.isWrite) {
        reply[1] = char(ReplyWrite);
        // These faults leave memory as it was; ReplyLost is not among them, so its write is stored
        // although no reply leaves.
        if (t.fault.kind == FaultKind::NoReply || t.fault.kind == FaultKind::WrongCommand ||
            t.fault.kind == FaultKind::Unstored)
            return reply; // lost, refused or not stored: memory stays as it was
        const bool enabled = byteAt(DeviceMap::EepromWriteEnable) == DeviceMap::WriteEnableOn;
        bool eepromRefused = false;
        bool ramWritten = false;
        // Only data actually present is written: a length of 16 with 10 data bytes writes 10.
        const int available = qMin(n, request.size() - HeaderSize);
        for (int i = 0; i < available; ++i) {
            const quint32 a = t.address + quint32(i);
            // Each disabled EEPROM byte is skipped, but the violation is logged once per
            // transaction, at the first such address.
            if (inEeprom(a) && !enabled) {
                if (!eepromRefused)
                    violationLog.append(
                        Violation{ViolationKind::EepromWriteWhileDisabled, a, transactionIndex});
                eepromRefused = true;
                continue;
            }
            // RAM block writes are stored; only the first address of each transaction is logged.
            if (inRamBlock(a) && !ramWritten) {
                violationLog.append(Violation{ViolationKind::RamWrite, a, transactionIndex});
                ramWritten = true;
            }
            mem[a] = quint8(request[HeaderSize + i]);
        }
    } else {
        reply[1] = char(ReplyRead);
        // A read replies with the header and then length bytes from memory.
        for (int i = 0; i < n; ++i)
            reply.append(char(byteAt(t.address + quint32(i))));
    }
    return reply;
}

bool KamoSimulator::isKamoRequest(const QByteArray &request)
{
    return request.size() >= HeaderSize && quint8(request[0]) == KamoVersion &&
           (quint8(request[1]) == CommandWrite || quint8(request[1]) == CommandRead);
}

// Called with the mutex held. What the transaction's fault does to its reply
// on the way: the bytes, the socket they leave from, or their delay.
void KamoSimulator::applyFault(const Transaction &t, Outgoing &reply) const
{
    switch (t.fault.kind) {
    case FaultKind::None:
        break;
    case FaultKind::NoReply:
    case FaultKind::ReplyLost:
        reply.bytes.clear();
        break;
    case FaultKind::WrongId:
        // The id byte is raised by one, wrapping from 0xFF to 0x00.
        reply.bytes[2] = char(quint8(reply.bytes[2]) + 1);
        break;
    case FaultKind::WrongCommand:
        reply.bytes[1] = char(t.isWrite ? RefusedWrite : RefusedRead);
        break;
    case FaultKind::ShortReply:
        // The reply is cut to between 0 and 7 bytes, always short of a full header.
        reply.bytes.truncate(qBound(0, t.fault.value, HeaderSize - 1));
        break;
    case FaultKind::HeaderOnly:
        reply.bytes.truncate(HeaderSize);
        break;
    case FaultKind::FewerData:
        if (!t.isWrite)
            reply.bytes.truncate(HeaderSize + qBound(0, t.fault.value, t.length));
        break;
    case FaultKind::Delay:
        reply.delayMs = qMax(0, t.fault.value);
        break;
    case FaultKind::OtherPort:
        // The reply leaves from the second socket instead of the one the request came in on.
        reply.socket = otherFd;
        break;
    case FaultKind::ExtraData:
        // value bytes of 0xEE follow the real reply.
        reply.bytes.append(QByteArray(qMax(0, t.fault.value), char(0xEE)));
        break;
    case FaultKind::Unstored:
        break; // the reply is the usual acknowledgement
    }
}

// Called with the mutex held. Performs a KAMO request with its fault, if any,
// and fills in the transaction; the reply as it leaves.
KamoSimulator::Outgoing KamoSimulator::perform(const QByteArray &request, Transaction &t)
{
    // Bytes 1 to 7 are read here, so the request needs the full header that isKamoRequest()
    // checks.
    t.isWrite = quint8(request[1]) == CommandWrite;
    t.length = quint8(request[3]);
    // The address is big-endian: bytes 00 01 02 03 give 0x00010203.
    t.address = (quint32(quint8(request[4])) << 24) | (quint32(quint8(request[5])) << 16) |
                (quint32(quint8(request[6])) << 8) | quint32(quint8(request[7]));
    t.fault = takeFault(t.address, t.isWrite);
    // The log's current size is the index given to any violation this request raises.
    Outgoing reply{handle(request, t, log.size()), fd, 0};
    applyFault(t, reply);
    // NoReply and ReplyLost count as unanswered; both leave the reply's bytes empty after
    // applyFault().
    t.answered = t.fault.kind != FaultKind::NoReply && t.fault.kind != FaultKind::ReplyLost;
    return reply;
}
