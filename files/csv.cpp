/*
 * Escapes, marks and quotes a cell. The quote test runs after the escaping, so it sees the text as
 * it will be written.
 */
#include "csv.h"

namespace Production
{

QString csvCell(const QString &text)
{
    QString cell;
    cell.reserve(text.size() + 2);
    if (!text.isEmpty()) {
        const QChar first = text.at(0);
        if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
            first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r'))
            cell += QLatin1Char('\'');
    }
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // For example, ESC (0x1B) becomes the four characters \x1b; a leading tab gets the mark
        // and then becomes \x09.
        const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        if (control && c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            cell += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            cell += c;
    }
    const bool quote = cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) ||
                       cell.contains(QLatin1Char('\n')) || cell.contains(QLatin1Char('\r')) ||
                       cell != cell.trimmed();
    if (!quote)
        return cell;
    cell.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + cell + QLatin1Char('"');
}

} // namespace Production
