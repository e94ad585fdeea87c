/*
 * Settles the claims a run left open when the store's connection dropped: settleLostClaims fetches
 * the run's own open claims and ends each through finishClaim, and lostClaimEnd picks each ending
 * from three facts: whether the claim was the last unit's, whether its write was sent and whether
 * that write was verified.
 */
#include "lostclaims.h"

#include "target.h"
#include "unitjob.h"

namespace Production
{

ClaimEnd lostClaimEnd(bool lastUnitsClaim, bool eepromWriteSent, bool verified)
{
    if (!lastUnitsClaim || !eepromWriteSent)
        return ClaimEnd::Failed;
    return verified ? ClaimEnd::Installed : ClaimEnd::Uncertain;
}

QStringList settleLostClaims(RecordStore &store, const QString &lastUnit, const UnitJobResult &last,
                             const Target &target)
{
    StoreResult error;
    const QVector<StoredRecord> open = store.ownOpenClaims(&error);
    if (!error.ok())
        return {error.error};
    QStringList warnings;
    for (const StoredRecord &record : open) {
        // An empty unit never counts as the last unit's claim, even when lastUnit is empty too.
        const bool lastUnitsClaim = !record.unit.isEmpty() && record.unit == lastUnit;
        const bool verified = last.operation.verified && last.record.sha256 == record.sha256;
        EventDetails details;
        details.unit = record.unit;
        details.address = target.ipText;
        details.port = target.port;
        details.reason = QStringLiteral("settled after the store's connection was lost");
        const StoreResult settled = store.finishClaim(
            record.claimId, lostClaimEnd(lastUnitsClaim, last.operation.eepromWriteSent, verified),
            details);
        if (!settled.ok())
            warnings << settled.error;
    }
    return warnings;
}

} // namespace Production
