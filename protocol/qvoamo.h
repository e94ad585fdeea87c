#ifndef QVOAMO_H
#define QVOAMO_H

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

// Header of every KAMO request, copied byte for byte to the datagram.
struct KamoHeader {
    quint8 ver;
    quint8 command;
    quint8 id;
    quint8 length;
    quint32 address; // network byte order
};
static_assert(sizeof(KamoHeader) == 8, "KamoHeader must have no padding");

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

    static constexpr quint8 KamoVersion = 0xFF;
    static constexpr quint8 CommandWrite = 0x80;
    static constexpr quint8 CommandRead = 0xC0;
    static constexpr quint8 ReplyWrite = 0x88;
    static constexpr quint8 ReplyRead = 0xC8;
    static constexpr int HeaderSize = 8;
    static constexpr int WaitRounds = 10;
    static constexpr int WaitRoundMs = 500;
    static constexpr int ReplyBufferSize = 2048;

private:
    void setHeader(quint8 command, quint32 address, quint8 length);
    bool waitForDatagram();
    void closeSocket(); // every transaction ends here, whatever its outcome

    KamoHeader header;

public:
    quint16 targetPort = 4660;
    QHostAddress targetAddress;

private:
    QUdpSocket socket;
};

#endif // QVOAMO_H
