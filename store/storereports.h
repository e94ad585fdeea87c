#ifndef STOREREPORTS_H
#define STOREREPORTS_H

// What the store's history readers share. Not for users of the store.

#include "storeevents.h"

#include <QString>
#include <QVariantList>

namespace StoreSql
{

// The conditions of a filter over "events e LEFT JOIN records r", joined
// by AND (empty when it narrows nothing), with its values appended in order.
// Its kinds are left out when withKinds is false.
QString filterWhere(const EventFilter &filter, QVariantList *values, bool withKinds = true);

} // namespace StoreSql

#endif // STOREREPORTS_H
