// Reservations: a batch's records taken at once, all or none, and given
// their units one by one.

#include "recordstore.h"

#include "storesql.h"
#include "storetransaction.h"

#include <QSqlDatabase>
#include <QSqlQuery>

using namespace StoreSql;

namespace
{

// The places of a query's IN list.
QString marks(int count)
{
    // Joins count placeholders with commas: 3 gives "?, ?, ?", and 0 gives an empty string, so
    // callers add an IN list only when they have values for it.
    QStringList places;
    for (int i = 0; i < count; ++i)
        places << QStringLiteral("?");
    return places.join(QStringLiteral(", "));
}

} // namespace

// The count oldest available records of a family in the open transaction,
// locked; NoneLeft when fewer are there.
StoreValue<QVector<StoredRecord>> RecordStore::lockAvailable(const QString &family,
                                                             const QString &product, int count,
                                                             const QStringList &except)
{
    using Records = StoreValue<QVector<StoredRecord>>;
    // Rows another reservation holds are skipped: it takes them, not this one.
    QString narrow = product.isEmpty() ? QString() : QStringLiteral(" AND product = ?");
    // Each SHA-256 in except gets its own placeholder, so two exceptions add " AND sha256 NOT IN
    // (?, ?)".
    if (!except.isEmpty())
        narrow += QStringLiteral(" AND sha256 NOT IN (%1)").arg(marks(except.size()));
    QSqlQuery query(database());
    // Rows are ordered by import time, then import sequence, then SHA-256 as a final tie-break, so
    // the same pool always yields the same oldest records; the row lock clause comes from
    // forUpdate and follows the LIMIT.
    query.prepare(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, import_seq, sha256 LIMIT ?%3")
                      .arg(QLatin1String(recordColumns), narrow, forUpdate(true)));
    // Values are bound by position in placeholder order. With a product and two exceptions: family
    // is 0, product is 1, the two hashes are 2 and 3, and the LIMIT count is 4.
    int bound = 0;
    query.bindValue(bound++, family);
    if (!product.isEmpty())
        query.bindValue(bound++, product);
    // Hashes are lowered as findRecord lowers its key, so an upper-case SHA-256 still excludes its
    // row.
    for (const QString &sha : except)
        query.bindValue(bound++, sha.toLower());
    query.bindValue(bound, count);
    if (!query.exec())
        return databaseFailure<Records>(query);
    Records records;
    while (query.next())
        records.value << recordFrom(query);
    query.finish();
    // With count 5 and only 3 rows locked, this returns NoneLeft naming 3 and 5; the caller passes
    // it on before claiming anything.
    if (records.value.size() < count)
        return failed<Records>(StoreFailure::NoneLeft,
                               QStringLiteral("the store has %1 available %2 record(s) for %3 "
                                              "row(s) that need one")
                                   .arg(records.value.size())
                                   .arg(product.isEmpty() ? family : product)
                                   .arg(count));
    return records;
}

Reservation RecordStore::reserveRecords(const QString &family, const QString &product, int count,
                                        const EventDetails &details, const QStringList &except)
{
    // A zero or negative count returns an empty, ok reservation without beginning a transaction.
    if (count <= 0)
        return Reservation();
    keepAlive();
    Transaction open = transaction();
    const StoreResult begun = beginChecked(open);
    if (!begun.ok())
        return passOn<Reservation>(begun);
    const StoreValue<QVector<StoredRecord>> records = lockAvailable(family, product, count, except);
    if (!records.ok())
        return passOn<Reservation>(records);
    // Every record is checked before the first claimRow, so one corrupt record refuses the whole
    // batch; refuseCorrupt rolls back the open transaction first.
    for (const auto &record : records.value) {
        if (!checkIntegrity(record).ok())
            return passOn<Reservation>(refuseCorrupt(open, record));
    }
    // The claims are made without a unit; assignClaim gives each one its unit later.
    EventDetails unitless = details;
    unitless.unit.clear();
    Reservation result;
    for (const auto &record : records.value) {
        const ClaimResult claim = claimRow(record, unitless);
        // Returning here skips the commit, so a batch is claimed entirely or not at all.
        if (!claim.ok())
            return passOn<Reservation>(claim);
        result.claims << claim;
    }
    const StoreResult committed = open.commit();
    if (!committed.ok())
        return passOn<Reservation>(committed);
    return result;
}

StoreResult RecordStore::assignClaim(qint64 claimId, const EventDetails &details)
{
    // lockOpenClaim begins the transaction and locks the claim's record, answering like goneClaim
    // when the claim is no longer open.
    Transaction open = transaction();
    const RecordLookup claimed = lockOpenClaim(open, claimId, QString(), details);
    if (!claimed.ok())
        return claimed;
    const StoredRecord &record = claimed.record;
    // The claimed record's own SHA-256 is excluded, so only another record in the unit refuses it.
    const StoreResult unitFree = checkUnitFree(details.unit, record.sha256);
    if (!unitFree.ok())
        return unitFree;
    const StoreResult event =
        addEvent(QStringLiteral("assign"), record.sha256, QStringLiteral("claimed"),
                 QStringLiteral("claimed"), details, claimId);
    if (!event.ok())
        return event;
    // One timestamp sets both seen_at and changed_at; seen_at is the sign of life that
    // claimLiveness reads.
    const QString now = nowText();
    QSqlQuery query = statement(QStringLiteral(
        "UPDATE records SET unit = ?, seen_at = ?, changed_at = ? WHERE sha256 = ?"));
    bindValues(query, {nullableText(details.unit), now, now, record.sha256});
    if (!query.exec())
        return databaseFailure<StoreResult>(query);
    return open.commit();
}
