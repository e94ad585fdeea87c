/*
 * Escapes the UTF-16 units that could move the cursor, break a line or reorder text, one unit at a
 * time. safeLines splits on "\n" first, so its line breaks survive while every other character
 * goes through safeText.
 */
#include "safetext.h"

#include <QStringList>

namespace
{

bool unsafe(char16_t c)
{
    // Surrogates are outside every range, so characters beyond the BMP pass through unchanged as
    // pairs.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString escaped(char16_t c)
{
    switch (c) {
    case u'\n':
        return QStringLiteral("\\n");
    case u'\r':
        return QStringLiteral("\\r");
    case u'\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    if (c < 0x100)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

} // namespace

QString safeText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (unsafe(c.unicode()))
            shown += escaped(c.unicode());
        else
            shown += c;
    }
    return shown;
}

QString safeLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = safeText(line);
    return lines.join(QLatin1Char('\n'));
}
