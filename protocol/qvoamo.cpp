#include "qvoamo.h"

#include "devicemap.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QThread>
#include <QtDebug>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace
{

std::atomic<bool> errorStreamDiagnostics{true};

} // namespace

void QVoAmo::setErrorStreamDiagnostics(bool on)
{
    errorStreamDiagnostics = on;
}

QVoAmo::QVoAmo() : QObject(nullptr)
{
    // The counter's start carries no meaning; the device only echoes it.
    header = Kamo::makeHeader(Kamo::CommandRead, 1, 0, 0);
    // Device traffic goes to the typed address itself: a proxy from the
    // environment or the application would relay EEPROM writes elsewhere.
    socket.setProxy(QNetworkProxy::NoProxy);
}

QVoAmo::~QVoAmo() = default;

void QVoAmo::setHeader(quint8 command, quint32 address, quint8 length)
{
    // The ID wraps from 255 to 0.
    header = Kamo::makeHeader(command, quint8(header.id + 1), address, length);
}

bool QVoAmo::portUnreachable()
{
#ifdef Q_OS_UNIX
    // Qt's own checks (hasPendingDatagrams, pendingDatagramSize) take the
    // socket's error and drop it; a peek without waiting sees it and leaves
    // a datagram where it is.
    if (socket.state() != QAbstractSocket::ConnectedState)
        return false;
    char byte = 0;
    const auto got = ::recv(int(socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && errno == ECONNREFUSED;
#else
    return false;
#endif
}

bool QVoAmo::waitForDatagram()
{
    // Only a connected socket has a socket engine to ask: after a null target
    // address it is stuck in host lookup (asking crashes), and after an ICMP
    // error it is closed (asking warns). Such a wait simply runs out.
    const auto pending = [this] {
        return socket.state() == QAbstractSocket::ConnectedState && socket.hasPendingDatagrams();
    };
    // On loopback the ICMP error is there before the first look.
    const auto unreachable = [this] {
        refused = unreachableAtOnce && portUnreachable();
        return refused;
    };
    const int total = qMax(0, replyWaitMs);
    for (int waited = 0; waited < total; waited += WaitRoundMs) {
        const int roundMs = qMin(WaitRoundMs, total - waited);
        if (unreachable())
            return false;
        if (pending())
            return true;
        QElapsedTimer elapsed;
        elapsed.start();
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForReadyRead(roundMs);
        if (unreachable())
            return false;
        if (pending())
            return true;
        // "Ready" without a datagram (an ICMP error, a closed socket) must not
        // turn into a busy loop: sleep out the rest of the round.
        const qint64 left = roundMs - elapsed.elapsed();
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
    const int n = length & Kamo::MaxLength;
    setHeader(Kamo::CommandWrite, address, quint8(n));
    refused = false;
    const QByteArray request = Kamo::writeRequest(header, data);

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
            } else if (Kamo::isWriteReply(reply, received, header.id)) {
                result = n;
            } else {
                qDebug("QVoAmo::write read %02X %02X %02X ", quint8(reply[0]), quint8(reply[1]),
                       quint8(reply[2]));
                if (errorStreamDiagnostics)
                    perror("QVoAmo::Write/read ack error ");
            }
        }
    }
    closeSocket();
    return result;
}

int QVoAmo::read(quint32 address, char *buffer, int length)
{
    const int n = length & Kamo::MaxLength;
    setHeader(Kamo::CommandRead, address, quint8(n));
    refused = false;

    QByteArray reply(n + Kamo::HeaderSize, '\0');
    socket.connectToHost(targetAddress, targetPort, QIODevice::ReadWrite);
    int result = -1;
    const qint64 sent = socket.write(Kamo::readRequest(header));
    if (sent != Kamo::HeaderSize) {
        // Nothing went out (no usable target): no reply to wait for.
        qDebug("QVoAmo::Read Could not write AMO sock.write returns %lld %s",
               static_cast<long long>(sent), socket.errorString().toUtf8().constData());
    } else if (!waitForDatagram()) {
        if (n > 0)
            std::memcpy(buffer, reply.constData() + Kamo::HeaderSize, size_t(n));
    } else {
        const qint64 received = socket.read(reply.data(), reply.size());
        if (received < Kamo::HeaderSize) {
            // Nothing or less than a header: no data to report. (A reply of
            // 3 to 7 bytes would otherwise give a negative byte count.)
            if (errorStreamDiagnostics)
                perror("read");
        } else if (Kamo::isReadReply(reply.constData(), received, header.id)) {
            if (n > 0)
                std::memcpy(buffer, reply.constData() + Kamo::HeaderSize, size_t(n));
            result = int(received - Kamo::HeaderSize);
        } else if (errorStreamDiagnostics) {
            fprintf(stderr, "QVoAmo::Read address 0x%08lX size %u Error\n",
                    static_cast<unsigned long>(address), unsigned(n));
            fprintf(stderr, "KAMO_VER %02X (%02X) COMMAND %02X (%02X) ID = %u (%u)\n",
                    quint8(reply[0]), Kamo::Version, quint8(reply[1]), Kamo::ReplyRead,
                    quint8(reply[2]), unsigned(header.id));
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
