#ifndef STOREROLES_H
#define STOREROLES_H

#include "storeresult.h"
#include "storeurl.h"

#include <QSqlDatabase>
#include <QString>

class QSqlError;

// Who may do what in a store. On PostgreSQL two group roles, granted to the
// line's logins by an administrator: a station reads, claims, ends its own
// claims and records attempts and events; a supervisor also imports,
// releases, retires, forces a claim and reinstalls. The database checks each
// change of a record itself, whatever client makes it: a record moves only
// along the store's table of moves, and only by a role that may make that
// move. On SQLite the file's permissions are the only line between the two;
// the table of moves holds there too.
namespace StoreRoles
{
constexpr int SchemaVersion = 9;

// Fixed names: a plant's scripts grant them.
constexpr char StationRole[] = "vorla_station";
constexpr char SupervisorRole[] = "vorla_supervisor";

// The roles where they are missing, their rights, and the guards; in the
// schema's transaction.
StoreResult migrate(QSqlDatabase &db, StoreUrl::Backend backend);

// The chain's seal made anew (PostgreSQL) runs with its owner's rights
// again, so that a station seals what it added.
StoreResult secureSeal(QSqlDatabase &db, StoreUrl::Backend backend);

// The database's refusal for want of a role, as one line that names the
// role needed; empty when error is no such refusal.
QString refusalText(const QSqlError &error);
} // namespace StoreRoles

#endif // STOREROLES_H
