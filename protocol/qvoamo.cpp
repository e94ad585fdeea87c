#include "protocol/qvoamo.h"

#include "device/devicemap.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QThread>
#include <QtDebug>
#include <QtEndian>

#include <cstdio>
#include <cstring>

QVoAmo::QVoAmo() : QObject(nullptr)
{
    header.ver = KamoVersion;
    header.command = CommandRead;
    header.id = 0;
    header.length = 0;
    header.address = 0;
    // The counter's start carries no meaning; the device only echoes it.
    ++header.id;
    // Device traffic goes to the typed address itself: a proxy from the
    // environment or the application would relay EEPROM writes elsewhere.
    socket.setProxy(QNetworkProxy::NoProxy);
}

QVoAmo::~QVoAmo() = default;

void QVoAmo::setHeader(quint8 command, quint32 address, quint8 length)
{
    header.ver = KamoVersion;
    ++header.id; // wraps from 255 to 0
    header.command = command;
    header.length = length;
    header.address = qToBigEndian(address);
}

bool QVoAmo::waitForDatagram()
{
    // Only a connected socket has a socket engine to ask: after a null target
    // address it is stuck in host lookup (asking crashes), and after an ICMP
    // error it is closed (asking warns). Such a wait simply runs out.
    const auto pending = [this] {
        return socket.state() == QAbstractSocket::ConnectedState && socket.hasPendingDatagrams();
    };
    for (int round = 0; round < WaitRounds; ++round) {
        if (pending())
            return true;
        QElapsedTimer elapsed;
        elapsed.start();
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForReadyRead(WaitRoundMs);
        if (pending())
            return true;
        // "Ready" without a datagram (an ICMP error, a closed socket) must not
        // turn into a busy loop: sleep out the rest of the round.
        const qint64 left = WaitRoundMs - elapsed.elapsed();
        if (left > 0)
            QThread::msleep(static_cast<unsigned long>(left));
    }
    return false;
}

void QVoAmo::closeSocket()
{
    socket.disconnectFromHost();
    // A socket still in host lookup (null target address) only notes the
    // close for later and would refuse every further connectToHost.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.abort();
}

int QVoAmo::write(quint32 address, const char *data, int length)
{
    const int n = length & 0xFF;
    setHeader(CommandWrite, address, quint8(n));

    QByteArray request(n + HeaderSize, '\0');
    std::memcpy(request.data(), &header, HeaderSize);
    if (n > 0)
        std::memcpy(request.data() + HeaderSize, data, size_t(n));

    socket.connectToHost(targetAddress, targetPort, QIODevice::ReadWrite);
    int result = -1;
    const qint64 sent = socket.write(request);
    if (sent != request.size()) {
        qDebug("QVoAmo::Write Could not write AMO sock.write returns %lld %s",
               static_cast<long long>(sent), socket.errorString().toUtf8().constData());
    } else {
        char reply[ReplyBufferSize];
        std::memset(reply, 0, sizeof reply);
        if (waitForDatagram()) {
            QHostAddress sender;
            quint16 senderPort = 0;
            const qint64 received = socket.readDatagram(reply, sizeof reply, &sender, &senderPort);
            if (received >= 0 && received <= 2) {
                qDebug("QVoAmo::write read ack return %lld", static_cast<long long>(received));
            } else if (quint8(reply[0]) == KamoVersion && quint8(reply[1]) == ReplyWrite &&
                       quint8(reply[2]) == header.id) {
                result = n;
            } else {
                qDebug("QVoAmo::write read %02X %02X %02X ", quint8(reply[0]), quint8(reply[1]),
                       quint8(reply[2]));
                perror("QVoAmo::Write/read ack error ");
            }
        }
    }
    closeSocket();
    return result;
}

int QVoAmo::read(quint32 address, char *buffer, int length)
{
    const int n = length & 0xFF;
    setHeader(CommandRead, address, quint8(n));

    QByteArray reply(n + HeaderSize, '\0');
    socket.connectToHost(targetAddress, targetPort, QIODevice::ReadWrite);
    int result = -1;
    const qint64 sent = socket.write(reinterpret_cast<const char *>(&header), HeaderSize);
    if (sent != HeaderSize) {
        // Nothing went out (no usable target): no reply to wait for.
        qDebug("QVoAmo::Read Could not write AMO sock.write returns %lld %s",
               static_cast<long long>(sent), socket.errorString().toUtf8().constData());
    } else if (!waitForDatagram()) {
        if (n > 0)
            std::memcpy(buffer, reply.constData() + HeaderSize, size_t(n));
    } else {
        const qint64 received = socket.read(reply.data(), reply.size());
        if (received < HeaderSize) {
            // Nothing or less than a header: no data to report. (A reply of
            // 3 to 7 bytes would otherwise give a negative byte count.)
            perror("read");
        } else if (quint8(reply[0]) == KamoVersion && quint8(reply[1]) == ReplyRead &&
                   quint8(reply[2]) == header.id) {
            if (n > 0)
                std::memcpy(buffer, reply.constData() + HeaderSize, size_t(n));
            result = int(received - HeaderSize);
        } else {
            fprintf(stderr, "QVoAmo::Read address 0x%08lX size %u Error\n",
                    static_cast<unsigned long>(address), unsigned(n));
            fprintf(stderr, "KAMO_VER %02X (%02X) COMMAND %02X (%02X) ID = %u (%u)\n",
                    quint8(reply[0]), KamoVersion, quint8(reply[1]), ReplyRead, quint8(reply[2]),
                    unsigned(header.id));
            perror("QVoAmo::Read recvfrom");
        }
    }
    closeSocket();
    return result;
}

bool QVoAmo::setEepromWriteEnable(bool enable)
{
    const char value = char(enable ? DeviceMap::WriteEnableOn : DeviceMap::WriteEnableOff);
    return write(DeviceMap::EepromWriteEnable, &value, 1) == 1;
}

bool QVoAmo::eepromNeedsInit(bool *error)
{
    char state = 0;
    if (read(DeviceMap::EepromState, &state, 1) != 1) {
        *error = true;
        return false;
    }
    *error = false;
    return (quint8(state) & DeviceMap::EepromNeedsInitBit) != 0;
}
