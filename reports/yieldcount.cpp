// The yield's rules: each unit counted once, in the group of its last
// attempt, and each record spent once; from events in C++ (yieldRows()) and
// from the parts the store's database counts (eachYieldRow()).

#include "eventreports.h"

#include <QHash>
#include <QSet>

#include <limits>
#include <map>
#include <tuple>

namespace
{

// Attempts that did not try to install anything.
bool installAttempt(const EventRow &row)
{
    return row.result != QLatin1String("dry-run") && row.result != QLatin1String("skipped") &&
           row.result != QLatin1String("not-run");
}

// A failure as the yield counts it: the unit's last result word, which
// says more than its exit code (a store refusal and a bad file share 3).
QString failureWord(int exitCode, const QString &result)
{
    return result.isEmpty() ? QStringLiteral("exit %1").arg(exitCode) : result;
}

// Yield rows by the start of their local hour, product, order and station.
class YieldGroups
{
public:
    YieldRow &at(const QDateTime &time, const QString &product, const QString &orderName,
                 const QString &station)
    {
        const qint64 hour = localHourStart(time);
        YieldRow &row = groups[Key(hour, product, orderName, station)];
        if (!row.hour.isValid()) {
            row.hour = QDateTime::fromMSecsSinceEpoch(hour).toLocalTime();
            row.product = product;
            row.orderName = orderName;
            row.station = station;
        }
        return row;
    }

    QVector<YieldRow> rows() const
    {
        QVector<YieldRow> result;
        result.reserve(int(groups.size()));
        for (const auto &entry : groups)
            result << entry.second;
        return result;
    }

    // Hands the rows of the hours before hour to take, in order, and forgets them.
    void takeBefore(qint64 hour, const std::function<void(const YieldRow &)> &take)
    {
        auto it = groups.begin();
        for (; it != groups.end() && std::get<0>(it->first) < hour; ++it)
            take(it->second);
        groups.erase(groups.begin(), it);
    }

    // The start of a time's local hour, in ms since the epoch.
    qint64 localHourStart(const QDateTime &time)
    {
        constexpr qint64 Hour = 3600 * 1000;
        const qint64 ms = time.toMSecsSinceEpoch();
        const qint64 utcHour = ms >= 0 ? ms / Hour : (ms - Hour + 1) / Hour;
        auto it = offsets.constFind(utcHour);
        if (it == offsets.constEnd())
            it = offsets.insert(
                utcHour,
                qint64(
                    QDateTime::fromMSecsSinceEpoch(utcHour * Hour).toLocalTime().offsetFromUtc()) *
                    1000);
        const qint64 local = ms + it.value();
        return (local >= 0 ? local / Hour : (local - Hour + 1) / Hour) * Hour - it.value();
    }

private:
    using Key = std::tuple<qint64, QString, QString, QString>;
    std::map<Key, YieldRow> groups;
    // The zone's offset is asked once per UTC hour, not once per event.
    QHash<qint64, qint64> offsets;
};

// The attempts of each unit, counted once per unit in the group of its last.
class UnitAttempts
{
public:
    explicit UnitAttempts(int events) { units.reserve(events / 2); }

    // The unit a stay's attempts count for: the one its last attempt names.
    void seeStay(const EventRow &e)
    {
        if (!e.stay.isEmpty())
            stayUnits.insert(e.stay, e.unit);
    }

    // An attempt with a stay counts for its stay's unit; one that names no
    // unit is a unit of its own (a stay that names none, one stay).
    QString keyOf(const EventRow &e) const
    {
        const QString unit = e.stay.isEmpty() ? e.unit : stayUnits.value(e.stay);
        if (!unit.isEmpty())
            return QStringLiteral("=") + unit;
        return e.stay.isEmpty() ? QStringLiteral("#%1").arg(e.id) : QStringLiteral("~") + e.stay;
    }

    void add(const EventRow &e)
    {
        const QString key = keyOf(e);
        const bool pass = e.result == QLatin1String("done");
        auto it = units.find(key);
        if (it == units.end()) {
            it = units.insert(key, Unit());
            it->firstPassed = pass;
        }
        if (!it->last)
            order << &it.value();
        it->passed = it->passed || pass;
        it->last = &e;
        if (!e.sha256.isEmpty())
            it->lastWithRecord = &e;
    }

    void countInto(YieldGroups &groups) const
    {
        for (const Unit *unit : order) {
            const EventRow *named = unit->lastWithRecord;
            YieldRow &row = groups.at(unit->last->time, named ? named->product : QString(),
                                      named ? named->orderName : QString(), unit->last->station);
            ++row.units;
            if (unit->firstPassed)
                ++row.firstPass;
            else if (unit->passed)
                ++row.afterRework;
            else {
                ++row.failed;
                ++row.failures[failureWord(unit->last->exitCode, unit->last->result)];
            }
        }
    }

private:
    struct Unit {
        bool firstPassed = false;
        bool passed = false;
        const EventRow *last = nullptr;
        const EventRow *lastWithRecord = nullptr;
    };
    // Units in the order they were first seen, so that equal input gives equal output.
    QVector<Unit *> order;
    QHash<QString, Unit> units;
    QHash<QString, QString> stayUnits;
};

// A record went into a unit.
bool spendsRecord(const EventRow &e)
{
    return (e.kind == QLatin1String("result") && e.toState == QLatin1String("installed")) ||
           e.kind == QLatin1String("found-installed");
}

} // namespace

QVector<YieldRow> yieldRows(const QVector<EventRow> &events)
{
    UnitAttempts units(events.size());
    YieldGroups groups;
    const QLatin1String attemptKind("attempt");
    QSet<QString> spent;
    for (const EventRow &e : events)
        if (e.kind == attemptKind && installAttempt(e))
            units.seeStay(e);
    for (const EventRow &e : events) {
        if (e.kind == attemptKind) {
            if (installAttempt(e))
                units.add(e);
        } else if (spendsRecord(e) && !spent.contains(e.sha256)) {
            // A record reinstalled into its own unit is spent once.
            spent.insert(e.sha256);
            ++groups.at(e.time, e.product, e.orderName, e.station).recordsSpent;
        }
    }
    units.countInto(groups);
    return groups.rows();
}

namespace
{

void addPart(YieldRow &row, const YieldPart &part)
{
    switch (part.kind) {
    case YieldPart::FirstPass:
        row.units += part.count;
        row.firstPass += part.count;
        break;
    case YieldPart::AfterRework:
        row.units += part.count;
        row.afterRework += part.count;
        break;
    case YieldPart::Failed:
        row.units += part.count;
        row.failed += part.count;
        row.failures[failureWord(part.exitCode, part.result)] += part.count;
        break;
    case YieldPart::Spent:
        row.recordsSpent += part.count;
        break;
    }
}

} // namespace

StoreResult eachYieldRow(RecordStore &store, const EventFilter &filter,
                         const std::function<void(const YieldRow &)> &take)
{
    // The quarters come oldest first, and a local hour's start goes on with
    // them: an hour's rows are complete once a later hour's quarter comes.
    YieldGroups groups;
    const StoreResult ran = store.eachYieldPart(filter, [&](const YieldPart &part) {
        groups.takeBefore(groups.localHourStart(part.quarter), take);
        addPart(groups.at(part.quarter, part.product, part.orderName, part.station), part);
    });
    if (!ran.ok())
        return ran;
    groups.takeBefore(std::numeric_limits<qint64>::max(), take);
    return ran;
}
