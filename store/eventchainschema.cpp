// The chain's schema (the migration to EventChain::SchemaVersion) and its
// check (pool verify).

#include "eventchain.h"

#include "recordvalidation.h"
#include "storesql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

using StoreSql::failed;

namespace EventChain
{

namespace
{

StoreResult run(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        return failed<StoreResult>(StoreFailure::Database,
                                   QStringLiteral("store schema: ") +
                                       StoreSql::oneLine(query.lastError().text()));
    return StoreResult();
}

StoreResult runAll(QSqlDatabase &db, const QStringList &statements)
{
    for (const QString &sql : statements) {
        const StoreResult ran = run(db, sql);
        if (!ran.ok())
            return ran;
    }
    return StoreResult();
}

// The event hash in PostgreSQL's words, over the row variable row: the
// canonical form of eventchain.h, made from columns() (and, once the store
// has them, trailingColumns()) so that the rule has one place.
QString postgresqlHash(const QString &row, bool trailing)
{
    const auto valueOf = [&](const Column &column) {
        const QString value = row + QLatin1Char('.') + QLatin1String(column.name);
        return column.kind == Kind::Text      ? value
               : column.kind == Kind::Integer ? value + QStringLiteral("::text")
                                              : QStringLiteral("encode(%1, 'hex')").arg(value);
    };
    QStringList parts{QStringLiteral("'vorla-event-1,'")};
    for (const Column &column : columns())
        parts << QStringLiteral("vorla_chain_field(%1)").arg(valueOf(column));
    for (const Column &column : trailing ? trailingColumns() : QVector<Column>())
        parts << QStringLiteral("CASE WHEN %1 IS NULL THEN '' ELSE '%2=' || "
                                "vorla_chain_field(%1) END")
                     .arg(valueOf(column), QLatin1String(column.name));
    return QStringLiteral("encode(sha256(convert_to(%1, 'UTF8')), 'hex')")
        .arg(parts.join(QLatin1String(" || ")));
}

// "(OLD.id, OLD.at, ...) IS NOT DISTINCT FROM (NEW.id, ...)": an event's
// content, all but the chain's own columns, is unchanged.
QString postgresqlSameContent(bool trailing)
{
    QStringList before, after;
    for (const Column &column : columns() + (trailing ? trailingColumns() : QVector<Column>())) {
        if (qstrcmp(column.name, "prev_hash") == 0)
            continue;
        before << QStringLiteral("OLD.") + QLatin1String(column.name);
        after << QStringLiteral("NEW.") + QLatin1String(column.name);
    }
    return QStringLiteral("(%1) IS NOT DISTINCT FROM (%2)")
        .arg(before.join(QLatin1String(", ")), after.join(QLatin1String(", ")));
}

// The seal and the guard of the events: the functions that name the
// chained columns, made again when a trailing column comes.
QStringList postgresqlChainFunctions(bool trailing)
{
    return {
        QStringLiteral("CREATE OR REPLACE FUNCTION vorla_seal_chain() RETURNS bigint LANGUAGE "
                       "plpgsql AS $$ "
                       "DECLARE head record; r record; sealed bigint := 0; hash text; BEGIN "
                       "SELECT last_seq, last_hash INTO head FROM event_chain_head FOR UPDATE; "
                       "FOR r IN SELECT * FROM events WHERE event_hash IS NULL ORDER BY id LOOP "
                       "r.prev_hash := head.last_hash; hash := %1; "
                       "head.last_seq := head.last_seq + 1; "
                       "UPDATE events SET prev_hash = head.last_hash, event_hash = hash, "
                       "chain_seq = head.last_seq WHERE id = r.id; "
                       "head.last_hash := hash; sealed := sealed + 1; END LOOP; "
                       "IF sealed > 0 THEN UPDATE event_chain_head SET last_seq = head.last_seq, "
                       "last_hash = head.last_hash; END IF; RETURN sealed; END $$")
            .arg(postgresqlHash(QStringLiteral("r"), trailing)),
        QStringLiteral("CREATE OR REPLACE FUNCTION vorla_events_append_only() RETURNS trigger "
                       "LANGUAGE plpgsql AS $$ BEGIN IF TG_OP = 'UPDATE' THEN "
                       "IF OLD.event_hash IS NULL AND %1 THEN RETURN NEW; END IF; END IF; "
                       "RAISE EXCEPTION 'the store''s events are append-only: % refused', "
                       "TG_OP; END $$")
            .arg(postgresqlSameContent(trailing)),
    };
}

// A claim inserts its event in the claim's own statement, and a lock held
// from there to the commit would make the stations' commits wait for one
// another (no group commit: a third of the claims per second at eight
// stations). So the insert takes no lock: the database stamps the event with
// its session user, and vorla_seal_chain() chains the events committed since
// the last seal in one short transaction of its own, under the lock of the
// chain's head. Every store object seals at close, a running station with
// its heartbeat, pool verify first. Until then an event is guarded as any
// other: the guard lets only the seal set its chain columns, once.
QStringList postgresqlTriggers()
{
    const QStringList functions = postgresqlChainFunctions(false);
    return QStringList{
               // What the seal reads, every heartbeat of every station: the few
               // events not yet chained, without a look at the rest.
               QStringLiteral(
                   "CREATE INDEX events_unsealed ON events (id) WHERE event_hash IS NULL"),
               QStringLiteral("CREATE FUNCTION vorla_chain_field(v text) RETURNS text LANGUAGE sql "
                              "IMMUTABLE AS "
                              "$$ SELECT CASE WHEN v IS NULL THEN '~,' ELSE "
                              "octet_length(convert_to(v, 'UTF8'))"
                              "::text || ':' || v || ',' END $$"),
               QStringLiteral(
                   "CREATE FUNCTION vorla_event_stamp() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN NEW.db_user := session_user; NEW.prev_hash := NULL; "
                   "NEW.event_hash := NULL; NEW.chain_seq := NULL; RETURN NEW; END $$"),
               QStringLiteral("CREATE TRIGGER events_stamp BEFORE INSERT ON events FOR EACH ROW "
                              "EXECUTE FUNCTION vorla_event_stamp()"),
           } +
           functions +
           QStringList{
               QStringLiteral("CREATE TRIGGER events_append_only BEFORE UPDATE OR DELETE ON events "
                              "FOR EACH ROW EXECUTE FUNCTION vorla_events_append_only()"),
               QStringLiteral("CREATE TRIGGER events_no_truncate BEFORE TRUNCATE ON events "
                              "FOR EACH STATEMENT EXECUTE FUNCTION vorla_events_append_only()"),
           };
}

// SQLite writes one transaction at a time: the trigger's updates of the new
// row are the chain's step, as the event is inserted. An event's hash is set once; the guard
// refuses every other change of an event.
QString sqliteChainTrigger(bool trailing)
{
    return QStringLiteral(
               "CREATE TRIGGER events_chain AFTER INSERT ON events BEGIN "
               "UPDATE events SET db_user = vorla_os_user(), prev_hash = (SELECT last_hash FROM "
               "event_chain_head), chain_seq = (SELECT last_seq + 1 FROM event_chain_head) "
               "WHERE id = NEW.id; "
               "UPDATE events SET event_hash = vorla_event_hash(%1) WHERE id = NEW.id; "
               "UPDATE event_chain_head SET last_seq = last_seq + 1, last_hash = (SELECT "
               "event_hash FROM events WHERE id = NEW.id); END")
        .arg(trailing ? chainedColumnList() : columnList());
}

QStringList sqliteTriggers()
{
    return {
        sqliteChainTrigger(false),
        QStringLiteral("CREATE TRIGGER events_no_update BEFORE UPDATE ON events "
                       "WHEN OLD.event_hash IS NOT NULL BEGIN "
                       "SELECT RAISE(ABORT, 'the store''s events are append-only: UPDATE "
                       "refused'); END"),
        QStringLiteral("CREATE TRIGGER events_no_delete BEFORE DELETE ON events BEGIN "
                       "SELECT RAISE(ABORT, 'the store''s events are append-only: DELETE "
                       "refused'); END"),
    };
}

// Chains the events already there, in id order, and sets the head.
StoreResult chainExisting(QSqlDatabase &db)
{
    QSqlQuery read(db);
    if (!read.exec(QStringLiteral("SELECT %1 FROM events ORDER BY id").arg(columnList())))
        return StoreSql::databaseFailure<StoreResult>(read);
    QVector<QPair<qint64, QString>> hashes;
    QVariant previous(QVariant::String);
    const int count = columns().size();
    while (read.next()) {
        QVector<QVariant> values(count);
        values[0] = previous;
        for (int i = 1; i < count; ++i)
            values[i] = read.isNull(i) ? QVariant() : read.value(i);
        const QString hash = eventHash(values);
        hashes.append({read.value(1).toLongLong(), hash});
        previous = hash;
    }
    read.finish();
    QSqlQuery write(db);
    write.prepare(QStringLiteral(
        "UPDATE events SET prev_hash = ?, event_hash = ?, chain_seq = ? WHERE id = ?"));
    QVariant before(QVariant::String);
    qint64 seq = 0;
    for (const auto &event : hashes) {
        write.bindValue(0, before);
        write.bindValue(1, event.second);
        write.bindValue(2, ++seq);
        write.bindValue(3, event.first);
        if (!write.exec())
            return StoreSql::databaseFailure<StoreResult>(write);
        before = event.second;
    }
    QSqlQuery head(db);
    head.prepare(
        QStringLiteral("INSERT INTO event_chain_head (last_seq, last_hash) VALUES (?, ?)"));
    head.bindValue(0, seq);
    head.bindValue(1, before);
    if (!head.exec())
        return StoreSql::databaseFailure<StoreResult>(head);
    return StoreResult();
}

} // namespace

StoreResult migrate(QSqlDatabase &db, StoreUrl::Backend backend)
{
    const bool sqlite = backend == StoreUrl::Backend::Sqlite;
    const QLatin1String bigint(sqlite ? "INTEGER" : "BIGINT");
    StoreResult done = runAll(
        db, {QStringLiteral("ALTER TABLE events ADD COLUMN db_user TEXT"),
             QStringLiteral("ALTER TABLE events ADD COLUMN prev_hash TEXT"),
             QStringLiteral("ALTER TABLE events ADD COLUMN event_hash TEXT"),
             QStringLiteral("ALTER TABLE events ADD COLUMN chain_seq %1").arg(bigint),
             QStringLiteral("CREATE INDEX events_chain ON events (chain_seq)"),
             QStringLiteral("CREATE TABLE event_chain_head (last_seq %1 NOT NULL, last_hash TEXT)")
                 .arg(bigint)});
    if (done.ok())
        done = chainExisting(db);
    if (done.ok())
        done = runAll(db, sqlite ? sqliteTriggers() : postgresqlTriggers());
    return done;
}

StoreResult hashTrailingColumns(QSqlDatabase &db, StoreUrl::Backend backend)
{
    if (backend == StoreUrl::Backend::Sqlite)
        return runAll(
            db, {QStringLiteral("DROP TRIGGER IF EXISTS events_chain"), sqliteChainTrigger(true)});
    return runAll(db, postgresqlChainFunctions(true));
}

StoreResult seal(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT vorla_seal_chain()")))
        return StoreSql::databaseFailure<StoreResult>(query);
    return StoreResult();
}

namespace
{

Verdict broken(Verdict verdict, qint64 event, const QString &record, const QString &why)
{
    verdict.whole = false;
    verdict.brokenEvent = event;
    verdict.brokenRecord = record;
    verdict.why = why;
    return verdict;
}

// The chain, event by event: each names the hash of the one before it and
// hashes to its own; the head names the last.
Verdict verifyEvents(QSqlDatabase &db, Verdict verdict)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT %1, event_hash FROM events WHERE chain_seq IS NOT NULL "
                                   "ORDER BY chain_seq")
                        .arg(chainedColumnList())))
        return failed<Verdict>(StoreFailure::Database, StoreSql::databaseError(query));
    const int count = columns().size() + trailingColumns().size();
    QString previous;
    qint64 lastId = 0;
    QVector<QVariant> values(count);
    while (query.next()) {
        const qint64 id = query.value(1).toLongLong();
        for (int i = 0; i < count; ++i)
            values[i] = query.isNull(i) ? QVariant() : query.value(i);
        if (values.at(0).toString() != previous)
            return broken(verdict, id, QString(),
                          QStringLiteral("event %1 does not follow the event before it (one was "
                                         "removed, inserted or changed)")
                              .arg(id));
        const QString own = query.value(count).toString();
        if (own.isEmpty() || eventHash(values) != own)
            return broken(
                verdict, id, QString(),
                QStringLiteral("event %1 does not match its SHA-256 (it was changed)").arg(id));
        previous = own;
        lastId = id;
        ++verdict.events;
    }
    QSqlQuery head(db);
    if (!head.exec(QStringLiteral("SELECT last_seq, last_hash FROM event_chain_head")))
        return failed<Verdict>(StoreFailure::Database, StoreSql::databaseError(head));
    const qint64 headCount = head.next() ? head.value(0).toLongLong() : -1;
    if (headCount != verdict.events || head.value(1).toString() != previous)
        return broken(verdict, lastId, QString(),
                      QStringLiteral("the chain's head names %1 events, %2 are chained: events "
                                     "after event %3 were removed, or added past the chain")
                          .arg(headCount)
                          .arg(verdict.events)
                          .arg(lastId));
    return verdict;
}

} // namespace

Verdict verify(QSqlDatabase &db)
{
    Verdict verdict = verifyEvents(db, Verdict());
    if (!verdict.ok() || !verdict.why.isEmpty())
        return verdict;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT sha256, bytes FROM records ORDER BY sha256")))
        return failed<Verdict>(StoreFailure::Database, StoreSql::databaseError(query));
    while (query.next()) {
        const QString sha = query.value(0).toString();
        if (recordSha256(query.value(1).toByteArray()) != sha)
            return broken(verdict, 0, sha,
                          QStringLiteral("record %1 does not match its SHA-256 (its bytes were "
                                         "changed)")
                              .arg(sha));
        ++verdict.records;
    }
    verdict.whole = true;
    return verdict;
}

} // namespace EventChain
