/*
 * Builds the store's summary and its reports. status() runs two queries in turn: it counts records
 * by product, family and state, then reads each claimed record with its age and liveness.
 * StoreStatus's staleClaims and shortOf work on that snapshot without touching the database.
 * report() collects eachInstall's rows, and verifyHistory() checks the event chain inside one
 * transaction that it always rolls back.
 */
#include "recordstore.h"

#include "storesql.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

using namespace StoreSql;

QVector<OpenClaim> StoreStatus::staleClaims(qint64 minAgeSeconds) const
{
    QVector<OpenClaim> stale;
    for (const auto &claim : claims) {
        // A claim whose claimed_at could not be parsed has age 0, so it is listed only when
        // minAgeSeconds is 0 or less.
        if (claim.ageSeconds >= minAgeSeconds)
            stale << claim;
    }
    return stale;
}

QStringList StoreStatus::shortOf(int need, const QString &product) const
{
    // A run draws from one family, or one product: a sum over families
    // would pass an order that one family cannot fill.
    QMap<QString, int> pools;
    // With no product, each family seen in counts becomes a pool sized by its available records,
    // so a family with no available records gets 0. Without any counts the seeded families are
    // used, so an empty store reports both as short.
    if (product.isEmpty()) {
        for (const StateCount &count : counts)
            pools.insert(count.family, available.value(count.family));
        if (pools.isEmpty())
            pools = available;
    } else {
        // The pool starts at 0, so an unknown product is still reported. Example: need 5 with 3
        // available records of that product gives "PRODUCT: 3 available, 5 needed".
        pools.insert(product, 0);
        for (const StateCount &count : counts)
            if (count.product == product && count.state == RecordState::Available)
                pools[product] += count.count;
    }
    QStringList shortOf;
    for (auto it = pools.cbegin(); it != pools.cend(); ++it)
        if (it.value() < need)
            shortOf << QStringLiteral("%1: %2 available, %3 needed")
                           .arg(it.key())
                           .arg(it.value())
                           .arg(need);
    return shortOf;
}

StoreStatus RecordStore::status()
{
    if (!isOpen())
        return failed<StoreStatus>(StoreFailure::Database, QStringLiteral("record store not open"));
    StoreStatus status;
    status.schemaVersion = version;
    status.storeId = identity;
    // Seeded with 0 so that these two families appear, and count as short, even when the store
    // holds none of their records.
    status.available.insert(QStringLiteral("gigabit"), 0);
    status.available.insert(QStringLiteral("xg"), 0);
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("SELECT product, family, state, COUNT(*) FROM records "
                                   "GROUP BY product, family, state "
                                   "ORDER BY family, product, state")))
        return failed<StoreStatus>(StoreFailure::Database, databaseError(query));
    while (query.next()) {
        StateCount count;
        count.product = query.value(0).toString();
        count.family = query.value(1).toString();
        recordStateFromName(query.value(2).toString(), &count.state);
        count.count = query.value(3).toInt();
        if (count.state == RecordState::Available)
            status.available[count.family] += count.count;
        status.counts << count;
    }
    // claimed_at holds timeText's fixed-width UTC text, so ordering it as text orders claims by
    // time.
    if (!query.exec(QStringLiteral("SELECT sha256, product, family, unit, station, claim_id, "
                                   "claimed_at, owner_host, owner_pid, owner_run, owner_start, "
                                   "seen_at FROM records WHERE state = 'claimed' "
                                   "ORDER BY claimed_at, sha256")))
        return failed<StoreStatus>(StoreFailure::Database, databaseError(query));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    while (query.next()) {
        OpenClaim claim;
        claim.sha256 = query.value(0).toString();
        claim.product = query.value(1).toString();
        claim.family = query.value(2).toString();
        claim.unit = query.value(3).toString();
        claim.station = query.value(4).toString();
        claim.claimId = query.value(5).toLongLong();
        claim.claimedAt = parseTime(query.value(6));
        // secsTo gives whole seconds from the claim to now. An unreadable claim time gives 0
        // rather than an age measured from an invalid time.
        claim.ageSeconds = claim.claimedAt.isValid() ? claim.claimedAt.secsTo(now) : 0;
        claim.host = query.value(7).toString();
        claim.pid = query.value(8).toLongLong();
        claim.runId = query.value(9).toString();
        claim.processStart = query.value(10).toLongLong();
        claim.seenAt = parseTime(query.value(11));
        const ClaimLiveness liveness = claimLiveness(claim);
        claim.live = liveness.live;
        claim.staleReason = liveness.reason;
        status.claims << claim;
    }
    return status;
}

ReportResult RecordStore::report(const QDateTime &since)
{
    EventFilter filter;
    filter.since = since;
    return report(filter);
}

ReportResult RecordStore::report(const EventFilter &filter)
{
    ReportResult result;
    // On failure, the rows gathered so far are dropped and only the failure is returned.
    const StoreResult ran = eachInstall(filter, [&](const ReportRow &row) { result.rows << row; });
    if (!ran.ok())
        return failed<ReportResult>(ran.failure, ran.error);
    return result;
}

// In one snapshot, so that events inserted meanwhile do not read as a head
// that moved past the chain.
EventChain::Verdict RecordStore::verifyHistory()
{
    if (!isOpen())
        return failed<EventChain::Verdict>(StoreFailure::Database,
                                           QStringLiteral("record store not open"));
    QSqlDatabase db = database();
    if (postgresql()) {
        // On PostgreSQL the chain is sealed before the transaction opens, and a failed seal ends
        // the check with that failure.
        const StoreResult sealed = EventChain::seal(db);
        if (!sealed.ok())
            return failed<EventChain::Verdict>(sealed.failure, sealed.error);
    }
    if (!db.transaction())
        return failed<EventChain::Verdict>(StoreFailure::Database,
                                           QStringLiteral("record store: ") +
                                               oneLine(db.lastError().text()));
    if (postgresql()) {
        QSqlQuery snapshot(db);
        // Must come before EventChain::verify reads anything, since PostgreSQL fixes a
        // repeatable-read snapshot at the transaction's first query.
        if (!snapshot.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")))
            return failed<EventChain::Verdict>(StoreFailure::Database, databaseError(snapshot));
    }
    const EventChain::Verdict verdict = EventChain::verify(db);
    // Nothing is written, so the transaction is always rolled back and the verdict is returned as
    // verify gave it.
    db.rollback();
    return verdict;
}
