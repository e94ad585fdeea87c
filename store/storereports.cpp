// The store's reports over a long history, computed by the database and
// read forward only: installations and the line's yield.

#include "storereports.h"

#include "recordstore.h"
#include "storesql.h"

#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

QString StoreSql::filterWhere(const EventFilter &filter, QVariantList *values, bool withKinds)
{
    QStringList where;
    // Stored times are texts of the years 1 to 9999, compared as texts: a
    // bound beyond them has no such text, and every stored time is within.
    const QDateTime first(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime last(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC);
    if (filter.since.isValid() && filter.since > last)
        where << QStringLiteral("1 = 0");
    else if (filter.since.isValid() && filter.since > first) {
        where << QStringLiteral("e.at >= ?");
        *values << timeText(filter.since);
    }
    if (filter.until.isValid() && filter.until <= first)
        where << QStringLiteral("1 = 0");
    else if (filter.until.isValid() && filter.until <= last) {
        where << QStringLiteral("e.at < ?");
        *values << timeText(filter.until);
    }
    if (!filter.orderName.isEmpty()) {
        where << QStringLiteral("r.order_name = ?");
        *values << filter.orderName;
    }
    if (!filter.station.isEmpty()) {
        where << QStringLiteral("e.station = ?");
        *values << filter.station;
    }
    if (!filter.operatorName.isEmpty()) {
        where << QStringLiteral("e.operator_name = ?");
        *values << filter.operatorName;
    }
    if (filter.afterId >= 0) {
        // Where that event is gone (or an id never given), the chain's place
        // of the newest event before it.
        where << QStringLiteral("e.chain_seq > COALESCE((SELECT chain_seq FROM events WHERE id = "
                                "?), (SELECT MAX(chain_seq) FROM events WHERE id <= ?), 0)");
        *values << filter.afterId << filter.afterId;
    }
    if (withKinds && !filter.kinds.isEmpty()) {
        QStringList marks;
        for (const QString &kind : filter.kinds) {
            marks << QStringLiteral("?");
            *values << kind;
        }
        where << QStringLiteral("e.kind IN (%1)").arg(marks.join(QStringLiteral(", ")));
    }
    return where.join(QStringLiteral(" AND "));
}

namespace
{

ReportRow reportRowFrom(const QSqlQuery &query)
{
    ReportRow row;
    row.time = parseTime(query.value(0));
    row.station = query.value(1).toString();
    row.unit = query.value(2).toString();
    row.address = query.value(3).toString();
    row.port = query.value(4).isNull() ? -1 : query.value(4).toInt();
    row.product = query.value(5).toString();
    row.sha256 = query.value(6).toString();
    row.result = query.value(7).toString();
    row.operatorName = query.value(8).toString();
    row.dbUser = query.value(9).toString();
    return row;
}

} // namespace

StoreResult RecordStore::eachInstalledRecord(const EventFilter &filter,
                                             const std::function<void(const ReportRow &)> &take)
{
    QVariantList values;
    const QString where = filterWhere(filter, &values, false);
    const QString sql =
        QStringLiteral(
            "SELECT x.at, x.station, x.unit, x.address, x.port, rr.product, x.sha256, "
            "CASE WHEN rr.state = 'retired' THEN 'retired' WHEN x.kind = 'found-installed' "
            "THEN 'already-installed' ELSE x.to_state END, x.operator_name, x.db_user "
            "FROM events x JOIN records rr ON rr.sha256 = x.sha256 "
            "WHERE x.id IN (SELECT MAX(e.id) FROM events e LEFT JOIN records r ON r.sha256 = "
            "e.sha256 WHERE e.kind IN ('result', 'found-installed')%1 GROUP BY e.sha256) "
            "AND NOT (x.kind = 'result' AND x.to_state = 'available') ORDER BY x.id")
            .arg(where.isEmpty() ? QString() : QStringLiteral(" AND ") + where);
    return eachRow(sql, values, [&](const QSqlQuery &query) { take(reportRowFrom(query)); });
}

StoreResult RecordStore::eachInstall(const EventFilter &filter,
                                     const std::function<void(const ReportRow &)> &take)
{
    QVariantList values;
    const QString where = filterWhere(filter, &values, false);
    const QString sql =
        QStringLiteral(
            "SELECT e.at, e.station, e.unit, e.address, e.port, r.product, e.sha256, "
            "CASE WHEN e.kind = 'found-installed' THEN 'already-installed' "
            "WHEN e.to_state = 'available' THEN 'failed' ELSE e.to_state END, "
            "e.operator_name, e.db_user FROM events e LEFT JOIN records r ON r.sha256 = e.sha256 "
            "WHERE e.kind IN ('result', 'found-installed')%1 ORDER BY e.id")
            .arg(where.isEmpty() ? QString() : QStringLiteral(" AND ") + where);
    return eachRow(sql, values, [&](const QSqlQuery &query) { take(reportRowFrom(query)); });
}

namespace
{

// The UTC quarter hour of an event's time text ("2026-12-01T08:15").
QString quarterOf(const char *event)
{
    const QString minute = QStringLiteral("substr(%1.at, 15, 2)").arg(QLatin1String(event));
    return QStringLiteral("substr(%1.at, 1, 14) || CASE WHEN %2 < '15' THEN '00' WHEN %2 < '30' "
                          "THEN '15' WHEN %2 < '45' THEN '30' ELSE '45' END")
        .arg(QLatin1String(event), minute);
}

// What the yield reads of the attempts at installing (dry runs and units
// shown done already are none) the filter takes.
struct AttemptsSql {
    QString attempts; // "FROM ... WHERE ...", for e
    QString pass = QStringLiteral("CASE WHEN e.result = 'done' THEN 1 ELSE 0 END");
    QString named = QStringLiteral("CASE WHEN COALESCE(e.sha256, '') <> '' THEN e.id END");
    // The unit a visit counts for: a stay's by its last attempt (in w),
    // else its own; those that name none, one each.
    QString stayKey = QStringLiteral("CASE WHEN COALESCE(w.unit, '') <> '' THEN '=' || w.unit "
                                     "ELSE '~' || w.stay END");
};

// SQLite: each visit grouped in index order, each stay's last attempt
// looked up for its unit, the visits grouped by their unit (a sort, one row
// per visit), and each unit's last attempt looked up.
QString sqliteLastAttempts(const AttemptsSql &a)
{
    const QString marks = QStringLiteral("MIN(e.id * 2 + %1) AS first_mark, MAX(e.id) AS last_id, "
                                         "MAX(%2) AS named_id, MAX(%1) AS passed")
                              .arg(a.pass, a.named);
    const QString stays =
        QStringLiteral("SELECT %1 AS unit_key, s.first_mark, s.last_id, s.named_id, s.passed "
                       "FROM (SELECT e.stay, %2 %3 AND e.stay IS NOT NULL GROUP BY e.stay) s "
                       "JOIN events w ON w.id = s.last_id")
            .arg(QString(a.stayKey).replace(QLatin1String("w.stay"), QLatin1String("s.stay")),
                 marks, a.attempts);
    const QString units = QStringLiteral("SELECT '=' || e.unit, %1 %2 AND e.stay IS NULL AND "
                                         "e.unit <> '' GROUP BY e.unit")
                              .arg(marks, a.attempts);
    const QString alone =
        QStringLiteral("SELECT '#' || e.id, e.id * 2 + %1, e.id, %2, %1 %3 AND e.stay IS NULL "
                       "AND (e.unit IS NULL OR e.unit = '')")
            .arg(a.pass, a.named, a.attempts);
    return QStringLiteral("SELECT l.id, l.at, l.station, l.exit_code, l.result, l.sha256, "
                          "u.first_mark % 2 AS first_passed, u.passed, u.named_id FROM ("
                          "SELECT MIN(v.first_mark) AS first_mark, MAX(v.last_id) AS last_id, "
                          "MAX(v.named_id) AS named_id, MAX(v.passed) AS passed FROM (%1 UNION "
                          "ALL %2 UNION ALL %3) v GROUP BY v.unit_key) u JOIN events l ON l.id = "
                          "u.last_id")
        .arg(stays, units, alone);
}

// PostgreSQL: each visit passed over once in index order, keeping its last
// attempt's row, then the visits of each unit (a sort, one row per visit):
// no event is looked up again.
QString postgresqlLastAttempts(const AttemptsSql &a)
{
    const QString visit =
        QStringLiteral("SELECT %1 AS unit_key, w.first_mark, w.id AS last_id, w.named_id, "
                       "w.passed, w.at, w.station, w.exit_code, w.result, w.sha256 FROM (SELECT "
                       "e.id, e.stay, e.unit, e.at, e.station, e.exit_code, e.result, e.sha256, "
                       "last_value(e.id) OVER per AS last_id, MIN(e.id * 2 + %2) OVER per AS "
                       "first_mark, MAX(%3) OVER per AS named_id, MAX(%2) OVER per AS passed "
                       "%4 AND %5 WINDOW per AS (PARTITION BY %6 ORDER BY e.id ROWS BETWEEN "
                       "UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)) w WHERE w.id = w.last_id");
    const QString stays = visit.arg(a.stayKey, a.pass, a.named, a.attempts,
                                    QStringLiteral("e.stay IS NOT NULL"), QStringLiteral("e.stay"));
    const QString units =
        visit.arg(QStringLiteral("'=' || w.unit"), a.pass, a.named, a.attempts,
                  QStringLiteral("e.stay IS NULL AND e.unit <> ''"), QStringLiteral("e.unit"));
    const QString alone =
        QStringLiteral("SELECT '#' || e.id, e.id * 2 + %1, e.id, %2, %1, e.at, e.station, "
                       "e.exit_code, e.result, e.sha256 %3 AND e.stay IS NULL AND (e.unit IS "
                       "NULL OR e.unit = '')")
            .arg(a.pass, a.named, a.attempts);
    return QStringLiteral(
               "SELECT x.last_id AS id, x.at, x.station, x.exit_code, x.result, x.sha256, "
               "x.unit_first % 2 AS first_passed, x.unit_passed AS passed, x.unit_named AS "
               "named_id FROM (SELECT v.last_id, v.at, v.station, v.exit_code, v.result, "
               "v.sha256, MIN(v.first_mark) OVER k AS unit_first, MAX(v.passed) OVER k AS "
               "unit_passed, MAX(v.named_id) OVER k AS unit_named, last_value(v.last_id) OVER k "
               "AS unit_last FROM (%1 UNION ALL %2 UNION ALL %3) v WINDOW k AS (PARTITION BY "
               "v.unit_key ORDER BY v.last_id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
               "FOLLOWING)) x WHERE x.last_id = x.unit_last")
        .arg(stays, units, alone);
}

// Each unit's last attempt at installing, with whether its first attempt
// passed, whether any passed and its last attempt that named a record. A
// unit is its attempts in all its stays in a fixture (its visits): an
// attempt with a stay counts for the unit its stay's last attempt names (a
// serial scanned wrong, then right, in one stay, is one unit), one without
// for its own unit; an attempt that names neither is a unit of its own (so
// is a stay whose last attempt names no unit). from is the events and, for
// an order, their records; where holds the filter, once for each kind of
// visit (NULL or empty, not COALESCE(): an index finds those few). Stays
// and the units' attempts without one are read from their partial indexes
// in stay or unit order.
QString lastAttemptsSql(const QString &from, const QString &where, bool windows)
{
    AttemptsSql a;
    a.attempts = QStringLiteral("FROM %1 WHERE e.kind = 'attempt' AND COALESCE(e.result, '') "
                                "NOT IN ('dry-run', 'skipped', 'not-run')%2")
                     .arg(from, where);
    return windows ? postgresqlLastAttempts(a) : sqliteLastAttempts(a);
}

// Each record's first installation the filter takes: its time, station and
// record, read from the partial index of installations in record order.
// PostgreSQL keeps each record's first row; SQLite takes the other columns
// from the row that MIN() picks.
QString firstInstallsSql(const QString &from, const QString &where, bool windows)
{
    const QString installs =
        QStringLiteral("FROM %1 WHERE ((e.kind = 'result' AND e.to_state = 'installed') OR "
                       "e.kind = 'found-installed')%2")
            .arg(from, where);
    if (windows)
        return QStringLiteral("SELECT DISTINCT ON (e.sha256) e.at, e.station, e.sha256 %1 "
                              "ORDER BY e.sha256, e.id")
            .arg(installs);
    return QStringLiteral("SELECT e.at, e.station, e.sha256, MIN(e.id) %1 GROUP BY e.sha256")
        .arg(installs);
}

// Rows (time, station, YieldPart::Kind, exit code, result, record) counted
// per quarter, product, order, station, kind, exit code and result.
QString countedSql(const QString &rows)
{
    return QStringLiteral("SELECT %1, COALESCE(r.product, ''), COALESCE(r.order_name, ''), "
                          "COALESCE(a.station, ''), a.part, a.exit_code, a.result, COUNT(*) "
                          "FROM (%2) a LEFT JOIN records r ON r.sha256 = a.sha256 "
                          "GROUP BY 1, 2, 3, 4, 5, 6, 7")
        .arg(quarterOf("a"), rows);
}

// Units in the quarter and station of their last attempt, with the product
// and order of their last record (its last attempt's, mostly: no second
// look then); then the records spent, each at its first installation the
// filter takes. Columns: time, station, YieldPart::Kind, a failure's exit
// code and result, record.
struct YieldRows {
    QString units;
    QString spent;
};

YieldRows yieldRowsSql(const QString &from, const QString &where, bool windows)
{
    YieldRows rows;
    rows.units =
        QStringLiteral("SELECT u.at, u.station, CASE WHEN u.first_passed = 1 THEN %1 "
                       "WHEN u.passed = 1 THEN %2 ELSE %3 END AS part, "
                       "CASE WHEN u.passed = 1 THEN NULL ELSE u.exit_code END AS exit_code, "
                       "CASE WHEN u.passed = 1 THEN NULL ELSE u.result END AS result, "
                       "CASE WHEN u.named_id = u.id THEN u.sha256 ELSE (SELECT n.sha256 "
                       "FROM events n WHERE n.id = u.named_id) END AS sha256 FROM (%4) u")
            .arg(int(YieldPart::FirstPass))
            .arg(int(YieldPart::AfterRework))
            .arg(int(YieldPart::Failed))
            .arg(lastAttemptsSql(from, where, windows));
    rows.spent = QStringLiteral("SELECT s.at, s.station, %1 AS part, NULL AS exit_code, "
                                "NULL AS result, s.sha256 FROM (%2) s")
                     .arg(int(YieldPart::Spent))
                     .arg(firstInstallsSql(from, where, windows));
    return rows;
}

// The yield's rows with their records' product and order, uncounted.
QString uncountedSql(const YieldRows &rows)
{
    return QStringLiteral("SELECT a.at, COALESCE(r.product, ''), COALESCE(r.order_name, ''), "
                          "COALESCE(a.station, ''), a.part, a.exit_code, a.result FROM (%1 "
                          "UNION ALL %2) a LEFT JOIN records r ON r.sha256 = a.sha256")
        .arg(rows.units, rows.spent);
}

// The yield's rows counted by the database. Columns: quarter, product,
// order, station, YieldPart::Kind, a failure's exit code and result, count.
// PostgreSQL joins the records once and counts in a hash table; SQLite
// (where its library cannot be reached from here) sorts two smaller
// groupings faster than one.
QString yieldSql(const YieldRows &rows, bool windows)
{
    if (windows)
        return countedSql(rows.units + QStringLiteral(" UNION ALL ") + rows.spent) +
               QStringLiteral(" ORDER BY 1");
    return countedSql(rows.units) + QStringLiteral(" UNION ALL ") + countedSql(rows.spent) +
           QStringLiteral(" ORDER BY 1");
}

// The connection's settings for counting over a long history while it
// lives, then as they were. SQLite's sorters take as much memory as its
// page cache may: its default size keeps them small, and is faster too.
// PostgreSQL would compile the query first (JIT), which costs more than it
// saves here, and spill its sorts to disk with its default work memory.
class CountingSettings
{
public:
    CountingSettings(const QSqlDatabase &db, bool sqlite) : db(db), sqlite(sqlite)
    {
        QSqlQuery query(db);
        if (!sqlite) {
            query.exec(QStringLiteral("SET jit = off"));
            query.exec(QStringLiteral("SET work_mem = '64MB'"));
        } else if (query.exec(QStringLiteral("PRAGMA cache_size")) && query.next()) {
            cacheSize = query.value(0).toString();
            query.exec(QStringLiteral("PRAGMA cache_size=-2000"));
        }
    }
    ~CountingSettings()
    {
        QSqlQuery query(db);
        if (!sqlite) {
            query.exec(QStringLiteral("RESET jit"));
            query.exec(QStringLiteral("RESET work_mem"));
        } else if (!cacheSize.isEmpty()) {
            query.exec(QStringLiteral("PRAGMA cache_size=%1").arg(cacheSize));
        }
    }
    CountingSettings(const CountingSettings &) = delete;
    CountingSettings &operator=(const CountingSettings &) = delete;

private:
    QSqlDatabase db;
    bool sqlite;
    QString cacheSize;
};

} // namespace

StoreResult RecordStore::eachYieldPart(const EventFilter &filter,
                                       const std::function<void(const YieldPart &)> &take,
                                       bool inDatabase)
{
    QVariantList values;
    QString where = filterWhere(filter, &values, false);
    if (!where.isEmpty())
        where.prepend(QStringLiteral(" AND "));
    // The records only where an order narrows: a join less over every event.
    const QString from =
        filter.orderName.isEmpty()
            ? QStringLiteral("events e")
            : QStringLiteral("events e LEFT JOIN records r ON r.sha256 = e.sha256");
    CountingSettings settings(database(), !postgresql());
    // The filter's values for each time the query holds it: the stays, the
    // named units without one, the others, then the records spent.
    const bool windows = postgresql();
    const QVariantList all = values + values + values + values;
    const YieldRows rows = yieldRowsSql(from, where, windows);
    StoreResult counted;
    if (!windows && !inDatabase &&
        countSqliteYield(database(), uncountedSql(rows), all, take, &counted))
        return counted;
    return eachRow(yieldSql(rows, windows), all, [&](const QSqlQuery &query) {
        YieldPart part;
        part.quarter = parseTime(query.value(0).toString() + QStringLiteral(":00.000Z"));
        part.product = query.value(1).toString();
        part.orderName = query.value(2).toString();
        part.station = query.value(3).toString();
        part.kind = YieldPart::Kind(query.value(4).toInt());
        part.exitCode = query.value(5).isNull() ? -1 : query.value(5).toInt();
        part.result = query.value(6).toString();
        part.count = query.value(7).toInt();
        take(part);
    });
}
