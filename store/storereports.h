#ifndef STOREREPORTS_H
#define STOREREPORTS_H

// What the store's history readers share. Not for users of the store.

#include "storeevents.h"

#include "storeresult.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>

namespace StoreSql
{

// The conditions of a filter over "events e LEFT JOIN records r", joined
// by AND (empty when it narrows nothing), with its values appended in order.
// Its kinds are left out when withKinds is false.
QString filterWhere(const EventFilter &filter, QVariantList *values, bool withKinds = true);

// Counts the rows of sql (time, product, order, station, YieldPart::Kind,
// exit code, result) per quarter and the rest, and hands the counts over
// oldest quarter first, through the SQLite library of db's driver. False,
// with nothing read, where that library cannot be reached; otherwise
// result tells how it went.
bool countSqliteYield(const QSqlDatabase &db, const QString &sql, const QVariantList &values,
                      const std::function<void(const YieldPart &)> &take, StoreResult *result);

} // namespace StoreSql

#endif // STOREREPORTS_H
