#include "storeroles.h"

#include "recordstate.h"
#include "storesql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

using StoreSql::failed;

namespace StoreRoles
{

namespace
{

// PostgreSQL's code for a refusal for want of rights.
const char insufficientPrivilege[] = "42501";

// "'available>claimed', ...": the store's table of moves, for SQL.
QString movesList()
{
    const RecordState states[] = {RecordState::Available, RecordState::Claimed,
                                  RecordState::Installed, RecordState::Uncertain,
                                  RecordState::Retired};
    QStringList moves;
    for (const RecordState from : states) {
        for (const RecordState to : states) {
            if (isAllowedMove(from, to))
                moves << QStringLiteral("'%1>%2'").arg(recordStateName(from), recordStateName(to));
        }
    }
    return moves.join(QLatin1String(", "));
}

// An installed record goes back to the pool only once a clear of its unit
// was recorded after it went in (the release's own check, for every client).
const char notClearedSql[] =
    "COALESCE((SELECT kind FROM {s}events WHERE sha256 = OLD.sha256 AND kind IN ('cleared', "
    "'result', 'found-installed') ORDER BY id DESC LIMIT 1), '') <> 'cleared'";

// Made only where missing: roles belong to the whole server, and another
// store on it may have made them, or an administrator, for an owner who may
// not create roles.
const char createRolesSql[] =
    "DO $$BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vorla_station') THEN "
    "CREATE ROLE vorla_station NOLOGIN; END IF; "
    "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vorla_supervisor') THEN "
    "CREATE ROLE vorla_supervisor NOLOGIN; END IF; "
    "IF NOT pg_has_role('vorla_supervisor', 'vorla_station', 'MEMBER') THEN "
    "GRANT vorla_station TO vorla_supervisor; END IF; "
    "EXCEPTION WHEN insufficient_privilege THEN RAISE EXCEPTION 'the roles vorla_station and "
    "vorla_supervisor are missing and % may not create them: run pool init as a login with "
    "CREATEROLE, or have an administrator create both (NOLOGIN) and grant vorla_station to "
    "vorla_supervisor', session_user USING ERRCODE = 'object_not_in_prerequisite_state'; END$$";

// The owner of the store's tables counts as a supervisor: it made them.
const char isSupervisorSql[] =
    "CREATE OR REPLACE FUNCTION vorla_is_supervisor() RETURNS boolean LANGUAGE sql STABLE AS $$ "
    "SELECT pg_catalog.pg_has_role(current_user, 'vorla_supervisor', 'MEMBER') OR "
    "pg_catalog.pg_has_role(current_user, (SELECT relowner FROM pg_catalog.pg_class WHERE oid = "
    "'{s}records'::regclass), 'MEMBER') $$";

const char needSupervisorSql[] =
    "CREATE OR REPLACE FUNCTION vorla_need_supervisor(what text) RETURNS void LANGUAGE plpgsql "
    "AS $$BEGIN IF NOT {s}vorla_is_supervisor() THEN RAISE EXCEPTION 'needs the supervisor role "
    "(vorla_supervisor) to %; login % has not got it', what, session_user USING ERRCODE = "
    "'insufficient_privilege'; END IF; END$$";

// Only the kinds of event that a supervisor's act writes: the trigger fires
// for nothing else, so a claim pays nothing for it.
const char eventRoleSql[] =
    "CREATE OR REPLACE FUNCTION vorla_event_role() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
    "PERFORM {s}vorla_need_supervisor(CASE NEW.kind WHEN 'release' THEN 'release or retire a "
    "record' WHEN 'force' THEN 'force a claim' WHEN 'reinstall' THEN 'reinstall a record' "
    "ELSE 'import records' END); RETURN NEW; END$$";

const char eventRoleTriggerSql[] =
    "CREATE TRIGGER events_role BEFORE INSERT ON events FOR EACH ROW WHEN (NEW.kind IN "
    "('enter', 'import', 'release', 'force', 'reinstall')) EXECUTE FUNCTION vorla_event_role()";

// A record's change, checked for every client: the move must be in the
// table of moves, and the role may make it. A station claims from the pool
// and ends what its own login claimed; the rest is a supervisor's. The login
// that claimed a record is kept beside it, where no client sets it.
QString recordGuardSql()
{
    return QStringLiteral(
               "CREATE OR REPLACE FUNCTION vorla_record_guard() RETURNS trigger LANGUAGE plpgsql "
               "AS $$BEGIN "
               "IF TG_OP IN ('DELETE', 'TRUNCATE') THEN RAISE EXCEPTION 'records are never "
               "deleted from the store: retire them instead' USING ERRCODE = "
               "'restrict_violation'; END IF; "
               "IF TG_OP = 'INSERT' THEN IF EXISTS (SELECT 1 FROM {s}records WHERE sha256 = "
               "NEW.sha256) THEN RETURN NEW; END IF; "
               "PERFORM {s}vorla_need_supervisor('import records'); "
               "IF NEW.state <> 'available' THEN RAISE EXCEPTION 'a record enters the store "
               "available, not %', NEW.state USING ERRCODE = 'check_violation'; END IF; "
               "NEW.claimed_by := NULL; RETURN NEW; END IF; "
               "IF (NEW.sha256, NEW.bytes, NEW.product, NEW.family, NEW.file_name, "
               "NEW.order_name, NEW.imported_at, NEW.import_seq) IS DISTINCT FROM (OLD.sha256, "
               "OLD.bytes, OLD.product, OLD.family, OLD.file_name, OLD.order_name, "
               "OLD.imported_at, OLD.import_seq) THEN PERFORM {s}vorla_need_supervisor('change a "
               "record''s bytes, product or order'); END IF; "
               "IF NEW.state = 'claimed' AND (OLD.state <> 'claimed' OR NEW.claim_id IS "
               "DISTINCT FROM OLD.claim_id) THEN "
               "IF OLD.state <> 'available' THEN PERFORM {s}vorla_need_supervisor(format('claim a "
               "record that is %s', OLD.state)); END IF; "
               "NEW.claimed_by := session_user; RETURN NEW; END IF; "
               "NEW.claimed_by := OLD.claimed_by; "
               "IF NEW.state = OLD.state THEN "
               "IF OLD.state <> 'claimed' OR OLD.claimed_by IS DISTINCT FROM session_user THEN "
               "PERFORM {s}vorla_need_supervisor(format('change a record that is %s and not "
               "claimed by this login', OLD.state)); END IF; RETURN NEW; END IF; "
               "IF (OLD.state || '>' || NEW.state) NOT IN (%1) THEN RAISE EXCEPTION 'record % "
               "is %: the store''s moves do not let it become %', OLD.sha256, OLD.state, "
               "NEW.state USING ERRCODE = 'check_violation'; END IF; "
               "IF NOT (OLD.claimed_by IS NOT DISTINCT FROM session_user AND ((OLD.state = "
               "'claimed' AND NEW.state <> 'retired') OR (OLD.state = 'uncertain' AND NEW.state "
               "= 'installed'))) THEN PERFORM {s}vorla_need_supervisor(format('move a record from "
               "%s to %s', OLD.state, NEW.state)); END IF; "
               "IF OLD.state = 'installed' AND NEW.state = 'available' AND %2 THEN RAISE "
               "EXCEPTION 'record % is installed: it goes back to the pool only after a clear "
               "of its unit was recorded', OLD.sha256 USING ERRCODE = 'check_violation'; END IF; "
               "RETURN NEW; END$$")
        .arg(movesList(), QLatin1String(notClearedSql));
}

// A station chains the history too, in the owner's name: it may not write
// an event's chain columns itself. Its own search path, where a session's
// temporary tables come last.
const char secureSealSql[] =
    "DO $$BEGIN EXECUTE format('ALTER FUNCTION vorla_seal_chain() SECURITY DEFINER SET "
    "search_path = %I, pg_temp', current_schema()); END$$";

QStringList postgresqlSql()
{
    return {
        QLatin1String(createRolesSql),
        QStringLiteral("ALTER TABLE records ADD COLUMN claimed_by TEXT"),
        // Claims open now keep the login that made them.
        QStringLiteral("UPDATE records SET claimed_by = (SELECT db_user FROM events e WHERE "
                       "e.sha256 = records.sha256 AND e.kind = 'claim' ORDER BY e.id DESC LIMIT "
                       "1) WHERE state IN ('claimed', 'uncertain')"),
        QLatin1String(isSupervisorSql),
        QLatin1String(needSupervisorSql),
        QLatin1String(eventRoleSql),
        QLatin1String(eventRoleTriggerSql),
        recordGuardSql(),
        QStringLiteral("CREATE TRIGGER records_guard BEFORE INSERT OR UPDATE OR DELETE ON "
                       "records FOR EACH ROW EXECUTE FUNCTION vorla_record_guard()"),
        QStringLiteral("CREATE TRIGGER records_no_truncate BEFORE TRUNCATE ON records FOR EACH "
                       "STATEMENT EXECUTE FUNCTION vorla_record_guard()"),
        QLatin1String(secureSealSql),
        QStringLiteral("DO $$BEGIN EXECUTE format('GRANT USAGE ON SCHEMA %I TO vorla_station', "
                       "current_schema()); "
                       "EXECUTE format('GRANT USAGE ON SEQUENCE %s TO vorla_station', "
                       "pg_get_serial_sequence('events', 'id')); END$$"),
        QStringLiteral("GRANT SELECT ON records, events, holds, store_info, store_version, "
                       "event_chain_head TO vorla_station"),
        QStringLiteral("GRANT INSERT, UPDATE ON records TO vorla_station"),
        QStringLiteral("GRANT INSERT ON events TO vorla_station"),
        QStringLiteral("GRANT INSERT, UPDATE, DELETE ON holds TO vorla_station"),
    };
}

// No roles in a file: the table of moves alone, for sqlite3 on the file too.
QStringList sqliteSql()
{
    return {
        QStringLiteral("CREATE TRIGGER records_moves BEFORE UPDATE OF state ON records WHEN "
                       "NEW.state <> OLD.state AND NEW.state <> 'claimed' AND (OLD.state || '>' "
                       "|| NEW.state) NOT IN (%1) BEGIN SELECT RAISE(ABORT, 'the store''s moves "
                       "do not let a record make this move'); END")
            .arg(movesList()),
        QStringLiteral("CREATE TRIGGER records_back_to_pool BEFORE UPDATE OF state ON records "
                       "WHEN OLD.state = 'installed' AND NEW.state = 'available' AND %1 BEGIN "
                       "SELECT RAISE(ABORT, 'an installed record goes back to the pool only "
                       "after a clear of its unit was recorded'); END")
            .arg(QLatin1String(notClearedSql)),
        QStringLiteral("CREATE TRIGGER records_no_delete BEFORE DELETE ON records BEGIN SELECT "
                       "RAISE(ABORT, 'records are never deleted from the store: retire one "
                       "instead'); END"),
    };
}

} // namespace

StoreResult migrate(QSqlDatabase &db, StoreUrl::Backend backend)
{
    const bool sqlite = backend == StoreUrl::Backend::Sqlite;
    // The guard names the store's own tables and functions by their schema:
    // a temporary table of a session comes first in its search path, and a
    // station's "records" there must not make it the owner of the store.
    QString schema;
    if (!sqlite) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT quote_ident(current_schema())")) || !query.next())
            return StoreSql::databaseFailure<StoreResult>(query);
        schema = query.value(0).toString() + QLatin1Char('.');
    }
    for (QString sql : sqlite ? sqliteSql() : postgresqlSql()) {
        sql.replace(QLatin1String("{s}"), schema);
        QSqlQuery query(db);
        if (!query.exec(sql))
            return failed<StoreResult>(refusalText(query.lastError()).isEmpty()
                                           ? StoreFailure::Database
                                           : StoreFailure::Refused,
                                       QStringLiteral("store schema: ") +
                                           StoreSql::oneLine(query.lastError().databaseText()));
    }
    return StoreResult();
}

StoreResult secureSeal(QSqlDatabase &db, StoreUrl::Backend backend)
{
    if (backend == StoreUrl::Backend::Sqlite)
        return StoreResult();
    QSqlQuery query(db);
    if (!query.exec(QLatin1String(secureSealSql)))
        return StoreSql::databaseFailure<StoreResult>(query);
    return StoreResult();
}

QString refusalText(const QSqlError &error)
{
    if (error.nativeErrorCode() != QLatin1String(insufficientPrivilege))
        return QString();
    QString text = StoreSql::oneLine(error.databaseText());
    // The server's own words, without its "ERROR:" and the context after.
    const int own = text.indexOf(QLatin1String("needs the "));
    if (own >= 0)
        return text.mid(own).section(QLatin1String(" CONTEXT:"), 0, 0);
    // Refused by the tables' rights: a login that is not even a station's.
    return QStringLiteral("needs the station role (%1) to use the store")
        .arg(QLatin1String(StationRole));
}

} // namespace StoreRoles
