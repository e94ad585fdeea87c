/*
 * Turns report rows into CSV text or JSON Lines text, and queries the store for a station's latest
 * result events. Both exports write times in UTC with milliseconds and treat a negative port as no
 * port: an empty CSV cell, a JSON null. recentUnits() returns the already executed query for the
 * caller to step through.
 */
#include "recordstore.h"

#include "csv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace
{

QString reportTime(const QDateTime &time)
{
    // Converting to UTC first lets times taken in different zones compare and sort as plain text.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

QString reportCsv(const QVector<ReportRow> &rows)
{
    // CRLF line ends, with the header columns in the same order as the cells built below.
    QString text = QStringLiteral("time,station,unit,address,port,product,sha256,result\r\n");
    for (const auto &row : rows) {
        // The port is a number; every text goes through csvCell().
        const QStringList cells = {Production::csvCell(reportTime(row.time)),
                                   Production::csvCell(row.station),
                                   Production::csvCell(row.unit),
                                   Production::csvCell(row.address),
                                   row.port < 0 ? QString() : QString::number(row.port),
                                   Production::csvCell(row.product),
                                   Production::csvCell(row.sha256),
                                   Production::csvCell(row.result)};
        text += cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return text;
}

QString reportJsonLines(const QVector<ReportRow> &rows)
{
    QString text;
    for (const auto &row : rows) {
        QJsonObject object;
        object.insert(QStringLiteral("time"), reportTime(row.time));
        object.insert(QStringLiteral("station"), row.station);
        object.insert(QStringLiteral("unit"), row.unit);
        object.insert(QStringLiteral("address"), row.address);
        // JSON has no empty number, so a negative port becomes null rather than being written as
        // -1.
        object.insert(QStringLiteral("port"),
                      row.port < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(row.port));
        object.insert(QStringLiteral("product"), row.product);
        object.insert(QStringLiteral("sha256"), row.sha256);
        object.insert(QStringLiteral("result"), row.result);
        // Compact output keeps each object on a single line, which is what makes the text JSON
        // Lines; JSON encoding does the quoting that csvCell() does for CSV.
        text += QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                QLatin1Char('\n');
    }
    return text;
}

QSqlQuery RecordStore::recentUnits(const QString &station, int limit)
{
    // A closed store yields a default-constructed query, so the caller sees no rows instead of an
    // error.
    if (!isOpen())
        return QSqlQuery();
    // The limit goes into the SQL text rather than being bound; qMax clamps a negative limit, so
    // -5 becomes LIMIT 0 and returns no rows.
    QSqlQuery query(database());
    // The result words as report() gives them, so the table and the export agree.
    query.prepare(QStringLiteral("SELECT e.at, e.unit, r.product, substr(e.sha256, 1, 12), "
                                 "CASE WHEN e.kind = 'found-installed' THEN 'already-installed' "
                                 "WHEN e.to_state = 'available' THEN 'failed' ELSE e.to_state END "
                                 "FROM events e LEFT JOIN records r ON r.sha256 = e.sha256 "
                                 "WHERE e.kind IN ('result', 'found-installed') AND e.station = ? "
                                 "ORDER BY e.id DESC LIMIT %1")
                      .arg(qMax(0, limit)));
    // The station is bound to the only placeholder, at position 0.
    query.bindValue(0, station);
    query.exec();
    // The query comes back positioned before its first row, newest event id first.
    return query;
}
