// Times as the reports show them: ISO 8601 with the offset for JSON and
// the history, local time to the second for a spreadsheet's CSV (or ISO
// 8601 there too, when asked).

#include "csv.h"
#include "eventreports.h"

#include <QTimeZone>

QString csvTimeText(const QDateTime &time, CsvTimes times)
{
    if (times == CsvTimes::Iso)
        return localTimeText(time);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QString();
}

QString csvTimeColumn(const char *name, CsvTimes times)
{
    // Each ISO 8601 time carries its offset: the header needs no zone.
    if (times == CsvTimes::Iso)
        return QLatin1String(name);
    const QString zone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    return Production::csvCell(QStringLiteral("%1 (%2)").arg(
        QLatin1String(name), zone.isEmpty() ? QStringLiteral("local time") : zone));
}

QString localTimeText(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // Written out here: Qt gives "Z" instead of an offset of zero.
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QStringLiteral("%1%2:%3")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}
