#ifndef EVENTREPORTS_H
#define EVENTREPORTS_H

#include "recordstore.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVector>

#include <functional>

// The store's reports as texts: installations, attempts, a unit's or a
// record's history and the line's yield, for people, CSV and JSON Lines.

// How a CSV report gives its times: local time to the second, as a
// spreadsheet reads it, the zone named once in the time column's header
// (the default); or ISO 8601 with the offset, as the JSON Lines do
// (pool report --iso-times), the header naming the column alone.
enum class CsvTimes { Local, Iso };

// The report as CSV (RFC 4180: CRLF, a header row, quoted where needed) and
// as JSON Lines (one object per row).
QString reportCsv(const QVector<ReportRow> &rows, CsvTimes times = CsvTimes::Local);
QString reportJsonLines(const QVector<ReportRow> &rows);

// A time as the reports show it: local time with its offset
// (2026-12-12T09:30:00.000+01:00).
QString localTimeText(const QDateTime &time);
// A time as the CSV reports show it, for a spreadsheet: local time to the
// second (2026-12-12 09:30:00); the zone is named once, in the column's
// header ("time (Europe/Berlin)"). With CsvTimes::Iso as localTimeText(),
// and the header is the column's name.
QString csvTimeText(const QDateTime &time, CsvTimes times = CsvTimes::Local);
QString csvTimeColumn(const char *name, CsvTimes times = CsvTimes::Local);

// A unit's or a record's history: a table for people, or JSON Lines.
QString historyTable(const QVector<EventRow> &rows);
QString historyJsonLines(const QVector<EventRow> &rows);
// One event of the store's stream (pool events): its history line with
// the event's id, which a reader resumes after.
QString eventStreamLine(const EventRow &row);
// Every attempt, as CSV or JSON Lines.
QString attemptsCsv(const QVector<EventRow> &rows, CsvTimes times = CsvTimes::Local);
QString attemptsJsonLines(const QVector<EventRow> &rows);

// The line's yield per local hour, product, order and station.
struct YieldRow {
    QDateTime hour; // local time, the start of the hour
    QString product;
    QString orderName;
    QString station;
    int units = 0;               // units seen
    int firstPass = 0;           // passed at their first attempt
    int afterRework = 0;         // passed at a later attempt
    int failed = 0;              // no attempt passed
    QMap<QString, int> failures; // failed units by their last end ("4 unreachable")
    int recordsSpent = 0;        // records installed
};
// From attempt events and the records' "result" and "found-installed"
// events, oldest first. A unit counts once, in the group of its last
// attempt; its product and order are those of the last record it was given.
// An attempt with a stay counts for the unit that its stay's last attempt
// names (a serial scanned wrong and then right in one stay is one unit, the
// right one); one without a stay for the unit it names.
// Dry runs and units the store showed done already are not attempts at
// installing and are left out.
QVector<YieldRow> yieldRows(const QVector<EventRow> &events);
QString yieldCsv(const QVector<YieldRow> &rows, CsvTimes times = CsvTimes::Local);
QString yieldJsonLines(const QVector<YieldRow> &rows);

// The same rows as yieldRows() over the events the filter takes (its kinds
// are ignored), counted by the store's database and handed to take in the
// same order, one local hour held at a time: for a history of any length.
StoreResult eachYieldRow(RecordStore &store, const EventFilter &filter,
                         const std::function<void(const YieldRow &)> &take);

// The lines of the texts above one at a time, for a report written as its
// rows come: a CSV's header, then one line per row.
QString reportCsvHeader(CsvTimes times = CsvTimes::Local);
QString reportCsvLine(const ReportRow &row, CsvTimes times = CsvTimes::Local);
QString reportJsonLine(const ReportRow &row);
QString attemptsCsvHeader(CsvTimes times = CsvTimes::Local);
QString attemptCsvLine(const EventRow &row, CsvTimes times = CsvTimes::Local);
QString attemptJsonLine(const EventRow &row);
QString yieldCsvHeader(CsvTimes times = CsvTimes::Local);
QString yieldCsvLine(const YieldRow &row, CsvTimes times = CsvTimes::Local);
QString yieldJsonLine(const YieldRow &row);

#endif // EVENTREPORTS_H
