#include "storeschema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariant>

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
};
constexpr int migrationCount = int(sizeof migrations / sizeof migrations[0]);
static_assert(migrationCount == StoreSchema::CurrentVersion, "one migration per version");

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
        if (!sql.trimmed().isEmpty())
            result << sql;
    }
    return result;
}

bool run(QSqlDatabase &db, const QString &sql, QString *error, QSqlQuery *result = nullptr)
{
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        *error = QStringLiteral("store schema: ") + query.lastError().text();
        return false;
    }
    if (result)
        *result = query;
    return true;
}

QString newerText(int version)
{
    return QStringLiteral("the record store has schema version %1, newer than this program's %2: "
                          "use a newer vorla-mpc (the store was left as it is)")
        .arg(version)
        .arg(StoreSchema::CurrentVersion);
}

} // namespace

// PostgreSQL without store_version is 0.
int StoreSchema::readVersion(QSqlDatabase &db, StoreUrl::Backend backend, QString *error)
{
    QSqlQuery query(db);
    if (backend == StoreUrl::Backend::Sqlite) {
        if (!run(db, QStringLiteral("PRAGMA user_version"), error, &query) || !query.next())
            return -1;
        return query.value(0).toInt();
    }
    if (!run(db, QStringLiteral("SELECT to_regclass('store_version') IS NOT NULL"), error,
             &query) ||
        !query.next())
        return -1;
    if (!query.value(0).toBool())
        return 0;
    if (!run(db, QStringLiteral("SELECT version FROM store_version"), error, &query))
        return -1;
    return query.next() ? query.value(0).toInt() : 0;
}

bool StoreSchema::migrate(QSqlDatabase &db, StoreUrl::Backend backend, int known, int *version,
                          QString *error)
{
    const bool sqlite = backend == StoreUrl::Backend::Sqlite;
    *version = known;
    if (*version < 0)
        return false;
    if (*version > CurrentVersion) {
        *error = newerText(*version);
        return false;
    }
    if (*version == CurrentVersion)
        return true;

    // Another process may be migrating the same store: take the write lock
    // first and read the version again under it.
    if (sqlite) {
        if (!run(db, QStringLiteral("BEGIN IMMEDIATE"), error))
            return false;
    } else if (!run(db, QStringLiteral("BEGIN"), error) ||
               !run(db, QStringLiteral("SELECT pg_advisory_xact_lock(5660823)"), error) ||
               !run(db,
                    QStringLiteral("CREATE TABLE IF NOT EXISTS store_version"
                                   " (version INTEGER NOT NULL)"),
                    error)) {
        run(db, QStringLiteral("ROLLBACK"), error);
        return false;
    }
    const auto fail = [&] {
        QString ignored;
        run(db, QStringLiteral("ROLLBACK"), &ignored);
        return false;
    };
    *version = readVersion(db, backend, error);
    if (*version < 0)
        return fail();
    if (*version > CurrentVersion) {
        *error = newerText(*version);
        return fail();
    }
    for (int next = *version + 1; next <= CurrentVersion; ++next) {
        for (const auto &sql : statements(next, backend)) {
            if (!run(db, sql, error))
                return fail();
        }
    }
    if (*version < 2) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("INSERT INTO store_info (store_id) SELECT ? "
                                     "WHERE NOT EXISTS (SELECT 1 FROM store_info)"));
        query.bindValue(0, QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!query.exec()) {
            *error = QStringLiteral("store schema: ") + query.lastError().text();
            return fail();
        }
    }
    const QString setVersion =
        sqlite ? QStringLiteral("PRAGMA user_version = %1").arg(CurrentVersion)
               : QStringLiteral("DELETE FROM store_version; INSERT INTO store_version VALUES (%1)")
                     .arg(CurrentVersion);
    for (const auto &sql : setVersion.split(QLatin1String("; "))) {
        if (!run(db, sql, error))
            return fail();
    }
    if (!run(db, QStringLiteral("COMMIT"), error))
        return fail();
    *version = CurrentVersion;
    return true;
}
