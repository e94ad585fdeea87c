/*
 * Turns the simulator's logged requests into one text line each and builds the same lines for
 * expected traffic, so a test compares whole sequences as string lists. describeRequest and rd/wr
 * share addressAndLength, which keeps both sides in one format. The remaining helpers count
 * writes, report violations, filter the client's log and build byte images.
 */
#include "traffic.h"

#include "devicemap.h"
#include "kamosimulator.h"

#include <QtEndian>

namespace
{

constexpr quint8 KamoMarker = 0xFF;
constexpr quint8 ReadCommand = 0xC0;
constexpr quint8 WriteCommand = 0x80;
constexpr int HeaderSize = 8;

// Address as eight lowercase hex digits, zero padded, then the length in decimal: address 0x1A
// with n 3 gives "0000001a 3".
QString addressAndLength(quint32 address, int n)
{
    return QString("%1 %2").arg(address, 8, 16, QLatin1Char('0')).arg(n);
}

} // namespace

QString describeRequest(const QByteArray &r)
{
    // Requests shorter than the 8-byte header, or not starting with the marker byte, are not
    // parsed further.
    if (r.size() < HeaderSize || quint8(r[0]) != KamoMarker)
        return "malformed " + r.toHex();
    const quint8 command = quint8(r[1]);
    // Byte 3 is the length and bytes 4 to 7 the big-endian address; byte 2 is not checked. A read
    // of 4 bytes at 0xFFFFFF08 gives "R ffffff08 4".
    const int n = quint8(r[3]);
    const QString head = addressAndLength(qFromBigEndian<quint32>(r.constData() + 4), n);
    if (command == ReadCommand && r.size() == HeaderSize)
        return "R " + head;
    // A write must carry exactly n data bytes after the header; any other size falls through to
    // malformed.
    if (command == WriteCommand && r.size() == HeaderSize + n)
        return "W " + head + " " + r.mid(HeaderSize).toHex();
    return "malformed " + r.toHex();
}

QStringList trafficOf(const KamoSimulator &sim)
{
    QStringList lines;
    for (const auto &t : sim.transactions())
        lines << describeRequest(t.request);
    return lines;
}

int writeCount(const KamoSimulator &sim)
{
    int writes = 0;
    for (const auto &t : sim.transactions())
        writes += t.request.size() > 1 && quint8(t.request[1]) == WriteCommand;
    return writes;
}

QString rd(quint32 address, int n)
{
    return "R " + addressAndLength(address, n);
}

QString wr(quint32 address, const QByteArray &data)
{
    return "W " + addressAndLength(address, data.size()) + " " + data.toHex();
}

QString enableOn()
{
    // On is a single 0x00 byte written to the enable address, off a single 0xff byte.
    return wr(DeviceMap::EepromWriteEnable, QByteArray(1, '\x00'));
}

QString enableOff()
{
    return wr(DeviceMap::EepromWriteEnable, QByteArray(1, '\xff'));
}

QStringList checkStage()
{
    return {rd(DeviceMap::TypeTagAddress, 4), rd(DeviceMap::EepromState, 1)};
}

bool noViolations(const KamoSimulator &sim)
{
    const auto violations = sim.violations();
    for (const auto &v : violations)
        qWarning("violation %d at %08X in transaction %d", int(v.kind), v.address, v.transaction);
    return violations.isEmpty();
}

QStringList clientWriteLines(const QStringList &debugLog)
{
    QStringList lines;
    for (const QString &line : debugLog)
        if (line.startsWith(QLatin1String("write ")))
            lines << line;
    return lines;
}

QByteArray countingBytes(int first, int count, int step)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(first + i * step));
    return bytes;
}

QByteArray gigabitDefaultSettings()
{
    return QByteArray::fromHex("c0a80a1000180017"
                               "05b4123403e8ea60"
                               "13882bf201f401f4"
                               "3000000000000000"
                               "0000000000000000");
}

int eepromWriteCount(const KamoSimulator &sim)
{
    int n = 0;
    for (const KamoSimulator::Transaction &t : sim.transactions())
        if (t.isWrite && t.address >= 0xFFFFFC00u && t.address <= 0xFFFFFC7Fu)
            ++n;
    return n;
}

QByteArray recordAtPlaces(const QByteArray &eeprom, bool xg)
{
    // XG takes offsets 0 to 15, then 18 to 23; the other family takes 0x12 to 0x17, then 0x40 to
    // 0x4F; both give 22 bytes.
    if (xg)
        return eeprom.mid(0, 16) + eeprom.mid(18, 6);
    return eeprom.mid(0x12, 6) + eeprom.mid(0x40, 16);
}
