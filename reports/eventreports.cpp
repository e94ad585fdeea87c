/*
 * Formats store event, attempt, yield and report rows as a text table, CSV or JSON Lines. Shared
 * helpers fix the conventions: a negative number means no value (an empty CSV cell, JSON null), an
 * empty text often becomes JSON null, and every JSON object is written compactly on its own line.
 * History, stream and attempt lines all start from attemptObject() and add keys to it, so their
 * shared fields agree. Each CSV builder writes its header once and then one line per row; the JSON
 * Lines builders only concatenate lines.
 */
#include "eventreports.h"

#include "csv.h"
#include "safetext.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace
{

QString joinCsv(const QStringList &cells)
{
    // CRLF after each line, matching the headers.
    return cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

QString numberCell(qint64 number)
{
    // -1 gives an empty cell, and 0 gives "0".
    return number < 0 ? QString() : QString::number(number);
}

QJsonValue numberOrNull(qint64 number)
{
    // Numbers enter JSON as doubles, which stay exact for whole numbers up to 2^53.
    return number < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(number));
}

QJsonValue textOrNull(const QString &text)
{
    // An empty text and a missing value both read as null.
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QString jsonLine(const QJsonObject &object)
{
    // Compact output keeps one object per line, followed by a single '\n'.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
           QLatin1Char('\n');
}

// The fields that an event's history line and its attempt line share
// (a JSON object's keys come out sorted, whatever the order they go in).
QJsonObject attemptObject(const EventRow &row)
{
    QJsonObject o;
    o.insert(QStringLiteral("time"), localTimeText(row.time));
    o.insert(QStringLiteral("unit"), textOrNull(row.unit));
    o.insert(QStringLiteral("stay"), textOrNull(row.stay));
    o.insert(QStringLiteral("product"), textOrNull(row.product));
    o.insert(QStringLiteral("sha256"), textOrNull(row.sha256));
    o.insert(QStringLiteral("order"), textOrNull(row.orderName));
    o.insert(QStringLiteral("station"), textOrNull(row.station));
    o.insert(QStringLiteral("operator"), textOrNull(row.operatorName));
    o.insert(QStringLiteral("db_user"), textOrNull(row.dbUser));
    o.insert(QStringLiteral("run_id"), textOrNull(row.runId));
    o.insert(QStringLiteral("address"), textOrNull(row.address));
    o.insert(QStringLiteral("port"), numberOrNull(row.port));
    o.insert(QStringLiteral("exit_code"), numberOrNull(row.exitCode));
    o.insert(QStringLiteral("error"), textOrNull(row.error));
    o.insert(QStringLiteral("elapsed_ms"), numberOrNull(row.elapsedMs));
    return o;
}

// What an event did, in one word or move.
QString eventOutcome(const EventRow &row)
{
    // A result takes precedence over a state move; an empty fromState with toState "x" gives
    // "(new) -> x", and with neither set the cell is empty.
    if (!row.result.isEmpty())
        return row.result;
    if (!row.fromState.isEmpty() || !row.toState.isEmpty())
        return QStringLiteral("%1 -> %2")
            .arg(row.fromState.isEmpty() ? QStringLiteral("(new)") : row.fromState, row.toState);
    return QString();
}

} // namespace

QString historyTable(const QVector<EventRow> &rows)
{
    const QStringList header{QStringLiteral("TIME"),     QStringLiteral("KIND"),
                             QStringLiteral("UNIT"),     QStringLiteral("STAY"),
                             QStringLiteral("RECORD"),   QStringLiteral("STATION"),
                             QStringLiteral("OPERATOR"), QStringLiteral("DB USER"),
                             QStringLiteral("RESULT"),   QStringLiteral("ERROR")};
    QVector<QStringList> table{header};
    for (const EventRow &row : rows) {
        // The error column falls back to the reason, and newlines become "; " so each event stays
        // on one table line.
        QString error = row.error.isEmpty() ? row.reason : row.error;
        error.replace(QLatin1Char('\n'), QStringLiteral("; "));
        // Serials, names and reasons came from units and operators: escaped.
        table << QStringList{localTimeText(row.time),
                             row.kind,
                             safeText(row.unit),
                             safeText(row.stay),
                             recordShort(row.product, row.sha256),
                             safeText(row.station),
                             safeText(row.operatorName),
                             safeText(row.dbUser),
                             eventOutcome(row),
                             safeText(error)};
    }
    // Each column's width is its longest cell, with the header row counted.
    QVector<int> widths(header.size(), 0);
    for (const QStringList &line : table)
        for (int i = 0; i < line.size(); ++i)
            widths[i] = qMax(widths[i], line.at(i).size());
    QString text;
    for (const QStringList &line : table) {
        QString out;
        for (int i = 0; i < line.size(); ++i)
            out += i + 1 < line.size() ? line.at(i).leftJustified(widths[i] + 2) : line.at(i);
        text += out.trimmed() + QLatin1Char('\n');
    }
    return text;
}

namespace
{

QJsonObject historyObject(const EventRow &row)
{
    // Adds kind, from, to, result and reason to the shared fields; here an empty result becomes
    // null.
    QJsonObject o = attemptObject(row);
    o.insert(QStringLiteral("kind"), row.kind);
    o.insert(QStringLiteral("from"), textOrNull(row.fromState));
    o.insert(QStringLiteral("to"), textOrNull(row.toState));
    o.insert(QStringLiteral("result"), textOrNull(row.result));
    o.insert(QStringLiteral("reason"), textOrNull(row.reason));
    return o;
}

} // namespace

QString historyJsonLines(const QVector<EventRow> &rows)
{
    QString text;
    for (const EventRow &row : rows)
        text += jsonLine(historyObject(row));
    return text;
}

QString eventStreamLine(const EventRow &row)
{
    QJsonObject o = historyObject(row);
    // The event id appears only in the stream line, not in the history export.
    o.insert(QStringLiteral("id"), double(row.id));
    return jsonLine(o);
}

QString attemptsCsvHeader(CsvTimes times)
{
    // csvTimeColumn() picks the first column's heading from times; the remaining order must match
    // attemptCsvLine(), with stay last.
    return csvTimeColumn("time", times) +
           QStringLiteral(",unit,product,sha256,order,station,operator,db_user,run_id,address,"
                          "port,exit_code,result,error,elapsed_ms,stay\r\n");
}

QString attemptCsvLine(const EventRow &row, CsvTimes times)
{
    using Production::csvCell;
    // Cells follow the header order; numbers go through numberCell(), so negative values leave
    // empty cells.
    return joinCsv({csvCell(csvTimeText(row.time, times)), csvCell(row.unit), csvCell(row.product),
                    csvCell(row.sha256), csvCell(row.orderName), csvCell(row.station),
                    csvCell(row.operatorName), csvCell(row.dbUser), csvCell(row.runId),
                    csvCell(row.address), numberCell(row.port), numberCell(row.exitCode),
                    csvCell(row.result), csvCell(row.error), numberCell(row.elapsedMs),
                    csvCell(row.stay)});
}

QString attemptJsonLine(const EventRow &row)
{
    QJsonObject o = attemptObject(row);
    // The result goes in as plain text, so an empty result gives "" here, where the history line
    // gives null.
    o.insert(QStringLiteral("result"), row.result);
    return jsonLine(o);
}

QString attemptsCsv(const QVector<EventRow> &rows, CsvTimes times)
{
    QString text = attemptsCsvHeader(times);
    for (const EventRow &row : rows)
        text += attemptCsvLine(row, times);
    return text;
}

QString attemptsJsonLines(const QVector<EventRow> &rows)
{
    QString text;
    for (const EventRow &row : rows)
        text += attemptJsonLine(row);
    return text;
}

QString yieldCsvHeader(CsvTimes times)
{
    return csvTimeColumn("hour", times) +
           QStringLiteral(",product,order,station,units,first_pass,after_rework,failed,"
                          "failures,records_spent\r\n");
}

QString yieldCsvLine(const YieldRow &row, CsvTimes times)
{
    using Production::csvCell;
    QStringList failures;
    // Each failure entry becomes "key: value", joined with "; " in the container's iteration
    // order, so {a:2, b:1} gives "a: 2; b: 1" in one cell.
    for (auto it = row.failures.cbegin(); it != row.failures.cend(); ++it)
        failures << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    return joinCsv({csvCell(csvTimeText(row.hour, times)), csvCell(row.product),
                    csvCell(row.orderName), csvCell(row.station), QString::number(row.units),
                    QString::number(row.firstPass), QString::number(row.afterRework),
                    QString::number(row.failed), csvCell(failures.join(QStringLiteral("; "))),
                    QString::number(row.recordsSpent)});
}

QString yieldJsonLine(const YieldRow &row)
{
    // In JSON the failures stay an object keyed by failure rather than joined text.
    QJsonObject failures;
    for (auto it = row.failures.cbegin(); it != row.failures.cend(); ++it)
        failures.insert(it.key(), it.value());
    // The hour is always local time here, whatever CsvTimes the CSV uses, and empty product, order
    // or station texts stay "" instead of becoming null.
    return jsonLine(QJsonObject{{QStringLiteral("hour"), localTimeText(row.hour)},
                                {QStringLiteral("product"), row.product},
                                {QStringLiteral("order"), row.orderName},
                                {QStringLiteral("station"), row.station},
                                {QStringLiteral("units"), row.units},
                                {QStringLiteral("first_pass"), row.firstPass},
                                {QStringLiteral("after_rework"), row.afterRework},
                                {QStringLiteral("failed"), row.failed},
                                {QStringLiteral("failures"), failures},
                                {QStringLiteral("records_spent"), row.recordsSpent}});
}

QString yieldCsv(const QVector<YieldRow> &rows, CsvTimes times)
{
    QString text = yieldCsvHeader(times);
    for (const YieldRow &row : rows)
        text += yieldCsvLine(row, times);
    return text;
}

QString yieldJsonLines(const QVector<YieldRow> &rows)
{
    QString text;
    for (const YieldRow &row : rows)
        text += yieldJsonLine(row);
    return text;
}

QString reportCsvHeader(CsvTimes times)
{
    // The columns match reportCsvLine(): the time comes first, and operator and database user come
    // last.
    return csvTimeColumn("time", times) +
           QStringLiteral(",station,unit,address,port,product,sha256,result,operator,db_user\r\n");
}

QString reportCsvLine(const ReportRow &row, CsvTimes times)
{
    using Production::csvCell;
    // The port is a number; every text goes through csvCell().
    return joinCsv({csvCell(csvTimeText(row.time, times)), csvCell(row.station), csvCell(row.unit),
                    csvCell(row.address), numberCell(row.port), csvCell(row.product),
                    csvCell(row.sha256), csvCell(row.result), csvCell(row.operatorName),
                    csvCell(row.dbUser)});
}

QString reportJsonLine(const ReportRow &row)
{
    QJsonObject object;
    // The JSON time is always local, while the CSV time follows the times argument.
    object.insert(QStringLiteral("time"), localTimeText(row.time));
    object.insert(QStringLiteral("station"), row.station);
    object.insert(QStringLiteral("unit"), row.unit);
    object.insert(QStringLiteral("address"), row.address);
    // The port is null when negative, and operator and database user are null when empty; the
    // other texts stay as given, even when empty.
    object.insert(QStringLiteral("port"), numberOrNull(row.port));
    object.insert(QStringLiteral("product"), row.product);
    object.insert(QStringLiteral("sha256"), row.sha256);
    object.insert(QStringLiteral("result"), row.result);
    object.insert(QStringLiteral("operator"), textOrNull(row.operatorName));
    object.insert(QStringLiteral("db_user"), textOrNull(row.dbUser));
    return jsonLine(object);
}

QString reportCsv(const QVector<ReportRow> &rows, CsvTimes times)
{
    // The header is written even when there are no rows, so an empty report is one line long.
    QString text = reportCsvHeader(times);
    for (const auto &row : rows)
        text += reportCsvLine(row, times);
    return text;
}

QString reportJsonLines(const QVector<ReportRow> &rows)
{
    QString text;
    for (const auto &row : rows)
        text += reportJsonLine(row);
    return text;
}
