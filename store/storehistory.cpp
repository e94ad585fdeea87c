/*
 * Writes attempt events and reads the store's history, either as whole lists or row by row. Every
 * read goes through eachRow(): eventsSql() builds a SELECT over events left-joined to records,
 * ordered by id or by chain_seq, and each row is mapped by eventFrom() or, when brief, by
 * briefEventFrom(), both of which start from eventHeadFrom(). On PostgreSQL the values are written
 * into the SQL text by withValues(); on SQLite they are bound to a prepared statement. The named
 * readers only supply a WHERE clause and its values to eventsWhere().
 */
#include "recordstore.h"

#include "storereports.h"
#include "storesql.h"
#include "storetransaction.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>

#include <algorithm>

using namespace StoreSql;

namespace
{

// The readers below take columns by position, so any change to this order or to briefColumns must
// also change the matching indexes in eventFrom() or briefEventFrom().
const char eventColumns[] =
    "e.id, e.at, e.kind, e.sha256, r.product, r.order_name, e.from_state, e.to_state, e.station, "
    "e.operator_name, e.run_id, e.unit, e.address, e.port, e.exit_code, e.result, e.error, "
    "e.reason, e.elapsed_ms, e.db_user, e.stay";

// What yieldRows() reads, for a report over many events.
const char briefColumns[] =
    "e.id, e.at, e.kind, e.sha256, r.product, r.order_name, e.to_state, e.station, e.unit, "
    "e.exit_code, e.result, e.stay";

// The six columns that eventColumns and briefColumns begin with alike.
EventRow eventHeadFrom(const QSqlQuery &query)
{
    EventRow row;
    row.id = query.value(0).toLongLong();
    row.time = parseTime(query.value(1));
    row.kind = query.value(2).toString();
    row.sha256 = query.value(3).toString();
    row.product = query.value(4).toString();
    row.orderName = query.value(5).toString();
    return row;
}

EventRow briefEventFrom(const QSqlQuery &query)
{
    EventRow row = eventHeadFrom(query);
    row.toState = query.value(6).toString();
    row.station = query.value(7).toString();
    row.unit = query.value(8).toString();
    // A null exit code becomes -1, the same as the EventRow default.
    row.exitCode = query.value(9).isNull() ? -1 : query.value(9).toInt();
    row.result = query.value(10).toString();
    row.stay = query.value(11).toString();
    return row;
}

EventRow eventFrom(const QSqlQuery &query)
{
    // Nullable numbers read as -1 when null; port and exit code are then narrowed to int.
    const auto number = [&](int column) {
        return query.value(column).isNull() ? -1 : query.value(column).toLongLong();
    };
    EventRow row = eventHeadFrom(query);
    row.fromState = query.value(6).toString();
    row.toState = query.value(7).toString();
    row.station = query.value(8).toString();
    row.operatorName = query.value(9).toString();
    row.runId = query.value(10).toString();
    row.unit = query.value(11).toString();
    row.address = query.value(12).toString();
    row.port = int(number(13));
    row.exitCode = int(number(14));
    row.result = query.value(15).toString();
    row.error = query.value(16).toString();
    row.reason = query.value(17).toString();
    row.elapsedMs = number(18);
    row.dbUser = query.value(19).toString();
    row.stay = query.value(20).toString();
    return row;
}

// sql with each ? outside quotes replaced by its value as the driver
// writes it, as Qt's prepared statements on PostgreSQL send it too: one
// round trip instead of three (PREPARE, EXECUTE, DEALLOCATE), which a
// short command such as a unit's history feels.
QString withValues(const QString &sql, const QVariantList &values, const QSqlDriver &driver)
{
    QString text;
    text.reserve(sql.size());
    int next = 0;
    // A single quote toggles quoted, so a doubled quote inside a literal toggles twice and leaves
    // the state unchanged. For "a = '?' AND b = ?" with values {5}, the first ? is kept as it is
    // and the second becomes the driver's text for 5. Any ? beyond the number of values stays as
    // written.
    bool quoted = false;
    for (const QChar c : sql) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (c != QLatin1Char('?') || quoted || next >= values.size()) {
            text += c;
            continue;
        }
        const QVariant &value = values.at(next++);
        // The field takes the value's type, so the driver quotes and escapes the value according
        // to that type.
        QSqlField field(QString(), value.type());
        field.setValue(value);
        text += driver.formatValue(field);
    }
    return text;
}

} // namespace

StoreResult RecordStore::recordAttempt(const AttemptEvent &attempt)
{
    // Not into a store file that was replaced or deleted under the run.
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return same;
    // On success the write turn's release() gives the result; on failure the insert's failure is
    // returned and the turn is simply left to go out of scope.
    WriteTurn turn = writeTurn();
    // One statement: it needs no transaction of its own.
    const StoreResult added = addAttempt(attempt);
    return added.ok() ? turn.release() : added;
}

namespace
{

// The events' insert with an attempt's stay after the columns every event
// has: the insert and its values are shared by every kind of event, and
// only an attempt names its stay. The stay is the last value.
QString attemptInsert()
{
    // For an insert of the form "INSERT INTO events (a, b) VALUES (?, ?)", the first step gives
    // "(a, b, stay) VALUES" and the second gives "(?, ?, ?)". The second step relies on the
    // statement ending with the values list's closing parenthesis.
    QString sql = QString::fromLatin1(eventInsert);
    sql.insert(sql.indexOf(QLatin1String(") VALUES (")), QLatin1String(", stay"));
    sql.insert(sql.lastIndexOf(QLatin1Char(')')), QLatin1String(", ?"));
    return sql;
}

} // namespace

StoreResult RecordStore::addAttempt(const AttemptEvent &attempt)
{
    EventDetails details;
    details.unit = attempt.unit;
    details.address = attempt.address;
    details.port = attempt.port;
    details.exitCode = attempt.exitCode;
    details.error = attempt.error;
    details.result = attempt.result;
    details.reason = attempt.reason;
    details.elapsedMs = attempt.elapsedMs;
    const QString sql = attemptInsert();
    QSqlQuery query = statement(sql);
    // The hash is lowercased here, as it is in recordHistory(), so that lookups by record match.
    bindEvent(query, actor, QStringLiteral("attempt"), attempt.sha256.toLower(), QString(),
              QString(), details, nowText());
    // The stay binds to the last placeholder, after every value bindEvent() has filled.
    query.bindValue(sql.count(QLatin1Char('?')) - 1, nullableText(attempt.stay));
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    return StoreResult();
}

StoreResult RecordStore::eachRow(const QString &sql, const QVariantList &values,
                                 const std::function<void(const QSqlQuery &)> &take)
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    QSqlQuery query(database());
    // Forward only: the driver keeps no row it has handed out.
    query.setForwardOnly(true);
    // ran stays false when prepare() fails, so the prepare error is the one reported.
    bool ran = false;
    if (postgresql()) {
        ran = query.exec(withValues(sql, values, *database().driver()));
    } else if (query.prepare(sql)) {
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values.at(i));
        ran = query.exec();
    }
    if (!ran)
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    // Each row is handed to take as soon as it is read; nothing is collected here.
    while (query.next())
        take(query);
    // A connection lost in the middle ends the rows early.
    if (query.lastError().isValid())
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    return StoreResult();
}

namespace
{

// where comes without the WHERE keyword, and an empty where reads every event. chainOrder selects
// chain_seq instead of id.
QString eventsSql(const QString &where, bool brief, bool chainOrder = false)
{
    return QStringLiteral("SELECT %1 FROM events e LEFT JOIN records r ON r.sha256 = "
                          "e.sha256%2 ORDER BY %3")
        .arg(QLatin1String(brief ? briefColumns : eventColumns),
             where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where,
             chainOrder ? QStringLiteral("e.chain_seq") : QStringLiteral("e.id"));
}

} // namespace

EventList RecordStore::eventsWhere(const QString &where, const QVariantList &values, bool brief)
{
    EventList result;
    const StoreResult ran = eachRow(eventsSql(where, brief), values, [&](const QSqlQuery &query) {
        result.rows << (brief ? briefEventFrom(query) : eventFrom(query));
    });
    // On failure the rows read so far are dropped and only the failure is passed on.
    if (!ran.ok())
        return passOn<EventList>(ran);
    return result;
}

StoreResult RecordStore::eachEvent(const EventFilter &filter,
                                   const std::function<void(const EventRow &)> &take)
{
    QVariantList values;
    const QString where = filterWhere(filter, &values);
    // Chain order is used exactly when the filter asks for the stream, that is when afterId is 0
    // or more.
    return eachRow(eventsSql(where, filter.brief, filter.afterId >= 0), values,
                   [&](const QSqlQuery &query) {
                       take(filter.brief ? briefEventFrom(query) : eventFrom(query));
                   });
}

EventList RecordStore::events(const EventFilter &filter)
{
    QVariantList values;
    const QString where = filterWhere(filter, &values);
    return eventsWhere(where, values, filter.brief);
}

EventList RecordStore::latestEvents(const EventFilter &filter, int limit)
{
    QVariantList values;
    const QString where = filterWhere(filter, &values);
    // The newest ids first, so that a long history is not read whole.
    EventList list = eventsWhere(
        QStringLiteral("e.id IN (SELECT e.id FROM events e LEFT JOIN records r ON r.sha256 = "
                       "e.sha256%1 ORDER BY e.id DESC LIMIT %2)")
            .arg(where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where)
            .arg(qMax(0, limit)),
        values, filter.brief);
    std::reverse(list.rows.begin(), list.rows.end());
    return list;
}

EventList RecordStore::lastEventPerStation(const QStringList &kinds)
{
    // Each kind gets one placeholder. With no kinds, an empty list is returned without any query.
    QStringList marks;
    QVariantList values;
    for (const QString &kind : kinds) {
        marks << QStringLiteral("?");
        values << kind;
    }
    if (marks.isEmpty())
        return EventList();
    // MAX(id) per station picks each station's newest event of those kinds; events with no station
    // are left out.
    return eventsWhere(QStringLiteral("e.id IN (SELECT MAX(id) FROM events WHERE kind IN (%1) AND "
                                      "station IS NOT NULL GROUP BY station)")
                           .arg(marks.join(QStringLiteral(", "))),
                       values);
}

EventList RecordStore::unitHistory(const QString &unit)
{
    // Two indexed lookups: an OR of them would read every event.
    return eventsWhere(QStringLiteral("e.id IN (SELECT id FROM events WHERE unit = ? UNION "
                                      "SELECT id FROM events WHERE sha256 IN (SELECT sha256 "
                                      "FROM events WHERE unit = ? AND sha256 IS NOT NULL))"),
                       {unit, unit});
}

EventList RecordStore::recordHistory(const QString &sha256)
{
    return eventsWhere(QStringLiteral("e.sha256 = ?"), {sha256.toLower()});
}

// Gives the first 12 characters of the hash, preceded by the product and a space when the product
// is known: product "P" becomes "P " followed by those 12 characters. An empty hash gives an empty
// text even when a product is set.
QString recordShort(const QString &product, const QString &sha256)
{
    if (sha256.isEmpty())
        return QString();
    const QString digits = sha256.left(12);
    return product.isEmpty() ? digits : product + QLatin1Char(' ') + digits;
}

QSqlQuery RecordStore::recentUnits(const QString &station, int limit)
{
    // Returns a default query when the store is closed. The query's exec() result is not checked
    // here, so the caller has to read it from the returned query.
    if (!isOpen())
        return QSqlQuery();
    QSqlQuery query(database());
    // The result words as report() gives them, so the table and the export agree.
    query.prepare(QStringLiteral("SELECT e.at, e.unit, r.product, substr(e.sha256, 1, 12), "
                                 "CASE WHEN e.kind = 'found-installed' THEN 'already-installed' "
                                 "WHEN e.to_state = 'available' THEN 'failed' ELSE e.to_state END "
                                 "FROM events e LEFT JOIN records r ON r.sha256 = e.sha256 "
                                 "WHERE e.kind IN ('result', 'found-installed') AND e.station = ? "
                                 "ORDER BY e.id DESC LIMIT %1")
                      .arg(qMax(0, limit)));
    query.bindValue(0, station);
    query.exec();
    return query;
}
