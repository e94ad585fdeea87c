#ifndef LOSTCLAIMS_H
#define LOSTCLAIMS_H

#include "recordstore.h"

#include <QString>
#include <QStringList>

struct Target;

namespace Production
{

struct UnitJobResult;

// How a claim of this run ends that is still open once the store's
// connection is back (its reply was lost with the connection): the claim
// the last unit was written under ends as that write went; under any other,
// nothing was written. Installed only for a write that was verified.
ClaimEnd lostClaimEnd(bool lastUnitsClaim, bool eepromWriteSent, bool verified);

// Ends every such claim of the store's run; lastUnit and last: the unit the
// run worked on last, as the store names it, and its job. The warnings of
// claims that could not be ended.
QStringList settleLostClaims(RecordStore &store, const QString &lastUnit, const UnitJobResult &last,
                             const Target &target);

} // namespace Production

#endif // LOSTCLAIMS_H
