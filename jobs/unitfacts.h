#ifndef UNITFACTS_H
#define UNITFACTS_H

#include "recordstore.h"
#include "unitdecision.h"

#include <QByteArray>

// Gathers what a unit's decision looks at from the store and from the
// unit's EEPROM bytes: the unit job and the batch plan use the same lookups,
// so that they cannot come to two answers.
namespace Production
{

struct UnitRequest;

struct UnitLookups {
    UnitFacts facts;
    RecordLookup serials; // the record the store shows for the unit's serial
    RecordLookup given;   // the given record in the store
    RecordLookup held;    // the record the unit holds, in the store
    QByteArray heldBytes; // the 22 bytes at the family's places
    bool serialsLooked = false;
};

UnitAsk askOf(const UnitRequest &request, bool withStore);
// Pool, or whether the given bytes are a record.
GivenRecord givenRecordOf(const UnitRequest &request);

// Before the unit is read: the given record's validity and, where skip-done
// may need it, the serial's record.
StoreResult lookBeforeRead(RecordStore &store, const UnitRequest &request, UnitLookups *lookups);
// Once read: what the unit holds, the store's view of it and of the given
// record, the serial's record.
StoreResult lookAfterRead(RecordStore &store, const UnitRequest &request, bool deviceIsXg,
                          const QByteArray &eeprom, UnitLookups *lookups);

// The decision before the unit is read: SkipDone, or ReadUnit (or a
// refusal, error set, when the store cannot say).
UnitDecision decideBeforeRead(RecordStore &store, const UnitRequest &request, StoreResult *error);
// The decision for a unit whose EEPROM is known, as a job for request would
// take it; error set (and a refusal returned) when the store cannot say.
UnitDecision decideForUnit(RecordStore &store, const UnitRequest &request, bool deviceIsXg,
                           const QByteArray &eeprom, StoreResult *error);

} // namespace Production

#endif // UNITFACTS_H
