// Who may do what in a store. On a private PostgreSQL server: a station's
// login, a supervisor's and one with neither role, through the store,
// through the command line and through plain SQL as psql would send it; the
// guard of a record's moves for the owner too. On SQLite: the same guard of
// the moves for sqlite3 on the file.

#include "harness/clirunner.h"
#include "harness/pgserver.h"
#include "harness/rawdb.h"
#include "kamosimulator.h"
#include "productname.h"
#include "recordstore.h"
#include "recordvalidation.h"
#include "samplerecord.h"
#include "storeroles.h"
#include "storeschema.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{

// Record n of the test line: storeOfLine imports records 1 to 4, so xg(5) is a record its stores
// do not yet hold.
QByteArray xg(int n)
{
    return makeSampleRecord(InterfaceXg, "VRL-XG1", quint32(n));
}

// The key that names record n in the store, its history and the SQL rows; throughPlainSql puts
// sha(3) where a row says {sha3}.
QString sha(int n)
{
    return recordSha256(xg(n));
}

// Event details with only the unit set and every other field at its default.
EventDetails unitDetails(const QString &unit)
{
    EventDetails details;
    details.unit = unit;
    return details;
}

// The same store as another login sees it.
QString asLogin(QString url, const QString &login)
{
    // Replaces every "postgres@" in the URL with the login followed by "@". A URL without that
    // text comes back unchanged, which is why initByAnOwnerWhoMayNotCreateRoles swaps "plantdb@"
    // itself.
    return url.replace(QStringLiteral("postgres@"), login + QLatin1Char('@'));
}

// The tests match these texts as parts of the store's, the command line's and the database's
// messages, not as whole messages.
const char supervisorNeeded[] = "needs the supervisor role (vorla_supervisor)";
const char stationNeeded[] = "needs the station role (vorla_station)";

// Each record's state, in one text: what a refused change must leave alone.
const char statesSql[] = "SELECT string_agg(sha256 || '=' || state, ',' ORDER BY sha256) FROM "
                         "records";

} // namespace

// Every test row makes a fresh store through storeOfLine, so no row sees another's changes, while
// one PostgreSQL server and one temporary directory serve the whole run.
class tst_StoreRoles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void throughTheStore_data();
    void throughTheStore();
    void throughPlainSql_data();
    void throughPlainSql();
    void throughTheCommandLine_data();
    void throughTheCommandLine();
    void sessionUserInHistoryAndReports();
    void initByAnOwnerWhoMayNotCreateRoles();
    void olderStoreOpenedByAStation();
    void sqliteMoves_data();
    void sqliteMoves();

private:
    // A new store made by its owner: records 1 to 4 imported; 1 installed in
    // SN-0001, 2 uncertain in SN-0002, 3 and 4 available. Its owner's URL.
    QString storeOfLine(const QString &backend);

    // Holds the SQLite store files and the record files written for the command line;
    // QTemporaryDir removes it when the test object goes.
    QTemporaryDir dir;
    // Started once in initTestCase and shared by every PostgreSQL store.
    std::unique_ptr<PgServer> pg;
    // Counted up by storeOfLine so each store it makes gets a name of its own.
    int stores = 0;
};

// Order matters here: the store roles exist only after a store has been created, so the GRANTs
// below would fail if storeOfLine ran after them. PostgreSQL roles belong to the whole server, so
// logins made here, in a spare database, work in every store made later.
void tst_StoreRoles::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
    QVERIFY2(pg->isRunning(), qPrintable(pg->error()));
    // The roles exist once a store was made; the logins are the line's.
    QVERIFY(!storeOfLine(QStringLiteral("postgresql")).isEmpty());
    QString error;
    const QString url = pg->createDatabase(QStringLiteral("logins"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    RawDb admin(url);
    // line1 is a station, boss a supervisor, and visitor and auditor hold no role.
    // throughTheCommandLine grants auditor SELECT in its own store. refusal() yields an empty text
    // when a statement succeeds.
    for (const char *sql : {"CREATE ROLE line1 LOGIN", "GRANT vorla_station TO line1",
                            "CREATE ROLE boss LOGIN", "GRANT vorla_supervisor TO boss",
                            "CREATE ROLE visitor LOGIN", "CREATE ROLE auditor LOGIN"})
        QCOMPARE(admin.refusal(QString::fromLatin1(sql)), QString());
}

// Any failed step returns an empty URL, which callers check with isEmpty before going on.
QString tst_StoreRoles::storeOfLine(const QString &backend)
{
    // ++stores gives each call a new name: line1, line2 and so on.
    const QString url = newTestStoreUrl(backend, *pg, dir, QStringLiteral("line%1").arg(++stores));
    RecordStore store;
    if (url.isEmpty() || !store.open(url, OpenMode::Create).ok())
        return QString();
    QVector<ImportItem> items;
    for (int n = 1; n <= 4; ++n)
        items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), xg(n)};
    if (!store.importRecords(items, ImportOptions()).ok())
        return QString();
    // The last argument is false here, while the "force" action of throughTheStore passes true to
    // claim record 1 again.
    const ClaimResult one = store.claimRecord(xg(1), "r1.mpcx", unitDetails("SN-0001"), false);
    const ClaimResult two = store.claimRecord(xg(2), "r2.mpcx", unitDetails("SN-0002"), false);
    // Afterwards record 1 is installed in SN-0001, record 2 is uncertain in SN-0002, and records 3
    // and 4 stay available for claimNext and the SQL rows.
    if (!one.ok() || !two.ok() ||
        !store.finishClaim(one.claimId, ClaimEnd::Installed, unitDetails("SN-0001")).ok() ||
        !store.finishClaim(two.claimId, ClaimEnd::Uncertain, unitDetails("SN-0002")).ok())
        return QString();
    return url;
}

// Builds thirteen rows: six actions each for the station and the supervisor, plus the role-less
// visitor. The station may only claim and install; every other station row expects the supervisor
// text.
void tst_StoreRoles::throughTheStore_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("refusal"); // empty: done
    const QStringList actions{"claim and install", "import", "release", "retire", "force",
                              "reinstall"};
    for (const QString &action : actions) {
        const bool stationMay = action == QLatin1String("claim and install");
        QTest::addRow("station %s", qPrintable(action))
            << "line1" << action << (stationMay ? QString() : QString(supervisorNeeded));
        QTest::addRow("supervisor %s", qPrintable(action)) << "boss" << action << QString();
    }
    QTest::newRow("no role at all") << "visitor"
                                    << "claim and install" << QString(stationNeeded);
}

// Refused acts leave every record as it was, with the role needed named on
// one line; a supervisor does them all.
void tst_StoreRoles::throughTheStore()
{
    QFETCH(QString, login);
    QFETCH(QString, action);
    QFETCH(QString, refusal);
    // A fresh store per row, because a successful row changes states that the next row's snapshot
    // would otherwise carry.
    const QString owner = storeOfLine(QStringLiteral("postgresql"));
    QVERIFY(!owner.isEmpty());
    RawDb raw(owner);
    // Snapshot of all states, taken with the owner's rights, to compare against after the act.
    const QString before = raw.value(statesSql).toString();
    RecordStore store;
    // If opening is already refused, no action runs and done carries that refusal; this is one way
    // a role-less login can meet the station text.
    StoreResult done = store.open(asLogin(owner, login));
    if (done.ok()) {
        if (action == QLatin1String("claim and install")) {
            // Takes whichever available Xg record comes next (3 or 4) for SN-0003. A failed claim
            // is carried on as a StoreResult so the checks below treat it like any other act.
            const ClaimResult claim = store.claimNext("xg", "", unitDetails("SN-0003"));
            done = claim.ok() ? store.finishClaim(claim.claimId, ClaimEnd::Installed,
                                                  unitDetails("SN-0003"))
                              : StoreResult(claim);
        } else if (action == QLatin1String("import")) {
            done = store.importRecords({ImportItem{"r5.mpcx", xg(5)}}, ImportOptions());
        } else if (action == QLatin1String("release")) {
            // Record 2 is the uncertain one; false releases it back to the pool, while the true
            // below retires available record 3 instead.
            done = store.release(sha(2), QStringLiteral("looked at the unit"), false);
        } else if (action == QLatin1String("retire")) {
            done = store.release(sha(3), QStringLiteral("scrapped"), true);
        } else if (action == QLatin1String("force")) {
            done = store.claimRecord(xg(1), "r1.mpcx", unitDetails("SN-0009"), true);
        } else {
            // Record 1 is installed in SN-0001; this asks to claim it again for the same unit.
            done = store.claimReinstall(sha(1), true, unitDetails("SN-0001"));
        }
    }
    // Each allowed action changes a state or adds a record, so the aggregate text must differ from
    // before.
    if (refusal.isEmpty()) {
        QVERIFY2(done.ok(), qPrintable(done.error));
        QVERIFY(raw.value(statesSql).toString() != before);
        return;
    }
    // The failure must be a refusal rather than a fault, and its message must name the role on one
    // line.
    QCOMPARE(done.failure, StoreFailure::Refused);
    QVERIFY2(done.error.contains(refusal), qPrintable(done.error));
    QVERIFY2(!done.error.contains(QLatin1Char('\n')), qPrintable(done.error));
    QCOMPARE(raw.value(statesSql).toString(), before);
    // Four records: a refused import added nothing.
    QCOMPARE(raw.value("SELECT COUNT(*) FROM records").toInt(), 4);
}

// Expected refusals are parts of the database's own messages. "after a clear", "do not let it
// become installed" and "never deleted" hit the owner too, so they come from the store's guard of
// moves, not from privileges. "permission denied" is PostgreSQL's privilege refusal.
void tst_StoreRoles::throughPlainSql_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("refusal"); // a part of the database's words; empty: done
    const QString installedBack =
        "UPDATE records SET state = 'available', unit = NULL WHERE state = 'installed'";
    QTest::newRow("station: installed back to the pool")
        << "line1" << installedBack << QString(supervisorNeeded);
    QTest::newRow("owner: installed back to the pool, no clear recorded")
        << "postgres" << installedBack << "after a clear of its unit";
    QTest::newRow("owner: available to installed")
        << "postgres"
        << "UPDATE records SET state = 'installed' WHERE state = 'available'"
        << "do not let it become installed";
    QTest::newRow("station: retire")
        << "line1"
        << "UPDATE records SET state = 'retired' WHERE state = 'available'"
        << QString(supervisorNeeded);
    QTest::newRow("station: uncertain back to the pool")
        << "line1"
        << "UPDATE records SET state = 'available' WHERE state = 'uncertain'"
        << QString(supervisorNeeded);
    QTest::newRow("station: claim an installed record")
        << "line1"
        << "UPDATE records SET state = 'claimed', claim_id = 99 WHERE state = 'installed'"
        << QString(supervisorNeeded);
    QTest::newRow("station: import")
        << "line1"
        << "INSERT INTO records (sha256, bytes, product, family, imported_at, state, changed_at) "
           "VALUES ('ab', '\\x00', 'p', 'xg', 'now', 'available', 'now')"
        << QString(supervisorNeeded);
    QTest::newRow("station: change a record's bytes")
        << "line1"
        << "UPDATE records SET bytes = '\\x00' WHERE state = 'available'"
        << QString(supervisorNeeded);
    QTest::newRow("station: a release event")
        << "line1"
        << "INSERT INTO events (at, kind) VALUES ('now', 'release')" << QString(supervisorNeeded);
    QTest::newRow("station: edit an event") << "line1"
                                            << "UPDATE events SET operator_name = 'x'"
                                            << "permission denied";
    QTest::newRow("station: delete an event") << "line1"
                                              << "DELETE FROM events"
                                              << "permission denied";
    QTest::newRow("owner: delete a record") << "postgres"
                                            << "DELETE FROM records"
                                            << "never deleted";
    QTest::newRow("owner: truncate the records") << "postgres"
                                                 << "TRUNCATE records CASCADE"
                                                 << "never deleted";
    // WHERE false touches no row, yet PostgreSQL still checks the privilege, so a login without
    // any access is refused.
    QTest::newRow("no role: read") << "visitor"
                                   << "UPDATE records SET state = 'claimed' WHERE false"
                                   << "permission denied";
    // The temporary table is also named records; the update names public.records and must still
    // meet the station's refusal, with the other table present in the same session.
    QTest::newRow("station: a records table of its own")
        << "line1"
        << "CREATE TEMP TABLE records (sha256 text); UPDATE public.records SET state = 'retired' "
           "WHERE state = 'available'"
        << QString(supervisorNeeded);
    // What a station may do, so that the rows above fail for their reason.
    QTest::newRow("station: claim from the pool")
        << "line1"
        << "UPDATE records SET state = 'claimed', claim_id = 99 WHERE sha256 = '{sha3}'"
        << QString();
    // Like the claim row above, these succeed, which shows the rows above fail because of who
    // sends them or which move they ask for, not because their SQL is wrong.
    QTest::newRow("owner: release the uncertain record")
        << "postgres"
        << "UPDATE records SET state = 'available', unit = NULL WHERE state = 'uncertain'"
        << QString();
}

void tst_StoreRoles::throughPlainSql()
{
    QFETCH(QString, login);
    QFETCH(QString, sql);
    QFETCH(QString, refusal);
    const QString owner = storeOfLine(QStringLiteral("postgresql"));
    QVERIFY(!owner.isEmpty());
    RawDb raw(owner);
    const QString before = raw.value(statesSql).toString();
    // The event count and the highest id together, as in "12:12"; a refused statement must leave
    // both unchanged.
    const QString events = raw.value("SELECT COUNT(*) || ':' || MAX(id) FROM events").toString();
    // One session for all of a row's statements, so a temporary table made by the first is still
    // there for the second.
    RawDb as(asLogin(owner, login));
    // Statements in turn, on one session: the first refusal counts.
    QString refused;
    // replace rewrites sql in place, so the contains check below sees the text with the real key.
    // Only the temporary-table row splits into two statements.
    for (const QString &one : sql.replace("{sha3}", sha(3)).split("; ")) {
        refused = as.refusal(one);
        if (!refused.isEmpty())
            break;
    }
    if (refusal.isEmpty()) {
        QCOMPARE(refused, QString());
        QVERIFY(raw.value(statesSql).toString() != before);
        // Of the rows expected to succeed, only the claim sets 'claimed'. The database must then
        // record the session's login (line1) as claimed_by.
        if (sql.contains("'claimed'"))
            QCOMPARE(raw.value("SELECT claimed_by FROM records WHERE sha256 = '" + sha(3) + "'")
                         .toString(),
                     login);
        return;
    }
    QVERIFY2(refused.contains(refusal), qPrintable(refused));
    QCOMPARE(raw.value(statesSql).toString(), before);
    QCOMPARE(raw.value("SELECT COUNT(*) || ':' || MAX(id) FROM events").toString(), events);
}

// Exit code 3 goes with a refusal and 0 with success. {file} and {r1} stand for record files that
// the test writes into dir before running.
void tst_StoreRoles::throughTheCommandLine_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("refusal");
    const QStringList release{"pool", "release", sha(2), "--reason", "looked at the unit"};
    const QStringList retire{"pool", "retire", sha(3), "--reason", "scrapped"};
    QTest::newRow("station release") << "line1" << release << 3 << QString(supervisorNeeded);
    QTest::newRow("station retire") << "line1" << retire << 3 << QString(supervisorNeeded);
    QTest::newRow("station import")
        << "line1" << QStringList{"pool", "import", "{file}"} << 3 << QString(supervisorNeeded);
    QTest::newRow("station force")
        << "line1" << QStringList{"write", "{r1}", "--force"} << 3 << QString(supervisorNeeded);
    QTest::newRow("no role status")
        << "visitor" << QStringList{"pool", "status"} << 3 << QString(stationNeeded);
    QTest::newRow("supervisor release") << "boss" << release << 0 << QString();
    QTest::newRow("supervisor retire") << "boss" << retire << 0 << QString();
    QTest::newRow("station status") << "line1" << QStringList{"pool", "status"} << 0 << QString();
    // Reading is all an auditor needs: the seal runs with the owner's rights.
    QTest::newRow("auditor verify") << "auditor" << QStringList{"pool", "verify"} << 0 << QString();
    QTest::newRow("station verify") << "line1" << QStringList{"pool", "verify"} << 0 << QString();
}

// Exit 3 and one line on standard error that names the role.
void tst_StoreRoles::throughTheCommandLine()
{
    QFETCH(QString, login);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, refusal);
    const QString owner = storeOfLine(QStringLiteral("postgresql"));
    QVERIFY(!owner.isEmpty());
    // A simulated Xg unit gives the write command a device to aim at. Its EEPROM is saved now so a
    // refused forced write can be shown to have written nothing.
    KamoSimulator sim(KamoSimulator::Family::Xg, true);
    QVERIFY(sim.start());
    const QByteArray blank = sim.eeprom();
    args.replaceInStrings("{file}", writeFile(dir, "r5.mpcx", xg(5)));
    args.replaceInStrings("{r1}", writeFile(dir, "r1.mpcx", xg(1)));
    // Only the write rows need the confirmation flag and the unit's port.
    if (args.first() == QLatin1String("write"))
        args << QStringList{"--yes"} << cliTarget(sim.port());
    RawDb raw(owner);
    // Needed in every row, since each store is new and auditor has no other access; only the
    // verify row uses it.
    QCOMPARE(raw.refusal("GRANT SELECT ON ALL TABLES IN SCHEMA public TO auditor"), QString());
    const QString before = raw.value(statesSql).toString();
    const Ran ran = runCli(args + QStringList{"--store", asLogin(owner, login)});
    // On a wrong exit code, the failure message shows the code and both outputs.
    QVERIFY2(ran.code == code, qPrintable(QString::number(ran.code) + ran.out + ran.err));
    if (refusal.isEmpty())
        return;
    // A failed unit's next step is a line of its own.
    QList<QByteArray> lines = ran.err.trimmed().split('\n');
    // A single trailing "next:" line is allowed besides the refusal; after dropping it, exactly
    // one line must remain.
    if (lines.size() == 2 && lines.last().startsWith("vorla-mpc: next: "))
        lines.removeLast();
    QVERIFY2(lines.size() == 1, ran.err.constData());
    QVERIFY2(lines.first().contains(refusal.toUtf8()), ran.err.constData());
    QCOMPARE(raw.value(statesSql).toString(), before);
    QCOMPARE(sim.eeprom(), blank);
}

// The database's login beside the operator's name, in the history and the
// reports.
void tst_StoreRoles::sessionUserInHistoryAndReports()
{
    // Checks that each event records the database login: the import in storeOfLine was made as
    // postgres, and the install as line1.
    const QString owner = storeOfLine(QStringLiteral("postgresql"));
    QVERIFY(!owner.isEmpty());
    {
        RecordStore store;
        QVERIFY(store.open(asLogin(owner, "line1")).ok());
        const ClaimResult claim = store.claimNext("xg", "", unitDetails("SN-0003"));
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        QVERIFY(store.finishClaim(claim.claimId, ClaimEnd::Installed, unitDetails("SN-0003")).ok());
        const EventList history = store.recordHistory(claim.record.sha256);
        QVERIFY(!history.rows.isEmpty());
        // The install came last, and its login is line1.
        QCOMPARE(history.rows.last().dbUser, QStringLiteral("line1"));
        QCOMPARE(history.rows.first().dbUser, QStringLiteral("postgres"));
    }
    // The station chained its own events as it closed, with the owner's
    // rights, though it may not write an event.
    QCOMPARE(RawDb(owner).value("SELECT COUNT(*) FROM events WHERE event_hash IS NULL").toInt(), 0);
    // Both are read with the owner's login; the installs report must carry line1 as a
    // comma-separated field.
    const Ran history = runCli({"pool", "history", "SN-0003", "--store", owner});
    QCOMPARE(history.code, 0);
    QVERIFY2(history.out.contains("line1"), history.out.constData());
    const Ran report = runCli({"pool", "report", "--kind", "installs", "--store", owner});
    QCOMPARE(report.code, 0);
    QVERIFY2(report.out.contains(",line1"), report.out.constData());
}

// Roles an administrator made (here: the first store's) are taken as they
// are: an owner without CREATEROLE makes its store, and a station works in it.
void tst_StoreRoles::initByAnOwnerWhoMayNotCreateRoles()
{
    // plantadmin exists only so the postgres login can make the owner role and the database it
    // owns.
    QString error;
    const QString admin = pg->createDatabase(QStringLiteral("plantadmin"), &error);
    QVERIFY2(!admin.isEmpty(), qPrintable(error));
    {
        RawDb raw(admin);
        QCOMPARE(raw.refusal("CREATE ROLE plantdb LOGIN NOCREATEROLE"), QString());
        QCOMPARE(raw.refusal("CREATE DATABASE plant OWNER plantdb"), QString());
    }
    // The same server, reached by the new owner and pointed at its database instead of plantadmin.
    QString owner = asLogin(admin, QStringLiteral("plantdb"));
    owner.replace(QStringLiteral("/plantadmin"), QStringLiteral("/plant"));
    {
        RecordStore store;
        const StoreResult made = store.open(owner, OpenMode::Create);
        QVERIFY2(made.ok(), qPrintable(made.error));
        QVERIFY(store.importRecords({ImportItem{"r1.mpcx", xg(1)}}, ImportOptions()).ok());
    }
    RecordStore station;
    // asLogin cannot be used here because this URL holds "plantdb@", not "postgres@". line1's
    // station grant from initTestCase applies here since roles belong to the whole server.
    QVERIFY(station.open(QString(owner).replace(QStringLiteral("plantdb@"), "line1@")).ok());
    const ClaimResult claim = station.claimNext("xg", "", unitDetails("SN-0001"));
    QVERIFY2(claim.ok(), qPrintable(claim.error));
    QVERIFY(station.finishClaim(claim.claimId, ClaimEnd::Installed, unitDetails("SN-0001")).ok());
    // Refused: the roles left as they were still keep line1 a station, never a supervisor.
    const StoreResult retired = station.release(sha(1), QStringLiteral("scrapped"), true);
    QCOMPARE(retired.failure, StoreFailure::Refused);
}

// A station's login after an update of the program: the store's owner
// brings the tables up to date, and the station is told so, not that it
// lacks its role.
void tst_StoreRoles::olderStoreOpenedByAStation()
{
    // Lowering the version makes the store look as if it were made by an older program.
    const QString owner = storeOfLine(QStringLiteral("postgresql"));
    QVERIFY(!owner.isEmpty());
    RawDb raw(owner);
    QCOMPARE(raw.refusal(QStringLiteral("UPDATE store_version SET version = %1")
                             .arg(StoreSchema::CurrentVersion - 1)),
             QString());
    RecordStore station;
    const StoreResult opened = station.open(asLogin(owner, QStringLiteral("line1")));
    // The message must send the station to the owner, not say it lacks its role, and fit on one
    // line.
    QCOMPARE(opened.failure, StoreFailure::Refused);
    QVERIFY2(opened.error.contains("only the store's owner may bring it up to date") &&
                 !opened.error.contains('\n') && !opened.error.contains("station role"),
             qPrintable(opened.error));
    // The version is unchanged, so opening as a station did not try to update the store.
    QCOMPARE(raw.value("SELECT version FROM store_version").toInt(),
             StoreSchema::CurrentVersion - 1);
}

// true marks moves the store never allows: putting an installed record back without a clear,
// installing straight from the pool, making an installed record uncertain, and deleting. Retiring
// and returning an uncertain record are allowed moves.
void tst_StoreRoles::sqliteMoves_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("refused");
    QTest::newRow("installed back to the pool, no clear recorded")
        << "UPDATE records SET state = 'available' WHERE state = 'installed'" << true;
    QTest::newRow("available to installed")
        << "UPDATE records SET state = 'installed' WHERE state = 'available'" << true;
    QTest::newRow("installed to uncertain")
        << "UPDATE records SET state = 'uncertain' WHERE state = 'installed'" << true;
    QTest::newRow("delete a record") << "DELETE FROM records" << true;
    QTest::newRow("retire an available record")
        << "UPDATE records SET state = 'retired' WHERE state = 'available'" << false;
    QTest::newRow("uncertain back to the pool")
        << "UPDATE records SET state = 'available' WHERE state = 'uncertain'" << false;
}

// sqlite3 on the file: no roles, but only the store's moves.
void tst_StoreRoles::sqliteMoves()
{
    // SQLite has no logins, so the guard of moves is all that stands here, and sqlite3 meets it
    // like any other client.
    QFETCH(QString, sql);
    QFETCH(bool, refused);
    const QString url = storeOfLine(QStringLiteral("sqlite"));
    QVERIFY(!url.isEmpty());
    RawDb raw(url);
    // Orders by key inside a subquery so that snapshots taken before and after compare state by
    // state.
    const QString states = "SELECT group_concat(state, ',') FROM (SELECT state FROM records "
                           "ORDER BY sha256)";
    const QString before = raw.value(states).toString();
    const QString failure = raw.refusal(sql);
    QCOMPARE(!failure.isEmpty(), refused);
    if (refused)
        QVERIFY2(failure.contains("never deleted") || failure.contains("do not let") ||
                     failure.contains("after a clear"),
                 qPrintable(failure));
    // A refused move leaves every state as it was. An allowed one finds record 2 uncertain or
    // records 3 and 4 available, so it must change something.
    QCOMPARE(raw.value(states).toString() == before, refused);
}

// Runs the tests with a non-GUI application object, since no window is needed.
QTEST_GUILESS_MAIN(tst_StoreRoles)
#include "tst_storeroles.moc"
