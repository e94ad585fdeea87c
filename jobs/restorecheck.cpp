/*
 * Holds the store-side rules of an EEPROM restore. backupFamilyProblem checks that the backup's
 * record places fit the device's family, and decideRestore turns what the store shows into an
 * action. restoreRefusalText words a refusal, and noteRestored records a restore event once the
 * backup was written. Blank record places pass the family check and get no event.
 */
#include "restorecheck.h"

#include "devicelink.h"
#include "devicemap.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "recordvalidation.h"

namespace Production
{

namespace
{

bool blank(const QByteArray &places)
{
    // True also for an empty array: zero of zero bytes match.
    return places.count(char(DeviceMap::BlankByte)) == places.size();
}

QString familyWords(bool isXg)
{
    return isXg ? QStringLiteral("XG") : QStringLiteral("100/1000M");
}

} // namespace

QString backupFamilyProblem(const QByteArray &backup, bool deviceIsXg)
{
    const QByteArray places = installedRecord(deviceIsXg, backup);
    if (blank(places))
        return QString();
    const RecordValidation what = validateRecord(places);
    const bool known = what.ok();
    // Agrees when the record validates and its family, "xg" or not, matches the device; an XG
    // record bound for a 100/1000M device fails here and is named by its product.
    if (known && (what.family == QLatin1String("xg")) == deviceIsXg)
        return QString();
    return !known ? QStringLiteral("the backup holds no record of %1 device at its record places "
                                   "(--force restores it anyway)")
                        .arg(deviceIsXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M"))
                  : QStringLiteral("the backup holds a %1 record, of another family than the %2 "
                                   "device (--force restores it anyway)")
                        .arg(what.product, familyWords(deviceIsXg));
}

RestoreDecision decideRestore(const RestoreFacts &f, bool force)
{
    RestoreDecision d;
    if (!f.storeRecord) {
        d.action = RestoreAction::Write;
        return d;
    }
    if (f.state == RecordState::Available) {
        // In the pool: whether or not the unit holds it, it is bound to it first.
        d.action = RestoreAction::Claim;
        return d;
    }
    if (f.unitHoldsIt) {
        // The record stays where it is, in this unit.
        d.action = RestoreAction::Write;
        return d;
    }
    // Installed and bound to the unit named, but no longer in that unit: the unit's own record is
    // claimed back for it.
    if (f.state == RecordState::Installed && f.boundHere) {
        d.action = RestoreAction::Reinstall;
        return d;
    }
    // Anything else (retired, claimed, uncertain, or installed for another unit, with the unit not
    // holding it) is refused unless forced, and then claimed with the forced flag set.
    d.action = force ? RestoreAction::Claim : RestoreAction::Refuse;
    d.forced = force;
    return d;
}

QString restoreRefusalText(const StoredRecord &record)
{
    if (record.state == RecordState::Retired)
        return QStringLiteral("the backup holds the record %1, which is retired (--force "
                              "restores it anyway)")
            .arg(record.sha256);
    return QStringLiteral("the backup holds the record %1, which the store shows %2%3; "
                          "restoring it here would put it into a second unit (--force restores "
                          "it anyway)")
        .arg(record.sha256, recordStateName(record.state),
             record.unit.isEmpty() ? QString() : QStringLiteral(" for unit %1").arg(record.unit));
}

StoreResult noteRestored(RecordStore &store, bool deviceIsXg, const QByteArray &backup,
                         const EventDetails &details, bool forced)
{
    const QByteArray places = installedRecord(deviceIsXg, backup);
    if (blank(places))
        return StoreResult();
    const RecordLookup known = store.findRecordBytes(places);
    // A failed lookup returns its error; an unknown record returns the lookup's ok result and no
    // event is noted.
    if (!known.ok() || !known.found)
        return known;
    EventDetails event = details;
    event.reason = forced ? QStringLiteral("a backup holding the record was restored with --force")
                          : QStringLiteral("a backup holding the record was restored");
    return store.noteEvent(QStringLiteral("restore"), known.record.sha256, event);
}

} // namespace Production
