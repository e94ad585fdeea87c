#ifndef TARGET_H
#define TARGET_H

#include <QHostAddress>
#include <QString>

// The device address typed by the operator: exactly four decimal groups of
// 0 to 255, leading zeros read as decimal ("192.168.010.010" is
// 192.168.10.10). 0.0.0.0, 255.255.255.255 and the multicast range
// 224.0.0.0 to 239.255.255.255 cannot be a device. Any other text gives the
// null address, which no datagram can be sent to. QHostAddress alone would
// read "010" as octal and accept short forms such as "192.168.1", reaching
// another device.
QHostAddress parseTargetAddress(const QString &text);

// The port text as the operations read it: decimal, ok tells whether it was a number.
int parsePortText(const QString &text, bool *ok = nullptr);

// The device an operation talks to, parsed once from the typed texts, which
// the messages show as typed (the port as converted, e.g. 99999).
struct Target {
    QString ipText;
    QString portText;
    QHostAddress address; // null when the text cannot be a device
    int port = 0;         // the converted port text; 0 when it is no number
    bool portOk = false;

    quint16 wirePort() const { return quint16(port); } // the low 16 bits go on the wire
    static Target fromTexts(const QString &ipText, const QString &portText);
};

#endif // TARGET_H
