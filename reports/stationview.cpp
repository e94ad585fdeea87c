/*
 * Turns the store's attempt events and status into what a station window and the line's supervisor
 * show: a station's newest attempts, its counters since a shift began, the records left per
 * product, and one entry per station of the line. attemptVerdict() classifies each event once, and
 * both attemptFrom() and count() rely on it, so the list and the counters always agree. Each
 * function returns as soon as a store read fails, carrying only that read's failure and error
 * through failedWith(), so a half-built view is never handed back. The shift export instead
 * streams its rows through the caller's write callback as the store reads them.
 */
#include "stationview.h"

#include "eventreports.h"

#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>

namespace Production
{

const char SerialRefusedKind[] = "serial-refused";
const char StationStartKind[] = "station-start";
const char StationStopKind[] = "station-stop";

namespace
{

// Attempt events and serial refusals are the only kinds these reads ask the store for;
// attemptVerdict() compares against the same string.
const QString attemptKind = QStringLiteral("attempt");

QStringList attemptKinds()
{
    return {attemptKind, QLatin1String(SerialRefusedKind)};
}

// The reason comes from the event's reason for a serial refusal and from its error otherwise, so a
// FAIL shows the unit job's own error text.
StationAttempt attemptFrom(const EventRow &e)
{
    StationAttempt a;
    a.time = e.time;
    a.verdict = attemptVerdict(e);
    a.unit = e.unit;
    a.product = e.product;
    a.sha256 = e.sha256;
    a.word = e.result;
    a.reason = a.verdict == AttemptVerdict::SerialRefused ? e.reason : e.error;
    a.operatorName = e.operatorName;
    return a;
}

// NotCounted adds nothing, so dry runs fetched along with the other attempts leave every counter
// unchanged.
void count(ShiftCounts &counts, AttemptVerdict verdict)
{
    switch (verdict) {
    case AttemptVerdict::Pass:
        ++counts.passed;
        break;
    case AttemptVerdict::AlreadyInstalled:
        ++counts.alreadyInstalled;
        break;
    case AttemptVerdict::Fail:
        ++counts.failed;
        break;
    case AttemptVerdict::SerialRefused:
        ++counts.serialRefused;
        break;
    case AttemptVerdict::NotCounted:
        break;
    }
}

// Only failure and error are copied into a default-built Result, so its rows or counts stay empty.
template <typename Result> Result failedWith(const StoreResult &from)
{
    Result result;
    result.failure = from.failure;
    result.error = from.error;
    return result;
}

} // namespace

// The checks run in order: a serial refusal counts whatever its result, then non-attempts and dry
// runs drop out. For example, result "done" with reason "already installed" gives
// AlreadyInstalled, "done" alone gives Pass, and any other word such as "unreachable" gives Fail.
AttemptVerdict attemptVerdict(const EventRow &event)
{
    if (event.kind == QLatin1String(SerialRefusedKind))
        return AttemptVerdict::SerialRefused;
    if (event.kind != attemptKind || event.result == QLatin1String("dry-run"))
        return AttemptVerdict::NotCounted;
    // A unit the store showed done, or one that held its record, passes
    // without a write.
    if (event.result == QLatin1String("skipped") ||
        (event.result == QLatin1String("done") &&
         event.reason == QLatin1String("already installed")))
        return AttemptVerdict::AlreadyInstalled;
    return event.result == QLatin1String("done") ? AttemptVerdict::Pass : AttemptVerdict::Fail;
}

// Already installed units and serial refusals stay out of the denominator: 9 passed and 1 failed
// give 90.0, while 0 of both gives -1.
double ShiftCounts::yieldPercent() const
{
    const int attempts = passed + failed;
    return attempts == 0 ? -1.0 : 100.0 * passed / attempts;
}

// latestEvents() caps the read at limit events, so a large limit reads more of the station's
// history.
StationAttempts stationAttempts(RecordStore &store, const QString &station, int limit)
{
    EventFilter filter;
    filter.station = station;
    filter.kinds = attemptKinds();
    const EventList events = store.latestEvents(filter, limit);
    if (!events.ok())
        return failedWith<StationAttempts>(events);
    StationAttempts result;
    for (const EventRow &e : events.rows)
        result.rows << attemptFrom(e);
    return result;
}

// The whole span since the shift began is read and each event counted once into the result.
ShiftCountsResult shiftCounts(RecordStore &store, const QString &station, const QDateTime &since)
{
    EventFilter filter;
    filter.station = station;
    filter.since = since;
    filter.kinds = attemptKinds();
    const EventList events = store.events(filter);
    if (!events.ok())
        return failedWith<ShiftCountsResult>(events);
    ShiftCountsResult result;
    for (const EventRow &e : events.rows)
        count(result.counts, attemptVerdict(e));
    return result;
}

namespace
{

// The QMap keyed by (family, product) puts the list in family, then product, order; for one
// product with 5 records available and 3 installed, total is 8 and available is 5.
QVector<ProductCount> productsOf(const StoreStatus &status)
{
    QMap<QPair<QString, QString>, ProductCount> byProduct;
    for (const StateCount &c : status.counts) {
        ProductCount &p = byProduct[qMakePair(c.family, c.product)];
        p.family = c.family;
        p.product = c.product;
        p.total += c.count;
        if (c.state == RecordState::Available)
            p.available += c.count;
    }
    QVector<ProductCount> products;
    for (const ProductCount &p : byProduct)
        products << p;
    return products;
}

} // namespace

ProductCounts productCounts(RecordStore &store)
{
    const StoreStatus status = store.status();
    if (!status.ok())
        return failedWith<ProductCounts>(status);
    ProductCounts result;
    result.products = productsOf(status);
    return result;
}

// Four reads feed one station map keyed by name, which gives the stations their order; the station
// lambda creates a missing entry and sets its name before it is filled.
LineView lineView(RecordStore &store, const QDateTime &shiftStart)
{
    QMap<QString, LineStation> stations;
    const auto station = [&stations](const QString &name) -> LineStation & {
        LineStation &s = stations[name];
        s.station = name;
        return s;
    };

    const EventList runs = store.lastEventPerStation(
        {QLatin1String(StationStartKind), QLatin1String(StationStopKind)});
    if (!runs.ok())
        return failedWith<LineView>(runs);
    for (const EventRow &e : runs.rows) {
        LineStation &s = station(e.station);
        // The newest start or stop event decides running: a stop that came after the last start
        // leaves it false.
        s.running = e.kind == QLatin1String(StationStartKind);
        s.lastSeen = e.time;
    }

    const EventList last = store.lastEventPerStation(attemptKinds());
    if (!last.ok())
        return failedWith<LineView>(last);
    for (const EventRow &e : last.rows) {
        LineStation &s = station(e.station);
        const StationAttempt a = attemptFrom(e);
        s.lastUnit = a.unit;
        s.lastVerdict = a.verdict;
        s.lastReason = a.reason;
        s.lastUnitAt = a.time;
        // lastSeen keeps whichever is later, the loop's newest start or stop or the newest
        // attempt.
        s.lastSeen = std::max(s.lastSeen, a.time);
    }

    EventFilter filter;
    filter.since = shiftStart;
    filter.kinds = attemptKinds();
    const EventList shift = store.events(filter);
    if (!shift.ok())
        return failedWith<LineView>(shift);
    // Events without a station still come back from this unfiltered read; skipping them keeps a
    // nameless entry out of the view.
    for (const EventRow &e : shift.rows)
        if (!e.station.isEmpty())
            count(station(e.station).shift, attemptVerdict(e));

    const StoreStatus status = store.status();
    if (!status.ok())
        return failedWith<LineView>(status);
    // A live claim of a station: it is writing a unit now.
    for (const OpenClaim &claim : status.claims)
        if (claim.live && stations.contains(claim.station))
            stations[claim.station].writing = true;

    LineView view;
    view.products = productsOf(status);
    for (const LineStation &s : stations)
        view.stations << s;
    return view;
}

QString shiftExportName(const QString &station, const QDateTime &shiftStart)
{
    QString name = station;
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    name.replace(unsafe, QStringLiteral("-"));
    QStringList parts{QStringLiteral("attempts")};
    // An empty name and an invalid start are each left out; with both, the name is "attempts.csv".
    if (!name.isEmpty())
        parts << name;
    if (shiftStart.isValid())
        parts << shiftStart.toString(QStringLiteral("yyyy-MM-dd-HHmm"));
    return parts.join(QLatin1Char('-')) + QStringLiteral(".csv");
}

// "shift" becomes "shift.csv", while "shift.txt" is kept as it is.
QString withCsvSuffix(const QString &path)
{
    return QFileInfo(path).suffix().isEmpty() ? path + QStringLiteral(".csv") : path;
}

ShiftExport eachShiftAttemptCsv(RecordStore &store, const QString &station,
                                const QDateTime &shiftStart,
                                const std::function<void(const QString &)> &write)
{
    EventFilter filter;
    filter.station = station;
    filter.since = shiftStart;
    // Only "attempt" events are exported here, without the serial refusals the other reads
    // include.
    filter.kinds = QStringList{QStringLiteral("attempt")};
    ShiftExport result;
    // The header is written before the read, so write has already received it even when the read
    // then fails.
    write(attemptsCsvHeader());
    const StoreResult read = store.eachEvent(filter, [&](const EventRow &row) {
        write(attemptCsvLine(row));
        ++result.rows;
    });
    if (!read.ok())
        static_cast<StoreResult &>(result) = read;
    return result;
}

} // namespace Production
