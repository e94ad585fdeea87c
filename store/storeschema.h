#ifndef STORESCHEMA_H
#define STORESCHEMA_H

#include "storeurl.h"

#include <QSqlDatabase>
#include <QString>

// The store's tables, numbered. Each version is one migration applied in
// order at open; SQLite keeps the number in PRAGMA user_version, PostgreSQL
// in the one-row table store_version. A store newer than this program is
// refused and left as it is.
namespace StoreSchema
{
constexpr int CurrentVersion = 3;

// The store's version: 0 where there is no store yet, -1 with error set.
int readVersion(QSqlDatabase &db, StoreUrl::Backend backend, QString *error);

// Brings db up to CurrentVersion. version receives the store's version after
// the call (or the newer version that was refused); error the reason of a
// failure. Version 2 gives the store its id (a random UUID) once.
// known is the version readVersion() has just given: a current store is not
// asked again.
bool migrate(QSqlDatabase &db, StoreUrl::Backend backend, int known, int *version, QString *error);
} // namespace StoreSchema

#endif // STORESCHEMA_H
