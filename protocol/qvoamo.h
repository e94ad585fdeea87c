#ifndef QVOAMO_H
#define QVOAMO_H

#include "kamopacket.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

// Synchronous client of the device's register-access protocol: one request
// datagram, one reply datagram per call, blocking the calling thread.
class QVoAmo : public QObject
{
    Q_OBJECT
public:
    QVoAmo();
    ~QVoAmo() override;

    int write(quint32 address, const char *data, int length);
    int read(quint32 address, char *buffer, int length);
    bool setEepromWriteEnable(bool enable);
    bool eepromNeedsInit(bool *error);

    static constexpr int WaitRounds = 10;
    static constexpr int WaitRoundMs = 500;
    static constexpr int ReplyBufferSize = 2048;

    // The longest wait for one reply, in rounds of WaitRoundMs (the last one
    // shortened to what is left); the default is WaitRounds full rounds.
    int replyWaitMs = WaitRounds * WaitRoundMs;

    // Ends a wait at once when the system reports that nothing listens at
    // the target (ICMP port unreachable): no device is there. Off by
    // default, so the window keeps its full wait; a device that is there but
    // silent still gets the whole wait either way.
    bool unreachableAtOnce = false;
    // The last transaction ended because nothing listens at the target
    // (only noticed with unreachableAtOnce).
    bool lastRefused() const { return refused; }

    // The standard error lines of a failed transaction, on by default. A
    // program that tells of a failure in its own words (the command line
    // without --verbose) turns them off for the whole process.
    static void setErrorStreamDiagnostics(bool on);

private:
    void setHeader(quint8 command, quint32 address, quint8 length);
    bool waitForDatagram();
    bool portUnreachable(); // takes the socket's pending ICMP error, if any
    void closeSocket();     // every transaction ends here, whatever its outcome

    Kamo::Header header;
    bool refused = false;

public:
    quint16 targetPort = 4660;
    QHostAddress targetAddress;

private:
    QUdpSocket socket;
};

#endif // QVOAMO_H
