// What a run holds on the line: fixtures and station names kept by the store
// for a run id, its heartbeat's renewal of them and of its claims, and the
// reopening of a lost connection.

#include "recordstore.h"

#include "storeheartbeat.h"
#include "storesql.h"
#include "storetransaction.h"

#include <QElapsedTimer>
#include <QSqlQuery>
#include <QThread>

using namespace StoreSql;

namespace
{

// Any kind other than Fixture is stored as "station".
QString kindText(HoldKind kind)
{
    return kind == HoldKind::Fixture ? QStringLiteral("fixture") : QStringLiteral("station");
}

// Holds whose last sign of life is older than this are free to take.
QString expiredBefore()
{
    // The cutoff is now minus ClaimLeaseSeconds, written as time text so that it compares with
    // seen_at as text. A hold whose seen_at is before it counts as lapsed.
    return timeText(QDateTime::currentDateTimeUtc().addSecs(-ClaimLeaseSeconds));
}

StoreResult notOpen()
{
    return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
}

} // namespace

// Acquires a heartbeat only when none is held and the store is open. Later calls do nothing while
// this run still holds one.
void RecordStore::keepAlive()
{
    if (!heartbeat && isOpen())
        heartbeat = StoreHeartbeat::acquire(storeUrl, actor.runId);
}

StoreResult RecordStore::reopen()
{
    // Copies are taken first because openAgain calls open, and on a changed store id also close.
    // The heartbeat is put back afterwards, and firstIdentity is restored only when it was set.
    const StoreUrl url = storeUrl;
    // The store first opened, even when a reopening failed since.
    const QString known = firstIdentity;
    // The run's claims stay renewed across the reopening.
    const std::shared_ptr<StoreHeartbeat> kept = heartbeat;
    // A waitMs of 0 means exactly one attempt: 0 + 200 > 0, so the loop returns after the first
    // open whatever its outcome.
    const StoreResult opened = openAgain(url, known, 0, nullptr);
    heartbeat = kept;
    if (!known.isEmpty())
        firstIdentity = known;
    return opened;
}

// Retries only Database failures, with waits of 200, 400, 800 and then 1000 ms. It stops when the
// next wait would pass waitMs or when stop returns true. With waitMs 2000, opens run at about 0,
// 200, 600 and 1400 ms, and then 1400 + 1000 > 2000 ends the loop.
StoreResult RecordStore::openAgain(const StoreUrl &url, const QString &storeId, int waitMs,
                                   const std::function<bool()> &stop)
{
    QElapsedTimer waited;
    waited.start();
    int retryMs = 200;
    for (;;) {
        const StoreResult opened = open(url, OpenMode::Existing);
        // A store whose id differs is closed again and reported as Refused. That result is never
        // retried.
        if (opened.ok() && !storeId.isEmpty() && identity != storeId) {
            const QString now = identity;
            close();
            return failed<StoreResult>(StoreFailure::Refused,
                                       QStringLiteral("the record store changed under this run: "
                                                      "its store id is %1, not %2")
                                           .arg(now, storeId));
        }
        if (opened.failure != StoreFailure::Database || waited.elapsed() + retryMs > waitMs ||
            (stop && stop()))
            return opened;
        QThread::msleep(ulong(retryMs));
        retryMs = qMin(retryMs * 2, 1000);
    }
}

HoldLookup RecordStore::takeHold(HoldKind kind, const QString &key, const QString &holder,
                                 const QString &localLock)
{
    // Checks that the store is open and still has the same identity before anything is written.
    if (!isOpen())
        return passOn<HoldLookup>(notOpen());
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return passOn<HoldLookup>(same);
    WriteTurn turn = writeTurn();
    const QString now = nowText();
    // One statement: two runs taking the same hold at once cannot both win.
    QSqlQuery query = statement(
        QStringLiteral("INSERT INTO holds (kind, hold_key, run_id, holder, taken_at, seen_at, "
                       "local_lock) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (kind, hold_key) DO "
                       "UPDATE SET run_id = excluded.run_id, holder = excluded.holder, "
                       "taken_at = CASE WHEN holds.run_id = excluded.run_id THEN holds.taken_at "
                       "ELSE excluded.taken_at END, seen_at = excluded.seen_at, "
                       "local_lock = excluded.local_lock "
                       "WHERE holds.run_id = excluded.run_id OR holds.seen_at < ? "
                       "OR holds.local_lock = excluded.local_lock"));
    // NULL never equals: without a lock of its own, a caller waits for the lease.
    bindValues(query, {kindText(kind), key, actor.runId, holder, now, now, nullableText(localLock),
                       expiredBefore()});
    if (!query.exec())
        return databaseFailure<HoldLookup>(query);
    // The upsert touches a row only when this run won: it inserted the row, the row was already
    // its own, the old lease had lapsed, or the local lock matched. Zero rows means another run
    // holds the key.
    if (query.numRowsAffected() > 0) {
        const StoreResult synced = turn.release();
        if (!synced.ok())
            return passOn<HoldLookup>(synced);
        // The heartbeat starts only after a hold is won and the write turn is released, so its
        // renewals keep the new hold alive.
        keepAlive();
        return HoldLookup();
    }
    // holderOf skips this run's rows and lapsed rows. An empty holder therefore means the winning
    // hold vanished or lapsed between the two statements.
    HoldLookup held = holderOf(kind, key);
    if (!held.ok())
        return held;
    // A lookup that itself succeeded is turned into a Refused failure.
    held.failure = StoreFailure::Refused;
    held.error =
        held.holder.isEmpty()
            ? QStringLiteral("the %1 %2 was held a moment ago; try again").arg(kindText(kind), key)
            : QStringLiteral("the %1 %2 is held by %3").arg(kindText(kind), key, held.holder);
    return held;
}

StoreResult RecordStore::releaseHold(HoldKind kind, const QString &key)
{
    if (!isOpen())
        return notOpen();
    // Deletes only this run's row, so another run's hold is never dropped. A missing row still
    // succeeds.
    WriteTurn turn = writeTurn();
    QSqlQuery query = statement(
        QStringLiteral("DELETE FROM holds WHERE kind = ? AND hold_key = ? AND run_id = ?"));
    bindValues(query, {kindText(kind), key, actor.runId});
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    return turn.release();
}

HoldLookup RecordStore::holderOf(HoldKind kind, const QString &key)
{
    if (!isOpen())
        return passOn<HoldLookup>(notOpen());
    QSqlQuery query =
        statement(QStringLiteral("SELECT holder, run_id FROM holds WHERE kind = ? "
                                 "AND hold_key = ? AND run_id <> ? AND seen_at >= ?"));
    bindValues(query, {kindText(kind), key, actor.runId, expiredBefore()});
    if (!query.exec())
        return databaseFailure<HoldLookup>(query);
    // Defaults to no failure, so an ok result with an empty holder means no other live hold.
    HoldLookup result;
    if (query.next()) {
        result.holder = query.value(0).toString();
        result.runId = query.value(1).toString();
    }
    return result;
}

StoreResult RecordStore::renewRun()
{
    if (!isOpen())
        return notOpen();
    // Holds and claimed records get the same seen_at within one write turn. Either both are
    // renewed or the call fails.
    WriteTurn turn = writeTurn();
    const QString now = nowText();
    QSqlQuery holds = statement(QStringLiteral("UPDATE holds SET seen_at = ? WHERE run_id = ?"));
    bindValues(holds, {now, actor.runId});
    if (!holds.exec())
        return databaseFailure<StoreResult>(holds);
    QSqlQuery claims = statement(
        QStringLiteral("UPDATE records SET seen_at = ? WHERE owner_run = ? AND state = 'claimed'"));
    bindValues(claims, {now, actor.runId});
    if (!claims.exec())
        return databaseFailure<StoreResult>(claims);
    // The line's events chained within a heartbeat (see eventchain.h).
    if (postgresql()) {
        // Runs only on PostgreSQL, inside the same write turn as the renewals.
        QSqlQuery seal = statement(QStringLiteral("SELECT vorla_seal_chain()"));
        if (!seal.exec())
            return databaseFailure<StoreResult>(seal);
    }
    return turn.release();
}

QVector<StoredRecord> RecordStore::ownOpenClaims(StoreResult *error)
{
    QVector<StoredRecord> found;
    *error = isOpen() ? StoreResult() : notOpen();
    if (!isOpen())
        return found;
    QSqlQuery query =
        statement(QStringLiteral("SELECT %1 FROM records WHERE owner_run = ? AND state = 'claimed' "
                                 "ORDER BY claim_id")
                      .arg(QLatin1String(recordColumns)));
    query.bindValue(0, actor.runId);
    if (!query.exec()) {
        *error = databaseFailure<StoreResult>(query);
        return found;
    }
    while (query.next())
        found << recordFrom(query);
    return found;
}
