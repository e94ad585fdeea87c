// Rework: a unit that lost its record (its EEPROM was cleared, or a part was
// replaced) gets its own record back, and only that unit does.

#include "recordstore.h"

#include "devicemap.h"
#include "eepromrecord.h"
#include "storesql.h"

#include <QSqlQuery>

using namespace StoreSql;

StoreResult RecordStore::clearedSinceInstalled(const QString &sha256, bool *cleared)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT kind FROM events WHERE sha256 = ? AND kind IN "
                                 "('cleared', 'result', 'found-installed') "
                                 "ORDER BY id DESC LIMIT 1"));
    query.bindValue(0, sha256);
    if (!query.exec())
        return failed<StoreResult>(StoreFailure::Database, databaseError(query));
    *cleared = query.next() && query.value(0).toString() == QLatin1String("cleared");
    return StoreResult();
}

ClaimResult RecordStore::claimReinstall(const QString &sha256, bool unitHoldsIt,
                                        const EventDetails &details)
{
    const StoreResult same = checkIdentity();
    if (!same.ok())
        return failed<ClaimResult>(same.failure, same.error);
    StoredRecord record;
    const StoreResult locked = lockRecord(sha256, &record);
    if (!locked.ok())
        return failed<ClaimResult>(locked.failure, locked.error);
    QString error;
    const auto abort = [&](StoreFailure failure, const QString &text) {
        rollback();
        return failed<ClaimResult>(failure, text);
    };
    // Only the unit the record was installed in takes it again.
    if (record.state != RecordState::Installed || details.unit.isEmpty() ||
        record.unit != details.unit)
        return abort(StoreFailure::Refused,
                     QStringLiteral("record %1 is %2%3: it goes back only into the unit it "
                                    "was installed in")
                         .arg(record.sha256.left(12), recordStateName(record.state),
                              record.unit.isEmpty()
                                  ? QString()
                                  : QStringLiteral(" for unit %1").arg(record.unit)));
    if (!unitHoldsIt) {
        // Without the record in this unit, only a recorded clear tells that
        // it left its unit: else it may still be there, and a unit scanned
        // with that serial by mistake would get a copy.
        bool cleared = false;
        const StoreResult asked = clearedSinceInstalled(record.sha256, &cleared);
        if (!asked.ok())
            return abort(asked.failure, asked.error);
        if (!cleared)
            return abort(StoreFailure::Refused,
                         QStringLiteral("unit %1 already has record %2 (installed), and no clear "
                                        "of it was recorded")
                             .arg(details.unit, record.sha256));
    }
    if (!integrityError(record).isEmpty()) {
        const StoreResult refused = refuseCorrupt(record);
        return failed<ClaimResult>(refused.failure, refused.error);
    }
    EventDetails reinstall = details;
    reinstall.reason = QStringLiteral("reinstalled into its own unit");
    if (!addEvent(QStringLiteral("reinstall"), record.sha256, QStringLiteral("installed"),
                  QStringLiteral("claimed"), reinstall, nullptr, &error))
        return abort(StoreFailure::Database, error);
    ClaimResult result;
    if (!claimRow(record, details, &result, &error))
        return abort(StoreFailure::Database, error);
    if (!commit(&error))
        return failed<ClaimResult>(StoreFailure::Database, error);
    return result;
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
    QString error;
    if (!begin(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    if (!addEvent(QStringLiteral("cleared"), found.record.sha256, state, state, cleared, nullptr,
                  &error)) {
        rollback();
        return failed<StoreResult>(StoreFailure::Database, error);
    }
    if (!commit(&error))
        return failed<StoreResult>(StoreFailure::Database, error);
    return StoreResult();
}
