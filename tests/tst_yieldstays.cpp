// The yield counts a unit's stays in a fixture: the rows a small fixed
// history gives, on both backends, counted by the database and by the rule
// in C++ (yieldRows()) alike.

#include "eventchain.h"
#include "eventreports.h"
#include "harness/pgserver.h"
#include "recordstore.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

namespace
{

// Every row is made once per backend, its name prefixed with the backend, so both stores are
// checked against the same expected rows.
const QStringList backends = {QStringLiteral("sqlite"), QStringLiteral("postgresql")};
// Central European time: 07:00 UTC on the 10th of February is 08:00 local.
const char Berlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Attempt minutes count from this time, so minute 70 falls into the next hour's row.
const QDateTime base(QDate(2026, 2, 10), QTime(7, 0), Qt::UTC);

// The yield's CSV lines without their header.
QStringList linesOf(const QVector<YieldRow> &rows)
{
    // Trimmed to drop the line end, so lines from both counting paths compare as plain text.
    QStringList lines;
    for (const YieldRow &row : rows)
        lines << yieldCsvLine(row).trimmed();
    return lines;
}

} // namespace

class tst_YieldStays : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void stays_data();
    void stays();

private:
    // A new store of the row's backend holding the attempts, each
    // "MINUTE UNIT STAY RESULT EXIT STATION" ("-" for none), from base on.
    void makeStore(RecordStore &store, const QString &backend, const QStringList &attempts);
    // One PostgreSQL server for the whole run, started in initTestCase and stopped in
    // cleanupTestCase.
    std::unique_ptr<PgServer> pg;
    QTemporaryDir dir;
    // Counter that gives each store, and its connection, its own name: stays1, stays2 and so on.
    int stores = 0;
};

void tst_YieldStays::initTestCase()
{
    QVERIFY(dir.isValid());
    // The zone is set and applied before any store opens, so hour rows fall on local hours.
    qputenv("TZ", Berlin);
    tzset();
    pg.reset(new PgServer);
}

void tst_YieldStays::cleanupTestCase()
{
    pg.reset();
}

void tst_YieldStays::makeStore(RecordStore &store, const QString &backend,
                               const QStringList &attempts)
{
    // Used both in the store's URL and as the Qt connection name, so each row's connection is
    // separate.
    const QString name = QStringLiteral("stays%1").arg(++stores);
    const QString url = newTestStoreUrl(backend, *pg, dir, name);
    // A QVERIFY here leaves only makeStore, which is why stays() checks currentTestFailed
    // afterwards.
    QVERIFY(!url.isEmpty());
    const StoreResult opened = store.open(url, OpenMode::Create);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    const StoreUrl parsed = StoreUrl::parse(url);
    const bool sqlite = parsed.backend == StoreUrl::Backend::Sqlite;
    {
        // A second connection writes the events directly through SQL rather than through the
        // store's API.
        auto db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
        db.setDatabaseName(sqlite ? parsed.path : parsed.database);
        db.setHostName(parsed.host);
        db.setPort(parsed.port);
        db.setUserName(parsed.user);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        // SQLite's chain trigger calls the store's own function.
        QVERIFY(!sqlite || EventChain::registerSqlite(db));
        QSqlQuery query(db);
        QVERIFY(query.prepare("INSERT INTO events (at, kind, unit, stay, result, exit_code, "
                              "station) VALUES (?, 'attempt', ?, ?, ?, ?, ?)"));
        for (const QString &line : attempts) {
            QStringList f = line.split(QLatin1Char(' '));
            // "-" becomes empty. Unit, stay and result are then bound as NULL strings, e.g. "26 -
            // - done 0 S1" stores NULL unit and stay.
            for (QString &field : f)
                if (field == QLatin1String("-"))
                    field.clear();
            // The minute field becomes that many minutes after base, in ISO form with
            // milliseconds.
            query.addBindValue(base.addSecs(f.at(0).toInt() * 60).toString(Qt::ISODateWithMs));
            for (int i = 1; i <= 3; ++i)
                query.addBindValue(f.at(i).isEmpty() ? QVariant(QVariant::String) : f.at(i));
            query.addBindValue(f.at(4).toInt());
            query.addBindValue(f.at(5));
            QVERIFY2(query.exec(), qPrintable(query.lastError().text() + " " + line));
        }
    }
    // Called after the block, when db and query are gone, since Qt warns when a connection is
    // removed while still in use.
    QSqlDatabase::removeDatabase(name);
}

void tst_YieldStays::stays_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("attempts");
    QTest::addColumn<QStringList>("rows"); // hour,product,order,station,units,first_pass,...

    for (const QString &backend : backends) {
        // Starts a row named "backend/name" with the backend column already filled.
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(backend + "/" + name)) << backend;
        };
        // SN-2 passed in its own stay; then SN-1 was scanned as SN-2 (refused:
        // SN-2 holds its record) and, still in the fixture, as SN-1.
        row("a serial scanned wrong, then right: one unit, reworked")
            << QStringList{"5 SN-2 s1 done 0 S1", "10 SN-2 s2 store-refused 3 S1",
                           "11 SN-1 s2 done 0 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,2,1,1,0,,0"};
        row("a scan wrong twice, then right: one unit")
            << QStringList{"10 SN-7 s1 store-refused 3 S1", "11 SN-8 s1 store-refused 3 S1",
                           "12 SN-1 s1 done 0 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,1,0,1,0,,0"};
        row("a stay that ends failed counts for its last serial")
            << QStringList{"10 SN-9 s1 store-refused 3 S1", "12 SN-1 s1 unreachable 4 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,1,0,0,1,unreachable: 1,0"};
        // Taken out after a failure, reworked, put in again: the rework case.
        row("a unit seated twice: one unit, reworked")
            << QStringList{"10 SN-1 s1 unreachable 4 S1", "30 SN-1 s2 done 0 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,1,0,1,0,,0"};
        row("seated twice, in the hour and station of its last attempt")
            << QStringList{"10 SN-1 s1 unreachable 4 S1", "70 SN-1 s2 done 0 S2",
                           "75 SN-2 s3 done 0 S1"}
            << QStringList{"2026-02-10 09:00:00,,,S1,1,1,0,0,,0",
                           "2026-02-10 09:00:00,,,S2,1,0,1,0,,0"};
        // Without stays each unit name counts once and each nameless attempt as its own unit,
        // giving 4 units with first_pass 2 (SN-2 and the first nameless one).
        row("without stays, by the unit as before")
            << QStringList{"10 SN-1 - unreachable 4 S1", "20 SN-1 - done 0 S1",
                           "25 SN-2 - done 0 S1", "26 - - done 0 S1", "27 - - verify-failed 7 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,4,2,1,1,verify-failed: 1,0"};
        row("a stay, then a write of the same unit without one")
            << QStringList{"10 SN-1 s1 unreachable 4 S1", "40 SN-1 - done 0 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,1,0,1,0,,0"};
        row("stays without a unit name, one unit each")
            << QStringList{"10 - s1 unreachable 4 S1", "11 - s1 done 0 S1", "12 - s2 done 0 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,2,1,1,0,,0"};
        // The dry run is not counted as an attempt, so SN-1's later done is its first pass.
        row("a stay's dry run is no attempt")
            << QStringList{"10 SN-1 s1 dry-run 0 S1", "11 SN-1 s1 done 0 S1"}
            << QStringList{"2026-02-10 08:00:00,,,S1,1,1,0,0,,0"};
    }
}

// The same history is counted three ways: eachYieldRow from the store, yieldRows on the attempts
// read back, and eachYieldPart both in the process and in the database.
void tst_YieldStays::stays()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, attempts);
    QFETCH(QStringList, rows);
    RecordStore store;
    makeStore(store, backend, attempts);
    // makeStore's QVERIFY only ends the helper, so a failed store stops the row here.
    if (QTest::currentTestFailed())
        return;

    // Rows as the store hands them out, in the order of the callback.
    QVector<YieldRow> counted;
    const StoreResult ran =
        eachYieldRow(store, EventFilter(), [&](const YieldRow &row) { counted << row; });
    QVERIFY2(ran.ok(), qPrintable(ran.error));
    QCOMPARE(linesOf(counted), rows);

    EventFilter all;
    all.kinds = QStringList{"attempt"};
    all.brief = true;
    const EventList read = store.events(all);
    QVERIFY2(read.ok(), qPrintable(read.error));
    // The C++ rule must give exactly the same lines as the store's own count.
    QCOMPARE(linesOf(yieldRows(read.rows)), rows);

    // SQLite counts in the process where it can, else in the database.
    QStringList parts[2];
    // The bool doubles as the index into parts: 0 for the count in the process, 1 for the one in
    // the database.
    for (const bool database : {false, true}) {
        const StoreResult partsRan = store.eachYieldPart(
            EventFilter(),
            [&](const YieldPart &p) {
                parts[database] << QStringLiteral("%1 %2 %3 %4 %5")
                                       .arg(p.quarter.toString(Qt::ISODate), p.station)
                                       .arg(int(p.kind))
                                       .arg(p.result)
                                       .arg(p.count);
            },
            database);
        QVERIFY2(partsRan.ok(), qPrintable(partsRan.error));
    }
    // Both ways must give the same parts in the same order.
    QCOMPARE(parts[1], parts[0]);
}

// No GUI is needed to read the stores, so a main without a GUI is used.
QTEST_GUILESS_MAIN(tst_YieldStays)
#include "tst_yieldstays.moc"
