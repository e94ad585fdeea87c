#ifndef STORESCHEMA_H
#define STORESCHEMA_H

#include "recordstore.h"
#include "storeurl.h"

#include <QSqlDatabase>
#include <QString>

// The store's tables, numbered. Each version is one migration applied in
// order at open; SQLite keeps the number in PRAGMA user_version, PostgreSQL
// in the one-row table store_version. A store newer than this program is
// refused and left as it is.
namespace StoreSchema
{
constexpr int CurrentVersion = 10;

// A store's schema version, with why it could not be read or brought up.
struct Version : StoreResult {
    int version = 0;
};

// The store's version: 0 where there is no store yet. On PostgreSQL a
// store that has both tables gives its id in storeId, read in the same round
// trip; empty otherwise.
Version readVersion(QSqlDatabase &db, StoreUrl::Backend backend, QString *storeId = nullptr);

// Brings db up to CurrentVersion. The version given is the store's after
// the call, also when it failed (the newer version that was refused, or -1
// where it could not be read). Version 2 gives the store its id (a random
// UUID) once. known is the version readVersion() has just given: a current
// store is not asked again.
Version migrate(QSqlDatabase &db, StoreUrl::Backend backend, int known);
} // namespace StoreSchema

#endif // STORESCHEMA_H
