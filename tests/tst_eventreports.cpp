// The reports the store's database computes, on both backends, against the
// rules they follow as stated in C++: the yield by eachYieldRow() against
// yieldRows() over the same events, in zones with and without daylight
// saving; a unit's history against its definition.

#include "eventchain.h"
#include "eventreports.h"
#include "harness/pgserver.h"
#include "recordstore.h"
#include "stationview.h"
#include "storeschema.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

namespace
{

// Every _data function that builds rows walks this list, so each case runs once on an SQLite file
// and once on a database of the PostgreSQL server started in initTestCase().
const QStringList backends = {QStringLiteral("sqlite"), QStringLiteral("postgresql")};
// Central European time with its daylight saving (last Sundays of March and October).
const char Berlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Records a to c are of P1 and order O1, d and e of P2 and O2; x is no
// record of the store.
QString shaOf(const QString &letter)
{
    // "-" gives a null QString, which makeStore() binds as SQL NULL; any other letter gives 64
    // copies of its first character, so "b" becomes "bbbb…b", a sha256-sized key that matches
    // record b.
    return letter == QLatin1String("-") ? QString() : QString(64, letter.at(0));
}

// "MINUTE KIND UNIT RECORD RESULT EXIT STATION [OPERATOR]", "-" for none;
// RESULT is a result event's new state.
struct EventLine {
    // Offset from the store's base time, taken off the front of the line by makeStore(); "40
    // attempt …" puts the event 2400 seconds after base.
    int minute = 0;
    // The words left after the minute, so index 0 is KIND, 1 UNIT, 2 RECORD, 3 RESULT, 4 EXIT, 5
    // STATION and 6 the optional OPERATOR.
    QStringList fields;
    // A "-" or a missing word both come back as a null string variant, so the column gets NULL and
    // not the text "-"; in "7 attempt SN-2 - - - S1" fields 2, 3 and 4 are null.
    QVariant field(int i) const
    {
        const QString text = fields.value(i, QStringLiteral("-"));
        return text == QLatin1String("-") ? QVariant(QVariant::String) : QVariant(text);
    }
};

// A plain connection to the store behind url, beside the store's own; the
// caller checks that it opened.
QSqlDatabase rawConnection(const StoreUrl &url, const QString &name)
{
    // The backend picks both the Qt driver and whether the file path or the database name is used.
    const bool sqlite = url.backend == StoreUrl::Backend::Sqlite;
    // Registered under its own name so it can coexist with the store's connection; the caller must
    // close it and call removeDatabase(name) afterwards, as makeStore() and fromVersion5() do.
    auto db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
    db.setDatabaseName(sqlite ? url.path : url.database);
    db.setHostName(url.host);
    db.setPort(url.port);
    db.setUserName(url.user);
    // The history's chain: SQLite's triggers call the store's functions.
    if (db.open() && sqlite)
        EventChain::registerSqlite(db);
    // Returned whether or not open() worked; the SQLite functions are only registered on an open
    // connection.
    return db;
}

} // namespace

// Qt Test runs the private slots in order; init() runs before each test function and again before
// each data row, and a QVERIFY that fails in a helper only leaves that helper.
class tst_EventReports : public QObject
{
    Q_OBJECT

private slots:
    // Makes the directory for SQLite files and starts one PostgreSQL server that is shared by
    // every row.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void exportNames_data();
    void exportNames();
    void installsPerRecord_data();
    void installsPerRecord();
    void yieldAsTheRule_data();
    void yieldAsTheRule();
    void unitHistory_data();
    void unitHistory();
    void fromVersion5_data();
    void fromVersion5();

private:
    // A new store of the row's backend holding the events, from base on.
    void makeStore(RecordStore &store, const QDateTime &base, const QStringList &events);
    // Ended explicitly in cleanupTestCase(); left to destruction it would go after dir, since
    // members are destroyed in reverse order.
    std::unique_ptr<PgServer> pg;
    QTemporaryDir dir;
    // Incremented for each store, so names run reports1, reports2, …; the same name is used for
    // the raw connection.
    int stores = 0;
};

void tst_EventReports::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
}

void tst_EventReports::cleanupTestCase()
{
    pg.reset();
}

void tst_EventReports::init()
{
    // Resets the zone before every row, so a row of yieldAsTheRule() that switches to another zone
    // cannot leak it into the rows that follow.
    qputenv("TZ", Berlin);
    // Makes the C library read TZ again; without this call, changing the variable may have no
    // effect on local time in this process.
    tzset();
}

// The QFETCH below requires every caller's data table to have a "backend" column; when a check
// fails the helper returns early, so callers must test QTest::currentTestFailed().
void tst_EventReports::makeStore(RecordStore &store, const QDateTime &base,
                                 const QStringList &events)
{
    QFETCH(QString, backend);
    const QString name = QStringLiteral("reports%1").arg(++stores);
    const QString url = newTestStoreUrl(backend, *pg, dir, name);
    QVERIFY(!url.isEmpty());
    const StoreResult opened = store.open(url, OpenMode::Create);
    QVERIFY2(opened.ok(), qPrintable(opened.error));

    const StoreUrl parsed = StoreUrl::parse(url);
    // The connection is named after the store, so no two stores share a connection name.
    auto db = rawConnection(parsed, name);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
    QSqlQuery query(db);
    // Made-up records that enter in their last state: past the guard of the
    // moves, as maintenance would.
    if (backend != QLatin1String("sqlite"))
        QVERIFY2(query.exec("ALTER TABLE records DISABLE TRIGGER records_guard"),
                 qPrintable(query.lastError().text()));
    // One prepared statement is reused for all five records; the bind calls below must follow the
    // order of the column list.
    QVERIFY(
        query.prepare("INSERT INTO records (sha256, bytes, product, family, order_name, "
                      "imported_at, state, changed_at, import_seq) VALUES (?, ?, ?, 'xg', ?, "
                      "'2026-01-01T00:00:00.000Z', 'installed', '2026-01-01T00:00:00.000Z', ?)"));
    // Records a, b and c get i < 3 and so P1/O1; d and e get P2/O2; import_seq runs from 1 to 5,
    // and the bytes are 22 zero bytes.
    const QString letters = QStringLiteral("abcde");
    for (int i = 0; i < letters.size(); ++i) {
        query.addBindValue(shaOf(letters.mid(i, 1)));
        query.addBindValue(QByteArray(22, '\0'));
        query.addBindValue(i < 3 ? "P1" : "P2");
        query.addBindValue(i < 3 ? "O1" : "O2");
        query.addBindValue(i + 1);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }
    // As with the records, the nine bind calls per line must match this column order.
    QVERIFY(query.prepare("INSERT INTO events (at, kind, unit, sha256, result, to_state, "
                          "exit_code, station, operator_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // Line "40 attempt SN-2 b verify-failed 7 S1" becomes at = base + 40 min, unit SN-2, record
    // b's key, result verify-failed, to_state NULL, exit_code 7, station S1, operator "op".
    for (const QString &line : events) {
        EventLine e;
        e.fields = line.split(QLatin1Char(' '));
        e.minute = e.fields.takeFirst().toInt();
        // An attempt's fourth field goes to result; for every other kind it goes to to_state, and
        // the column not used gets a null string.
        const bool attempt = e.fields.at(0) == QLatin1String("attempt");
        // base is UTC, so the stored text carries a Z suffix and milliseconds, matching the
        // records' timestamps.
        query.addBindValue(base.addSecs(e.minute * 60).toString(Qt::ISODateWithMs));
        query.addBindValue(e.fields.at(0));
        query.addBindValue(e.field(1));
        // A null RECORD stays null; otherwise the letter becomes its 64-character key, and "x"
        // gives a key that no record has.
        query.addBindValue(e.field(2).isNull() ? e.field(2) : shaOf(e.fields.at(2)));
        query.addBindValue(attempt ? e.field(3) : QVariant(QVariant::String));
        query.addBindValue(attempt ? QVariant(QVariant::String) : e.field(3));
        // A null EXIT is bound as a null integer so that the column stays numeric; otherwise the
        // text is converted to an int.
        query.addBindValue(e.field(4).isNull() ? QVariant(QVariant::Int) : e.field(4).toInt());
        query.addBindValue(e.field(5));
        // An operator is required, so lines without a seventh field get "op".
        query.addBindValue(e.fields.value(6, QStringLiteral("op")));
        QVERIFY2(query.exec(), qPrintable(query.lastError().text() + " " + line));
    }
    // The handle is dropped before removeDatabase(), because Qt warns and keeps the connection
    // while a QSqlDatabase copy is still alive.
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

void tst_EventReports::yieldAsTheRule_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("base"); // UTC; the events' minutes count from it
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("station"); // the filter's, with its order and minutes
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("since"); // -1: none
    QTest::addColumn<int>("until");
    QTest::addColumn<int>("units"); // the units the report counts
    QTest::addColumn<int>("spent"); // and the records spent

    // A February morning, outside daylight saving in Berlin, so local time is UTC+1 and base is
    // 08:00 local.
    const QDateTime winter(QDate(2026, 2, 10), QTime(7, 0), Qt::UTC);
    // Unfiltered this gives four units (SN-1 to SN-4) and two records spent (a and b; d went back
    // to available); SN-5, the second SN-1 line and SN-6 are not counted.
    const QStringList line = {
        "10 attempt SN-1 a done 0 S1",
        "10 result - a installed - S1",
        // Unreachable, then its record failed the read-back, then passed an hour later.
        "20 attempt SN-2 - unreachable 4 S1",
        "40 attempt SN-2 b verify-failed 7 S1",
        "65 attempt SN-2 b done 0 S1",
        "65 result - b installed - S1",
        "70 attempt SN-3 - unreachable 4 S2",
        "75 attempt SN-4 d mismatch 5 S1",
        "80 result - d available - S1",
        // Not attempts at installing.
        "81 attempt SN-5 - dry-run 0 S1",
        "82 attempt SN-1 a skipped 0 S1",
        "83 attempt SN-6 - not-run 0 S2",
    };
    for (const QString &backend : backends) {
        // Puts the backend in front of the row name and supplies the first column; each row then
        // appends the other columns in the order they were declared.
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(backend + "/" + name)) << backend;
        };
        row("first pass, rework, failures, dry runs") << QByteArray(Berlin) << winter << line << ""
                                                      << "" << -1 << -1 << 4 << 2;
        // S1 alone drops SN-3, which tried at S2: three units, still a and b spent.
        row("filtered by station") << QByteArray(Berlin) << winter << line << "S1"
                                   << "" << -1 << -1 << 3 << 2;
        // Quotes, question marks and backslashes are values, not SQL.
        row("filtered by a station with quotes")
            << QByteArray(Berlin) << winter
            << QStringList{"5 attempt SN-1 a done 0 O'Neil?\\",
                           "5 result - a installed - O'Neil?\\", "6 attempt SN-2 b done 0 O'Neil?",
                           "6 result - b installed - O'Neil?"}
            << "O'Neil?\\"
            << "" << -1 << -1 << 1 << 1;
        // Only SN-4 tried a record of O2 (d), and d was not installed: one unit, nothing spent.
        row("filtered by order") << QByteArray(Berlin) << winter << line << ""
                                 << "O2" << -1 << -1 << 1 << 0;
        // SN-2's first attempts are before the range: its first there passes.
        row("filtered by time") << QByteArray(Berlin) << winter << line << ""
                                << "" << 60 << 78 << 3 << 1;
        // SN-1 counts once over its two ends, SN-2 counts with a null result, and SN-3's record x
        // exists in no store yet its install still counts as one spent.
        row("failed by its last end, a result of none counted")
            << QByteArray(Berlin) << winter
            << QStringList{"5 attempt SN-1 - unreachable 4 S1", "6 attempt SN-1 a mismatch 5 S1",
                           "7 attempt SN-2 - - - S1", "8 attempt SN-3 x done 0 S1",
                           "8 result - x installed - S1"}
            << ""
            << "" << -1 << -1 << 3 << 1;
        // SN-1 is one unit even though it tried at three stations, and one record, d, was spent.
        row("moved between stations, last record's product")
            << QByteArray(Berlin) << winter
            << QStringList{"5 attempt SN-1 a verify-failed 7 S1", "50 attempt SN-1 d done 0 S2",
                           "50 result - d installed - S2", "70 attempt SN-1 - skipped 0 S3",
                           "71 attempt SN-1 - unreachable 4 S3"}
            << ""
            << "" << -1 << -1 << 1 << 1;
        // With no unit name, each of the three attempts counts as its own unit; there are no
        // result events, so nothing is spent.
        row("units without a name, one each")
            << QByteArray(Berlin) << winter
            << QStringList{"1 attempt - a done 0 S1", "2 attempt - b done 0 S1",
                           "3 attempt - - unreachable 4 S1"}
            << ""
            << "" << -1 << -1 << 3 << 0;
        // a has two installed results but counts once; e counts through found-installed alone, and
        // SN-7 adds no unit because it made no attempt: 1 unit and 2 spent.
        row("a record spent once, also found installed")
            << QByteArray(Berlin) << winter
            << QStringList{"1 attempt SN-1 a done 0 S1", "1 result - a installed - S1",
                           "30 found-installed SN-1 a - - S2", "61 result - a installed - S1",
                           "62 found-installed SN-7 e - - S2"}
            << ""
            << "" << -1 << -1 << 1 << 2;
        // Minutes 59 and 60 fall at 08:59 and 09:00 local, so each of the two units falls in a
        // different local hour.
        row("hour boundary") << QByteArray(Berlin) << winter
                             << QStringList{"59 attempt SN-1 a done 0 S1",
                                            "59 result - a installed - S1",
                                            "60 attempt SN-2 b done 0 S1",
                                            "60 result - b installed - S1"}
                             << ""
                             << "" << -1 << -1 << 2 << 2;
        // Clocks go back at 01:00 UTC: local 02:00 comes twice.
        const QStringList across = {
            "10 attempt SN-1 a done 0 S1",        "50 attempt SN-2 b done 0 S1",
            "70 attempt SN-3 - unreachable 4 S1", "110 attempt SN-4 c done 0 S1",
            "130 attempt SN-5 d done 0 S1",       "130 result - d installed - S1"};
        // 25 October 2026 is the last Sunday of the month; minutes 10 and 70 are both 02:10 local,
        // first in CEST and then in CET, so the grouping must keep them apart.
        row("daylight saving ends")
            << QByteArray(Berlin) << QDateTime(QDate(2026, 10, 25), QTime(0, 0), Qt::UTC) << across
            << ""
            << "" << -1 << -1 << 5 << 1;
        // On 29 March, minute 50 is 01:50 local and minute 70 is already 03:10 CEST, so local hour
        // 02 never happens.
        row("daylight saving begins")
            << QByteArray(Berlin) << QDateTime(QDate(2026, 3, 29), QTime(0, 0), Qt::UTC) << across
            << ""
            << "" << -1 << -1 << 5 << 1;
        // Local hours that begin at half and quarter past a UTC hour.
        const QStringList quarters = {"10 attempt SN-1 a done 0 S1", "20 attempt SN-2 b done 0 S1",
                                      "35 attempt SN-3 c done 0 S1", "50 attempt SN-4 d done 0 S1"};
        // POSIX TZ inverts the sign, so this is UTC+5:30; base is 12:30 local, and minutes 20 and
        // 35 become 12:50 and 13:05, on either side of a local hour.
        row("half-hour zone") << QByteArray("IST-5:30") << winter << quarters << ""
                              << "" << -1 << -1 << 4 << 0;
        // UTC+5:45 puts base at 12:45 local, so the hour changes between minutes 10 and 20.
        row("quarter-hour zone") << QByteArray("<+0545>-5:45") << winter << quarters << ""
                                 << "" << -1 << -1 << 4 << 0;
        // An empty history must give zero totals on both sides, not an error.
        row("no events") << QByteArray(Berlin) << winter << QStringList() << ""
                         << "" << -1 << -1 << 0 << 0;
    }
}

void tst_EventReports::yieldAsTheRule()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, base);
    QFETCH(QStringList, events);
    QFETCH(QString, station);
    QFETCH(QString, order);
    QFETCH(int, since);
    QFETCH(int, until);
    QFETCH(int, units);
    QFETCH(int, spent);
    // Overrides init()'s Berlin for this row only; the next row starts from Berlin again.
    qputenv("TZ", zone);
    tzset();
    RecordStore store;
    makeStore(store, base, events);
    // makeStore() stops at its first failed check; this stops the row too, so an empty store is
    // never checked.
    if (QTest::currentTestFailed())
        return;

    EventFilter filter;
    filter.station = station;
    filter.orderName = order;
    // since and until are minutes after base; -1 leaves the bound unset.
    if (since >= 0)
        filter.since = base.addSecs(since * 60);
    if (until >= 0)
        filter.until = base.addSecs(until * 60);
    QVector<YieldRow> counted;
    // These rows come from the database's own computation; every row passed to the callback is
    // collected.
    const StoreResult ran =
        eachYieldRow(store, filter, [&](const YieldRow &row) { counted << row; });
    QVERIFY2(ran.ok(), qPrintable(ran.error));

    // The same filter limited to the three kinds the rule reads, so yieldRows() sees the events
    // the database counted.
    EventFilter all = filter;
    all.kinds = QStringList{"attempt", "result", "found-installed"};
    const EventList read = store.events(all);
    QVERIFY2(read.ok(), qPrintable(read.error));
    const QVector<YieldRow> rule = yieldRows(read.rows);
    // Comparing both export texts compares every field of every row, in order, in the form the
    // user sees.
    QCOMPARE(yieldCsv(counted), yieldCsv(rule));
    QCOMPARE(yieldJsonLines(counted), yieldJsonLines(rule));
    int unitsCounted = 0;
    int spentCounted = 0;
    // Summed against the row's stated totals, so both computations cannot agree on a wrong answer.
    for (const YieldRow &row : counted) {
        unitsCounted += row.units;
        spentCounted += row.recordsSpent;
    }
    QCOMPARE(unitsCounted, units);
    QCOMPARE(spentCounted, spent);

    // SQLite counts in the process where it can: the database's own count,
    // taken where it cannot, gives the same parts.
    QStringList parts[2];
    // false fills parts[0] and true fills parts[1], so each way of counting gets its own list.
    for (const bool inDatabase : {false, true}) {
        const StoreResult partsRan = store.eachYieldPart(
            filter,
            [&](const YieldPart &p) {
                // Each part becomes one line of text; both lists are sorted before they are
                // compared, so the order in which parts arrive does not matter.
                parts[inDatabase] << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8")
                                         .arg(p.quarter.toString(Qt::ISODate), p.product,
                                              p.orderName, p.station)
                                         .arg(p.kind)
                                         .arg(p.exitCode)
                                         .arg(p.result)
                                         .arg(p.count);
            },
            inDatabase);
        QVERIFY2(partsRan.ok(), qPrintable(partsRan.error));
        parts[inDatabase].sort();
    }
    QCOMPARE(parts[0], parts[1]);
}

void tst_EventReports::unitHistory_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("unit");
    for (const QString &backend : backends)
        for (const char *unit : {"SN-1", "SN-2", "SN-3", "SN-9"})
            QTest::newRow(qPrintable(backend + "/" + unit)) << backend << QString(unit);
}

// A unit's events and every event of each record it ever had, and no other.
void tst_EventReports::unitHistory()
{
    // Each row names one unit; SN-9 has no events, so its expected history is empty.
    QFETCH(QString, unit);
    RecordStore store;
    const QDateTime base(QDate(2026, 2, 10), QTime(7, 0), Qt::UTC);
    makeStore(store, base,
              {"1 attempt SN-1 a verify-failed 7 S1", "2 result - a available - S1",
               "3 attempt SN-2 a done 0 S1", "4 result - a installed - S1",
               "5 attempt SN-1 b done 0 S1", "6 result - b installed - S1",
               "7 attempt SN-3 - unreachable 4 S1", "8 found-installed SN-2 a - - S2",
               "9 attempt SN-1 - skipped 0 S1", "10 attempt SN-4 c done 0 S1"});
    if (QTest::currentTestFailed())
        return;
    const EventList all = store.events(EventFilter());
    QVERIFY2(all.ok(), qPrintable(all.error));
    // Every record the unit ever held; events with a null record give an empty key and are left
    // out.
    QSet<QString> records;
    // For SN-2 this gives record a alone, so events 1, 2, 3, 4 and 8 are expected, including
    // SN-1's failed attempt on a.
    for (const EventRow &e : all.rows)
        if (e.unit == unit && !e.sha256.isEmpty())
            records << e.sha256;
    // Built in the order store.events() returns, so the comparison also checks the order of
    // unitHistory().
    QVector<qint64> expected;
    for (const EventRow &e : all.rows)
        if (e.unit == unit || records.contains(e.sha256))
            expected << e.id;

    const EventList history = store.unitHistory(unit);
    QVERIFY2(history.ok(), qPrintable(history.error));
    QVector<qint64> ids;
    for (const EventRow &e : history.rows)
        ids << e.id;
    // SN-3 held no record, so only its own unreachable attempt is expected.
    QCOMPARE(ids, expected);
}

void tst_EventReports::fromVersion5_data()
{
    QTest::addColumn<QString>("backend");
    for (const QString &backend : backends)
        QTest::newRow(qPrintable(backend)) << backend;
}

// A store of schema version 5 gains the yield's partial indexes in place of
// its own, and counts as before.
void tst_EventReports::fromVersion5()
{
    QFETCH(QString, backend);
    const QDateTime base(QDate(2026, 2, 10), QTime(7, 0), Qt::UTC);
    // Kept after the first store closes, so the raw edits below run without the store's own
    // connection open.
    StoreUrl url;
    {
        // Scoped so that this store is closed before the schema is taken back to version 5.
        RecordStore store;
        makeStore(store, base,
                  {"1 attempt SN-1 a verify-failed 7 S1", "2 attempt SN-1 a done 0 S1",
                   "2 result - a installed - S1", "3 attempt SN-2 - unreachable 4 S2"});
        if (QTest::currentTestFailed())
            return;
        url = store.url();
    }
    const bool sqlite = url.backend == StoreUrl::Backend::Sqlite;
    auto db = rawConnection(url, "version5");
    QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
    QSqlQuery query(db);
    // Counts how many of the given names are in the catalog, with names joined into IN ('a', 'b');
    // returns -1 if the query gives no row.
    const auto indexes = [&](const QStringList &names) {
        query.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 IN ('%3')")
                       .arg(sqlite ? "sqlite_master" : "pg_indexes", sqlite ? "name" : "indexname",
                            names.join("', '")));
        return query.next() ? query.value(0).toInt() : -1;
    };
    const QStringList yieldIndexes = {"events_yield_attempts", "events_yield_installs",
                                      "records_yield", "events_yield_stays"};
    const QStringList version5Indexes = {"events_unit_attempts", "events_record_kind"};
    // Version 9's guards and version 7's chain go first: the migration chains
    // the events there.
    const QStringList unchain =
        sqlite ? QStringList{"DROP TRIGGER records_moves",     "DROP TRIGGER records_back_to_pool",
                             "DROP TRIGGER records_no_delete", "DROP TRIGGER events_chain",
                             "DROP TRIGGER events_no_update",  "DROP TRIGGER events_no_delete"}
               : QStringList{"DROP TRIGGER records_guard ON records",
                             "DROP TRIGGER records_no_truncate ON records",
                             "DROP TRIGGER events_role ON events",
                             "ALTER TABLE records DROP COLUMN claimed_by",
                             "DROP TRIGGER events_stamp ON events",
                             "DROP TRIGGER events_append_only ON events",
                             "DROP TRIGGER events_no_truncate ON events",
                             "DROP FUNCTION vorla_event_stamp()",
                             "DROP FUNCTION vorla_seal_chain()",
                             "DROP FUNCTION vorla_events_append_only()",
                             "DROP FUNCTION vorla_chain_field(text)"};
    // Every statement must work; a failure names the statement, so the downgrade cannot fail
    // partway without notice.
    for (const QString &sql :
         unchain + QStringList{"DROP TABLE event_chain_head", "DROP INDEX events_chain",
                               "ALTER TABLE events DROP COLUMN chain_seq",
                               "ALTER TABLE events DROP COLUMN db_user",
                               "ALTER TABLE events DROP COLUMN prev_hash",
                               "ALTER TABLE events DROP COLUMN event_hash"})
        QVERIFY2(query.exec(sql), qPrintable(query.lastError().text() + " " + sql));
    // Removes the later yield indexes and the stay column, recreates the two version 5 indexes,
    // and sets the version number the store reads on open.
    for (const QString &sql :
         {QString("DROP INDEX events_yield_attempts"), QString("DROP INDEX events_yield_stays"),
          QString("ALTER TABLE events DROP COLUMN stay"),
          QString("DROP INDEX events_yield_installs"), QString("DROP INDEX records_yield"),
          QString("CREATE INDEX events_unit_attempts ON events "
                  "(kind, unit, result, sha256)"),
          QString("CREATE INDEX events_record_kind ON events "
                  "(sha256, kind, to_state)"),
          QString(sqlite ? "PRAGMA user_version = 5" : "UPDATE store_version SET version = 5")})
        QVERIFY2(query.exec(sql), qPrintable(query.lastError().text() + " " + sql));
    // Checks the downgraded state before reopening, so the checks after open() really show what
    // the migration did.
    QCOMPARE(indexes(yieldIndexes), 0);
    QCOMPARE(indexes(version5Indexes), version5Indexes.size());

    RecordStore store;
    // Opening without Create migrates in place, up to the current version.
    const StoreResult opened = store.open(url);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QCOMPARE(store.schemaVersion(), StoreSchema::CurrentVersion);
    QCOMPARE(indexes(yieldIndexes), yieldIndexes.size());
    QCOMPARE(indexes(version5Indexes), 0);
    // The events are chained whole (this history's records are made-up
    // bytes, which verify names).
    const EventChain::Verdict verdict = store.verifyHistory();
    QVERIFY2(verdict.ok(), qPrintable(verdict.error));
    // No event is named broken; verify may still name a record, since the bytes were made up.
    QCOMPARE(verdict.brokenEvent, qint64(0));
    QVERIFY(verdict.events >= 4);
    // The query and the handle are released before removeDatabase(), for the same reason as in
    // makeStore().
    query = QSqlQuery();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("version5");

    QVector<YieldRow> counted;
    const StoreResult ran =
        eachYieldRow(store, EventFilter(), [&](const YieldRow &row) { counted << row; });
    QVERIFY2(ran.ok(), qPrintable(ran.error));
    EventFilter all;
    all.kinds = QStringList{"attempt", "result", "found-installed"};
    const EventList read = store.events(all);
    QVERIFY2(read.ok(), qPrintable(read.error));
    QCOMPARE(yieldCsv(counted), yieldCsv(yieldRows(read.rows)));
    // The records a to e are all installed already, so only the events decide the count.
    QCOMPARE(counted.size(), 2); // SN-1 after rework at S1, SN-2 failed at S2
}

void tst_EventReports::exportNames_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QDateTime>("shift");
    QTest::addColumn<QString>("name");
    // Built without a time spec, as a local time.
    const QDateTime six(QDate(2026, 12, 13), QTime(6, 0));
    QTest::newRow("plain") << "line-1" << six << "attempts-line-1-2026-12-13-0600.csv";
    QTest::newRow("default station name")
        << "pc7/127.0.0.1:4660" << six << "attempts-pc7-127.0.0.1-4660-2026-12-13-0600.csv";
    // Spaces and slashes become hyphens, so the name stays one file name inside the chosen
    // directory.
    QTest::newRow("spaces and a path")
        << "../line 2" << six << "attempts-..-line-2-2026-12-13-0600.csv";
    // With neither a station nor a shift, the bare default name is used.
    QTest::newRow("no station, no shift") << "" << QDateTime() << "attempts.csv";
}

// The name offered for a shift's attempts is one file name, whatever the
// station is called.
void tst_EventReports::exportNames()
{
    QFETCH(QString, station);
    QFETCH(QDateTime, shift);
    QFETCH(QString, name);
    QCOMPARE(Production::shiftExportName(station, shift), name);
    // Adds .csv only when the name has no suffix; an existing .txt or .csv is left as it is.
    QCOMPARE(Production::withCsvSuffix("/tmp/shift"), QString("/tmp/shift.csv"));
    QCOMPARE(Production::withCsvSuffix("/tmp/shift.txt"), QString("/tmp/shift.txt"));
    QCOMPARE(Production::withCsvSuffix("/tmp/shift.csv"), QString("/tmp/shift.csv"));
}

void tst_EventReports::installsPerRecord_data()
{
    QTest::addColumn<QString>("backend");
    // All of these lines are result or found-installed events with a unit, so field 3 goes to
    // to_state.
    QTest::addColumn<QStringList>("events"); // as makeStore() reads them
    QTest::addColumn<QStringList>("rows");   // record letter, unit, result
    // Rows are written once here and then added once for each backend.
    const struct {
        const char *name;
        QStringList events;
        QStringList rows;
    } cases[] = {
        {"installed once", {"1 result U1 a installed - S1"}, {"a U1 installed"}},
        {"failed, then into another unit",
         {"1 result U1 a available - S1", "2 result U2 a installed - S1"},
         {"a U2 installed"}},
        {"failed and back in the pool", {"1 result U1 b available - S1"}, {}},
        {"reinstalled into its unit",
         {"1 result U1 a installed - S1", "5 result U1 a installed - S2"},
         {"a U1 installed"}},
        {"uncertain", {"1 result U1 c uncertain - S1"}, {"c U1 uncertain"}},
        {"found installed", {"1 found-installed U3 d installed - S1"}, {"d U3 already-installed"}},
        {"two records, in the order of their last results",
         {"1 result U1 a installed - S1", "2 result U2 b installed - S1",
          "3 result U1 a installed - S1"},
         {"b U2 installed", "a U1 installed"}},
    };
    for (const char *backend : {"sqlite", "postgresql"})
        for (const auto &c : cases)
            QTest::addRow("%s: %s", backend, c.name) << backend << c.events << c.rows;
}

// pool report --kind installs: one row per record, in its last state, so
// that a spreadsheet's count of rows is the count of records spent.
void tst_EventReports::installsPerRecord()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, rows);
    RecordStore store;
    makeStore(store, QDateTime(QDate(2026, 12, 13), QTime(6, 0), Qt::UTC), events);
    if (QTest::currentTestFailed())
        return;
    QStringList seen;
    // Each row's key is mapped back to its letter; any key outside a to e shows as "?".
    const StoreResult ran = store.eachInstalledRecord(EventFilter(), [&](const ReportRow &row) {
        QString letter = QStringLiteral("?");
        for (const QChar c : QStringLiteral("abcde"))
            if (shaOf(c) == row.sha256)
                letter = c;
        seen << QStringLiteral("%1 %2 %3").arg(letter, row.unit, row.result);
    });
    QVERIFY2(ran.ok(), qPrintable(ran.error));
    // Compared as an ordered list, so a record appears once, after the records whose last result
    // came earlier.
    QCOMPARE(seen, rows);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(tst_EventReports)
#include "tst_eventreports.moc"
