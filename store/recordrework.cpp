// Rework: a unit that lost its record (its EEPROM was cleared, or a part was
// replaced) gets its own record back, and only that unit does.

#include "recordstore.h"

#include "devicemap.h"
#include "eepromrecord.h"
#include "storesql.h"
#include "storetransaction.h"

#include <QSqlQuery>

using namespace StoreSql;

StoreValue<bool> RecordStore::clearedSinceInstalled(const QString &sha256)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT kind FROM events WHERE sha256 = ? AND kind IN "
                                 "('cleared', 'result', 'found-installed') "
                                 "ORDER BY id DESC LIMIT 1"));
    query.bindValue(0, sha256);
    if (!query.exec())
        return databaseFailure<StoreValue<bool>>(query);
    StoreValue<bool> cleared;
    cleared.value = query.next() && query.value(0).toString() == QLatin1String("cleared");
    return cleared;
}

// Why the record may not go back into the unit: only the unit it was
// installed in takes it again, and only once it no longer holds it.
StoreResult RecordStore::checkReinstall(const StoredRecord &record, bool unitHoldsIt,
                                        const EventDetails &details)
{
    if (record.state != RecordState::Installed || details.unit.isEmpty() ||
        record.unit != details.unit)
        return failed<StoreResult>(
            StoreFailure::Refused,
            QStringLiteral("record %1 is %2%3: it goes back only into the unit it was installed in")
                .arg(record.sha256.left(12), recordStateName(record.state),
                     record.unit.isEmpty() ? QString()
                                           : QStringLiteral(" for unit %1").arg(record.unit)));
    if (unitHoldsIt)
        return StoreResult();
    // Without the record in this unit, only a recorded clear tells that it
    // left its unit: else it may still be there, and a unit scanned with that
    // serial by mistake would get a copy.
    const StoreValue<bool> cleared = clearedSinceInstalled(record.sha256);
    if (!cleared.ok())
        return cleared;
    if (!cleared.value)
        return failed<StoreResult>(StoreFailure::Refused,
                                   QStringLiteral("unit %1 already has record %2 (installed), and "
                                                  "no clear of it was recorded")
                                       .arg(details.unit, record.sha256));
    return StoreResult();
}

ClaimResult RecordStore::claimReinstall(const QString &sha256, bool unitHoldsIt,
                                        const EventDetails &details)
{
    keepAlive();
    Transaction open = transaction();
    const StoreResult begun = beginChecked(open);
    if (!begun.ok())
        return passOn<ClaimResult>(begun);
    const RecordLookup locked = lockRecord(sha256);
    if (!locked.ok())
        return passOn<ClaimResult>(locked);
    const StoredRecord &record = locked.record;
    const StoreResult allowed = checkReinstall(record, unitHoldsIt, details);
    if (!allowed.ok())
        return passOn<ClaimResult>(allowed);
    if (!checkIntegrity(record).ok())
        return passOn<ClaimResult>(refuseCorrupt(open, record));
    EventDetails reinstall = details;
    reinstall.reason = QStringLiteral("reinstalled into its own unit");
    const StoreResult event =
        addEvent(QStringLiteral("reinstall"), record.sha256, QStringLiteral("installed"),
                 QStringLiteral("claimed"), reinstall);
    if (!event.ok())
        return passOn<ClaimResult>(event);
    return claimCommitted(open, record, details);
}

StoreResult RecordStore::noteCleared(bool deviceIsXg, const QByteArray &eepromBefore,
                                     const EventDetails &details)
{
    const QByteArray held = installedRecord(deviceIsXg, eepromBefore);
    if (held.size() != DeviceMap::MpcRecordSize)
        return StoreResult();
    const RecordLookup found = findRecordBytes(held);
    if (!found.ok())
        return found;
    if (!found.found)
        return StoreResult(); // not a record of this store: nothing to note
    // The record stays installed for its unit: only that unit takes it back
    // (write --unit), until an operator releases it with a reason.
    EventDetails cleared = details;
    if (cleared.unit.isEmpty())
        cleared.unit = found.record.unit;
    cleared.reason = QStringLiteral("the record was erased from the unit");
    const QString state = recordStateName(found.record.state);
    Transaction open = transaction();
    const StoreResult begun = open.begin();
    if (!begun.ok())
        return begun;
    const StoreResult event =
        addEvent(QStringLiteral("cleared"), found.record.sha256, state, state, cleared);
    if (!event.ok())
        return event;
    return open.commit();
}
