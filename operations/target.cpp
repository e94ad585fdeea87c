/*
 * Turns the typed address and port texts into a Target, checking the address group by group and
 * reading the port as a decimal number.
 */
#include "target.h"

#include <QStringList>

QHostAddress parseTargetAddress(const QString &text)
{
    const QStringList groups = text.split(QLatin1Char('.'));
    if (groups.size() != 4)
        return QHostAddress();
    quint32 ipv4 = 0;
    for (const QString &group : groups) {
        if (group.isEmpty() || group.size() > 3)
            return QHostAddress();
        int value = 0;
        for (const QChar c : group) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QHostAddress();
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return QHostAddress();
        ipv4 = (ipv4 << 8) | quint32(value);
    }
    // No device answers at these: 0.0.0.0 reaches this machine itself, the
    // others are broadcast and multicast.
    const quint32 firstGroup = ipv4 >> 24;
    if (ipv4 == 0 || ipv4 == 0xFFFFFFFFu || (firstGroup >= 224 && firstGroup <= 239))
        return QHostAddress();
    return QHostAddress(ipv4);
}

int parsePortText(const QString &text, bool *ok)
{
    // A text that is no number sets *ok false and returns 0; the range is not checked, so 99999
    // passes.
    return text.toInt(ok, 10);
}

Target Target::fromTexts(const QString &ipText, const QString &portText)
{
    Target target;
    target.ipText = ipText;
    target.portText = portText;
    target.address = parseTargetAddress(ipText);
    target.port = parsePortText(portText, &target.portOk);
    return target;
}
