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
    const bool known = what.reason.isEmpty() && !what.product.isEmpty();
    if (known && (what.family == QLatin1String("xg")) == deviceIsXg)
        return QString();
    return !known ? QStringLiteral("the backup holds no record of %1 device at its record places "
                                   "(--force restores it anyway)")
                        .arg(deviceIsXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M"))
                  : QStringLiteral("the backup holds a %1 record, of another family than the %2 "
                                   "device (--force restores it anyway)")
                        .arg(what.product, familyWords(deviceIsXg));
}

QString backupRecordInAnotherUnit(RecordStore &store, DeviceLink &link, const QByteArray &backup,
                                  bool deviceIsXg)
{
    const QByteArray places = installedRecord(deviceIsXg, backup);
    if (blank(places))
        return QString();
    const RecordLookup known = store.findRecordBytes(places);
    if (!known.ok())
        return known.error;
    if (!known.found || known.record.state == RecordState::Available ||
        known.record.state == RecordState::Retired)
        return QString();
    QByteArray now;
    link.setPhase(Phase::Read);
    if (!readEepromRange(link, now))
        return QStringLiteral("could not read the device's EEPROM: no reply");
    if (installedRecord(deviceIsXg, now) == places)
        return QString();
    return QStringLiteral("the backup holds the record %1, which the store shows %2%3; "
                          "restoring it here would put it into a second unit (--force restores "
                          "it anyway)")
        .arg(known.record.sha256, recordStateName(known.record.state),
             known.record.unit.isEmpty() ? QString()
                                         : QStringLiteral(" for unit %1").arg(known.record.unit));
}

StoreResult noteRestored(RecordStore &store, bool deviceIsXg, const QByteArray &backup,
                         const EventDetails &details, bool forced)
{
    const QByteArray places = installedRecord(deviceIsXg, backup);
    if (blank(places))
        return StoreResult();
    const RecordLookup known = store.findRecordBytes(places);
    if (!known.ok() || !known.found)
        return known;
    EventDetails event = details;
    event.reason = forced ? QStringLiteral("a backup holding the record was restored with --force")
                          : QStringLiteral("a backup holding the record was restored");
    return store.noteEvent(QStringLiteral("restore"), known.record.sha256, event);
}

} // namespace Production
