/*
 * Fills a UnitLookups in two rounds that mirror decide(). lookBeforeRead needs only the request;
 * lookAfterRead adds the unit's EEPROM and the store's view of the records found there. The
 * serial's record is fetched at most once across both rounds, and any store error stops the
 * lookups and is handed back. decideForUnit runs both rounds for callers that already hold the
 * EEPROM bytes.
 */
#include "unitfacts.h"

#include "eepromrecord.h"
#include "recordvalidation.h"
#include "unitjob.h"

namespace Production
{

namespace
{

bool hasSerial(const UnitRequest &request)
{
    return request.unitIsSerial && !request.unit.isEmpty();
}

StoreView viewOf(const RecordLookup &lookup, const UnitRequest &request)
{
    StoreView view;
    view.known = lookup.found;
    if (!lookup.found)
        return view;
    view.state = lookup.record.state;
    const QString &unit = lookup.record.unit;
    // A record bound to no unit is never other. A bound record is other when this request has no
    // serial or a different one: a record for serial X, seen from serial Y or from a unit named
    // only by address, is otherUnit.
    view.otherUnit = !unit.isEmpty() && (!hasSerial(request) || unit != request.unit);
    return view;
}

StoreResult lookSerial(RecordStore &store, const UnitRequest &request, UnitLookups *l)
{
    // serialsLooked is set only after a successful lookup. A later call after skip-done's early
    // look therefore returns at once, while a failed look can be tried again.
    if (l->serialsLooked || !hasSerial(request))
        return StoreResult();
    l->serials = store.recordForUnit(request.unit);
    if (!l->serials.ok())
        return l->serials;
    l->serialsLooked = true;
    UnitFacts &f = l->facts;
    f.serialsRecord = viewOf(l->serials, request);
    // Matched by the hash of the given bytes; with no record given this stays false.
    f.serialsRecordIsGiven = l->serials.found && !request.record.isEmpty() &&
                             l->serials.record.sha256 == recordSha256(request.record);
    return StoreResult();
}

} // namespace

UnitAsk askOf(const UnitRequest &request, bool withStore)
{
    UnitAsk ask;
    ask.store = withStore;
    ask.serial = hasSerial(request);
    ask.dryRun = request.dryRun;
    ask.force = request.force;
    ask.replace = request.replace;
    ask.init = request.init;
    ask.skipDone = request.skipDone;
    return ask;
}

GivenRecord givenRecordOf(const UnitRequest &request)
{
    if (request.record.isEmpty())
        return GivenRecord::Pool;
    return validateRecord(request.record).ok() ? GivenRecord::Valid : GivenRecord::Unusable;
}

StoreResult lookBeforeRead(RecordStore &store, const UnitRequest &request, UnitLookups *l)
{
    l->facts.given = givenRecordOf(request);
    // Only skip-done decides before the read; the rest waits for the unit.
    return request.skipDone ? lookSerial(store, request, l) : StoreResult();
}

StoreResult lookAfterRead(RecordStore &store, const UnitRequest &request, bool deviceIsXg,
                          const QByteArray &eeprom, UnitLookups *l)
{
    UnitFacts &f = l->facts;
    f.unitRead = true;
    const bool given = f.given == GivenRecord::Valid;
    if (given)
        f.givenFitsUnit =
            (validateRecord(request.record).family == QLatin1String("xg")) == deviceIsXg;
    l->heldBytes = installedRecord(deviceIsXg, eeprom);
    f.holdsRecord = validateRecord(l->heldBytes).ok();
    if (f.holdsRecord) {
        l->held = store.findRecordBytes(l->heldBytes);
        if (!l->held.ok())
            return l->held;
        f.heldInStore = viewOf(l->held, request);
        f.heldWhole = recordInstalled(deviceIsXg, eeprom, l->heldBytes);
        f.heldIsGiven = given && l->heldBytes == request.record;
    }
    if (given && f.givenFitsUnit) {
        // When the unit already holds the given bytes, the held lookup is reused. A given record
        // of the wrong family is not looked up, since decide refuses it before reading
        // givenInStore.
        l->given = f.heldIsGiven ? l->held : store.findRecordBytes(request.record);
        if (!l->given.ok())
            return l->given;
        f.givenInStore = viewOf(l->given, request);
    }
    const StoreResult serial = lookSerial(store, request, l);
    if (!serial.ok())
        return serial;
    f.heldIsSerialsRecord =
        f.holdsRecord && l->serials.found && l->serials.record.bytes == l->heldBytes;
    return StoreResult();
}

UnitDecision decideBeforeRead(RecordStore &store, const UnitRequest &request, StoreResult *error)
{
    UnitLookups lookups;
    *error = lookBeforeRead(store, request, &lookups);
    if (!error->ok()) {
        UnitDecision failed;
        failed.end = UnitEnd::StoreFailed;
        return failed;
    }
    return decide(lookups.facts, askOf(request, true));
}

UnitDecision decideForUnit(RecordStore &store, const UnitRequest &request, bool deviceIsXg,
                           const QByteArray &eeprom, StoreResult *error)
{
    UnitLookups lookups;
    const UnitAsk ask = askOf(request, true);
    *error = lookBeforeRead(store, request, &lookups);
    if (error->ok()) {
        // An early SkipDone is returned without the EEPROM bytes being used; only ReadUnit goes on
        // to the second round.
        const UnitDecision early = decide(lookups.facts, ask);
        if (early.action != UnitAction::ReadUnit)
            return early;
        *error = lookAfterRead(store, request, deviceIsXg, eeprom, &lookups);
    }
    // A store failure gives a Refuse decision ending StoreFailed, with error saying why.
    if (!error->ok()) {
        UnitDecision failed;
        failed.end = UnitEnd::StoreFailed;
        return failed;
    }
    return decide(lookups.facts, ask);
}

} // namespace Production
