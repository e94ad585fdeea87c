/*
 * Builds KAMO request datagrams from a Header and recognises replies by their first bytes.
 * makeHeader stores the address in network order, so the struct can be copied into the datagram
 * byte for byte.
 */
#include "kamopacket.h"

#include <QtEndian>

#include <cstring>

namespace Kamo
{

Header makeHeader(quint8 command, quint8 id, quint32 address, quint8 length)
{
    return Header{Version, command, id, length, qToBigEndian(address)};
}

QByteArray writeRequest(const Header &header, const char *data)
{
    QByteArray request(HeaderSize + header.length, '\0');
    std::memcpy(request.data(), &header, HeaderSize);
    // Data is read only for a non-zero length, so a zero-length write may pass a null data
    // pointer.
    if (header.length > 0)
        std::memcpy(request.data() + HeaderSize, data, header.length);
    return request;
}

QByteArray readRequest(const Header &header)
{
    return QByteArray(reinterpret_cast<const char *>(&header), HeaderSize);
}

namespace
{

bool answers(const char *reply, quint8 command, quint8 id)
{
    // Reads reply[0] to reply[2]; the callers check that the reply holds at least those three
    // bytes.
    return quint8(reply[0]) == Version && quint8(reply[1]) == command && quint8(reply[2]) == id;
}

} // namespace

bool isWriteReply(const char *reply, qint64 size, quint8 id)
{
    return size >= 3 && answers(reply, ReplyWrite, id);
}

bool isReadReply(const char *reply, qint64 size, quint8 id)
{
    return size >= HeaderSize && answers(reply, ReplyRead, id);
}

} // namespace Kamo
