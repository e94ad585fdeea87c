#include "storeschema.h"

#include "eventchain.h"
#include "storeroles.h"
#include "storesql.h"
#include "storetransaction.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariant>

using StoreSql::failed;

namespace
{

// One entry per version; {blob}, {serial} and {bigint} are the backend's types.
const char *const migrations[] = {
    // 1: records and events.
    "CREATE TABLE records ("
    " sha256 TEXT PRIMARY KEY,"
    " bytes {blob} NOT NULL,"
    " product TEXT NOT NULL,"
    " family TEXT NOT NULL,"
    " file_name TEXT NOT NULL DEFAULT '',"
    " order_name TEXT NOT NULL DEFAULT '',"
    " imported_at TEXT NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN"
    "  ('available', 'claimed', 'installed', 'uncertain', 'retired')),"
    " unit TEXT,"
    " station TEXT,"
    " claim_id {bigint},"
    " claimed_at TEXT,"
    " changed_at TEXT NOT NULL);"
    "CREATE INDEX records_pool ON records (state, family, product, imported_at, sha256);"
    "CREATE INDEX records_unit ON records (unit);"
    "CREATE INDEX records_claim ON records (claim_id);"
    "CREATE TABLE events ("
    " id {serial},"
    " at TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " sha256 TEXT,"
    " from_state TEXT,"
    " to_state TEXT,"
    " station TEXT,"
    " user_name TEXT,"
    " unit TEXT,"
    " address TEXT,"
    " port INTEGER,"
    " exit_code INTEGER,"
    " error TEXT,"
    " reason TEXT,"
    " eeprom_before {blob},"
    " eeprom_after {blob},"
    " ram_settings {blob},"
    " tool_version TEXT);"
    "CREATE INDEX events_at ON events (at);"
    "CREATE INDEX events_record ON events (sha256);",
    // 2: the store's identity, claim owners and their signs of life, and the
    // claim an event belongs to.
    "CREATE TABLE store_info (store_id TEXT NOT NULL);"
    "ALTER TABLE records ADD COLUMN owner_host TEXT;"
    "ALTER TABLE records ADD COLUMN owner_pid {bigint};"
    "ALTER TABLE records ADD COLUMN owner_run TEXT;"
    "ALTER TABLE records ADD COLUMN owner_start {bigint};"
    "ALTER TABLE records ADD COLUMN seen_at TEXT;"
    "ALTER TABLE events ADD COLUMN claim_id {bigint};"
    "CREATE INDEX events_claim ON events (claim_id);",
    // 3: the line's history: who ran which attempt for how long, and the
    // import order of the records, so that the pool hands them out first in,
    // first out (records of one import share their time).
    "ALTER TABLE events ADD COLUMN run_id TEXT;"
    "ALTER TABLE events ADD COLUMN operator_name TEXT;"
    "ALTER TABLE events ADD COLUMN result TEXT;"
    "ALTER TABLE events ADD COLUMN elapsed_ms {bigint};"
    "ALTER TABLE records ADD COLUMN import_seq {bigint};"
    "{fillseq};"
    "DROP INDEX IF EXISTS records_pool;"
    "CREATE INDEX records_pool ON records (state, family, product, imported_at, import_seq, "
    "sha256);"
    "CREATE INDEX events_kind_at ON events (kind, at);"
    "CREATE INDEX events_unit ON events (unit);",
    // 4: holds a run keeps on the line (a fixture, a station's name), renewed
    // by its heartbeat with its claims, and taken over only once expired.
    "CREATE TABLE holds ("
    " kind TEXT NOT NULL,"
    " hold_key TEXT NOT NULL,"
    " run_id TEXT NOT NULL,"
    " holder TEXT NOT NULL,"
    " taken_at TEXT NOT NULL,"
    " seen_at TEXT NOT NULL,"
    " local_lock TEXT,"
    " PRIMARY KEY (kind, hold_key));"
    "CREATE INDEX holds_run ON holds (run_id);"
    "CREATE INDEX records_owner_run ON records (owner_run);",
    // 5: the reports' filters over a long history: a station's or an
    // operator's events of some kinds in a time range, and an order's
    // records; and what the yield counts, read from an index alone: each
    // unit's attempts in unit order, and each record's installations.
    "CREATE INDEX events_station_kind_at ON events (station, kind, at);"
    "CREATE INDEX events_operator_kind_at ON events (operator_name, kind, at);"
    "CREATE INDEX records_order ON records (order_name);"
    "CREATE INDEX events_unit_attempts ON events (kind, unit, result, sha256);"
    "CREATE INDEX events_record_kind ON events (sha256, kind, to_state);",
    // 6: the yield's own indexes in place of version 5's: partial, so that
    // they hold only the events it counts, each with all the yield reads of
    // it (kind and to_state too: SQLite reads no row then), in the order it
    // reads them: each unit's attempts at installing, each record's
    // installations; and a record's product and order by its SHA-256.
    "DROP INDEX IF EXISTS events_unit_attempts;"
    "DROP INDEX IF EXISTS events_record_kind;"
    "CREATE INDEX events_yield_attempts ON events (unit, id, result, sha256, at, station, "
    "exit_code, kind) WHERE kind = 'attempt' AND COALESCE(result, '') NOT IN ('dry-run', "
    "'skipped', 'not-run');"
    "CREATE INDEX events_yield_installs ON events (sha256, id, at, station, kind, to_state) "
    "WHERE (kind = 'result' AND to_state = 'installed') OR kind = 'found-installed';"
    "CREATE INDEX records_yield ON records (sha256, product, order_name);",
    // 7: the history as a chain of hashes, append-only, and the database's
    // user beside the operator's name: in EventChain::migrate(), since it
    // chains the events already there and its triggers differ by backend.
    "",
    // 8: PostgreSQL tells those who listen that events were added, with the
    // commit that added them (SQLite cannot).
    "{events-notify};",
    // 9: the station and supervisor roles, and the guard of a record's
    // moves: in StoreRoles::migrate(), since they differ by backend.
    "",
    // 10: the stay an attempt belongs to (one unit's time in one fixture),
    // which the yield counts by, in its own partial index in stay order, and
    // the attempts without one in the unit order of version 6's index, which
    // holds those alone now; the chain hashes the stay where there is one
    // (EventChain::hashTrailingColumns()).
    "ALTER TABLE events ADD COLUMN stay TEXT;"
    "DROP INDEX IF EXISTS events_yield_attempts;"
    "CREATE INDEX events_yield_attempts ON events (unit, id, result, sha256, at, station, "
    "exit_code, kind, stay) WHERE kind = 'attempt' AND COALESCE(result, '') NOT IN ('dry-run', "
    "'skipped', 'not-run') AND stay IS NULL;"
    "CREATE INDEX events_yield_stays ON events (stay, id, result, sha256, at, station, "
    "exit_code, kind, unit) WHERE kind = 'attempt' AND COALESCE(result, '') NOT IN ('dry-run', "
    "'skipped', 'not-run') AND stay IS NOT NULL;",
};
constexpr int migrationCount = int(sizeof migrations / sizeof migrations[0]);
static_assert(migrationCount == StoreSchema::CurrentVersion, "one migration per version");

// One notification per statement that added events, and only while a
// reader listens: a notifying commit takes a lock that all such commits of
// the server share, which would make eight stations' claims wait for each
// other's disk writes. A reader names its session (EventsReader) before it
// listens and reads; one that just began may wait for its next look at the
// store for an event whose statement ran a moment before.
QStringList eventsNotifySql()
{
    return {QStringLiteral("CREATE OR REPLACE FUNCTION vorla_events_added() RETURNS trigger "
                           "LANGUAGE plpgsql AS $$BEGIN IF EXISTS (SELECT 1 FROM "
                           "pg_stat_get_activity(NULL) a JOIN pg_database d ON d.oid = a.datid "
                           "WHERE a.application_name = '%2' AND d.datname = current_database()) "
                           "THEN PERFORM pg_notify('%1', ''); END IF; RETURN NULL; END$$")
                .arg(QLatin1String(StoreSql::EventsChannel), QLatin1String(StoreSql::EventsReader)),
            // Made once; a store migrated again keeps it (no notice of a drop).
            QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = "
                           "'events_added' AND tgrelid = 'events'::regclass) THEN CREATE TRIGGER "
                           "events_added AFTER INSERT ON events FOR EACH STATEMENT EXECUTE "
                           "FUNCTION vorla_events_added(); END IF; END$$")};
}

QStringList statements(int version, StoreUrl::Backend backend)
{
    const bool sqlite = backend == StoreUrl::Backend::Sqlite;
    QString text = QString::fromLatin1(migrations[version - 1]);
    text.replace(QLatin1String("{blob}"), sqlite ? "BLOB" : "BYTEA");
    text.replace(QLatin1String("{serial}"),
                 sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY");
    text.replace(QLatin1String("{bigint}"), sqlite ? "INTEGER" : "BIGINT");
    // Records imported before import_seq keep the order they were inserted in.
    text.replace(QLatin1String("{fillseq}"),
                 sqlite ? "UPDATE records SET import_seq = rowid"
                        : "UPDATE records SET import_seq = n.seq FROM (SELECT sha256, row_number() "
                          "OVER (ORDER BY imported_at, sha256) AS seq FROM records) n "
                          "WHERE records.sha256 = n.sha256");
    QStringList result;
    for (const auto &sql : text.split(QLatin1Char(';'))) {
        // A function's body has semicolons of its own: it goes in whole.
        if (sql.trimmed() == QLatin1String("{events-notify}")) {
            if (!sqlite)
                result << eventsNotifySql();
        } else if (!sql.trimmed().isEmpty()) {
            result << sql;
        }
    }
    return result;
}

// Runs one statement; its query when asked for it.
StoreResult run(QSqlDatabase &db, const QString &sql, QSqlQuery *result = nullptr)
{
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        const QString refused = StoreRoles::refusalText(query.lastError());
        if (!refused.isEmpty())
            return failed<StoreResult>(StoreFailure::Refused, refused);
        return failed<StoreResult>(StoreFailure::Database,
                                   QStringLiteral("store schema: ") + query.lastError().text());
    }
    if (result)
        *result = query;
    return StoreResult();
}

StoreSchema::Version versionFailure(const StoreResult &why, int version)
{
    StoreSchema::Version result;
    result.failure = why.failure;
    result.error = why.error;
    result.version = version;
    return result;
}

StoreSchema::Version newer(int version)
{
    return versionFailure(
        failed<StoreResult>(
            StoreFailure::Database,
            QStringLiteral("the record store has schema version %1, newer than this program's "
                           "%2: use a newer vorla-mpc (the store was left as it is)")
                .arg(version)
                .arg(StoreSchema::CurrentVersion)),
        version);
}

StoreSchema::Version versionOf(int version)
{
    StoreSchema::Version result;
    result.version = version;
    return result;
}

// The migrations from version to CurrentVersion, the store's id where it has
// none, and the new version number; in the caller's transaction.
StoreResult applyMigrations(QSqlDatabase &db, StoreUrl::Backend backend, int version)
{
    for (int next = version + 1; next <= StoreSchema::CurrentVersion; ++next) {
        for (const auto &sql : statements(next, backend)) {
            const StoreResult ran = run(db, sql);
            if (!ran.ok())
                return ran;
        }
        StoreResult special;
        if (next == EventChain::SchemaVersion)
            special = EventChain::migrate(db, backend);
        else if (next == StoreRoles::SchemaVersion)
            special = StoreRoles::migrate(db, backend);
        else if (next == EventChain::StayVersion)
            special = EventChain::hashTrailingColumns(db, backend);
        // The seal made anew runs with its owner's rights again.
        if (special.ok() && next == EventChain::StayVersion)
            special = StoreRoles::secureSeal(db, backend);
        if (!special.ok())
            return special;
    }
    if (version < 2) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("INSERT INTO store_info (store_id) SELECT ? "
                                     "WHERE NOT EXISTS (SELECT 1 FROM store_info)"));
        query.bindValue(0, QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!query.exec())
            return failed<StoreResult>(StoreFailure::Database,
                                       QStringLiteral("store schema: ") + query.lastError().text());
    }
    const QString setVersion =
        backend == StoreUrl::Backend::Sqlite
            ? QStringLiteral("PRAGMA user_version = %1").arg(StoreSchema::CurrentVersion)
            : QStringLiteral("DELETE FROM store_version; INSERT INTO store_version VALUES (%1)")
                  .arg(StoreSchema::CurrentVersion);
    for (const auto &sql : setVersion.split(QLatin1String("; "))) {
        const StoreResult ran = run(db, sql);
        if (!ran.ok())
            return ran;
    }
    return StoreResult();
}

} // namespace

// PostgreSQL without store_version is 0. A store's version and id at once,
// first: each round trip to the server counts in a short command. Where a
// table is missing (no store yet, or one older than the store id), that
// fails, and the version is read as it always was.
StoreSchema::Version StoreSchema::readVersion(QSqlDatabase &db, StoreUrl::Backend backend,
                                              QString *storeId)
{
    QSqlQuery query(db);
    if (storeId && backend == StoreUrl::Backend::Postgresql &&
        query.exec(QStringLiteral("SELECT (SELECT version FROM store_version LIMIT 1), "
                                  "(SELECT store_id FROM store_info LIMIT 1)")) &&
        query.next()) {
        *storeId = query.value(1).toString();
        return versionOf(query.value(0).toInt());
    }
    const auto unread = [](const StoreResult &ran) {
        return versionFailure(ran.ok() ? failed<StoreResult>(StoreFailure::Database,
                                                             QStringLiteral("store schema: no "
                                                                            "version to read"))
                                       : ran,
                              -1);
    };
    if (backend == StoreUrl::Backend::Sqlite) {
        const StoreResult ran = run(db, QStringLiteral("PRAGMA user_version"), &query);
        if (!ran.ok() || !query.next())
            return unread(ran);
        return versionOf(query.value(0).toInt());
    }
    StoreResult ran =
        run(db, QStringLiteral("SELECT to_regclass('store_version') IS NOT NULL"), &query);
    if (!ran.ok() || !query.next())
        return unread(ran);
    if (!query.value(0).toBool())
        return versionOf(0);
    ran = run(db, QStringLiteral("SELECT version FROM store_version"), &query);
    if (!ran.ok())
        return unread(ran);
    return versionOf(query.next() ? query.value(0).toInt() : 0);
}

StoreSchema::Version StoreSchema::migrate(QSqlDatabase &db, StoreUrl::Backend backend, int known)
{
    if (known < 0)
        return versionFailure(
            failed<StoreResult>(StoreFailure::Database, QStringLiteral("store schema: no version")),
            known);
    if (known > CurrentVersion)
        return newer(known);
    if (known == CurrentVersion)
        return versionOf(known);

    // Refused rights while the tables change: a login that may use the store
    // (or none yet) but not alter it, such as a station's after an update of
    // the program.
    const auto ownersWork = [](StoreResult why, int version) {
        if (why.failure == StoreFailure::Refused)
            why.error = version == 0
                            ? QStringLiteral("only the database's owner may make the record "
                                             "store (run vorla-mpc pool init as the owner)")
                            : QStringLiteral("the record store has schema version %1 and this "
                                             "program %2: only the store's owner may bring it "
                                             "up to date (run vorla-mpc pool init as the owner)")
                                  .arg(version)
                                  .arg(CurrentVersion);
        return versionFailure(why, version);
    };
    // Another process may be migrating the same store: take the write lock
    // first and read the version again under it.
    Transaction transaction(db, backend, QStringLiteral("store schema: "));
    StoreResult locked = transaction.begin();
    if (locked.ok() && backend == StoreUrl::Backend::Postgresql) {
        locked = run(db, QStringLiteral("SELECT pg_advisory_xact_lock(5660823)"));
        if (locked.ok())
            locked = run(db, QStringLiteral("CREATE TABLE IF NOT EXISTS store_version"
                                            " (version INTEGER NOT NULL)"));
    }
    if (!locked.ok())
        return ownersWork(locked, known);
    const Version now = readVersion(db, backend);
    if (!now.ok())
        return now;
    if (now.version > CurrentVersion)
        return newer(now.version);
    StoreResult done = applyMigrations(db, backend, now.version);
    if (done.ok())
        done = transaction.commit();
    if (!done.ok())
        return ownersWork(done, now.version);
    return versionOf(CurrentVersion);
}
