#ifndef KAMOPACKET_H
#define KAMOPACKET_H

#include <QByteArray>
#include <QtGlobal>

// The KAMO datagram format: an 8-byte header (version 0xFF, command, ID,
// length, big-endian 32-bit address), the data of a write after it, and the
// replies that count as the device's answer to a request.
namespace Kamo
{

constexpr quint8 Version = 0xFF;
constexpr quint8 CommandWrite = 0x80;
constexpr quint8 CommandRead = 0xC0;
constexpr quint8 ReplyWrite = 0x88;
constexpr quint8 ReplyRead = 0xC8;
constexpr int HeaderSize = 8;
constexpr int MaxLength = 255; // the length field is one byte

// Header of every request, copied byte for byte to the datagram.
struct Header {
    quint8 ver;
    quint8 command;
    quint8 id;
    quint8 length;
    quint32 address; // network byte order
};
static_assert(sizeof(Header) == HeaderSize, "Kamo::Header must have no padding");

Header makeHeader(quint8 command, quint8 id, quint32 address, quint8 length);

// A write request: header and length data bytes; a read request: the header alone.
QByteArray writeRequest(const Header &header, const char *data);
QByteArray readRequest(const Header &header);

// A reply answers request `id` when it starts with the version, the reply
// command and the ID. A write reply needs those three bytes; a read reply
// its whole header, the data follow it.
bool isWriteReply(const char *reply, qint64 size, quint8 id);
bool isReadReply(const char *reply, qint64 size, quint8 id);

} // namespace Kamo

#endif // KAMOPACKET_H
