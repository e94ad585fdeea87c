#ifndef EVENTCHAIN_H
#define EVENTCHAIN_H

// The store's history as a chain: every event carries the SHA-256 of the
// event before it (prev_hash) and of its own content (event_hash), so that a
// changed, removed or inserted event breaks the chain where it happened.
//
// An event's content in bytes, its canonical form, is
//   "vorla-event-1," then, for each chained column in the order of columns():
//   "~," for NULL, else "<n>:<value>," with n the value's length in bytes;
// a text is its UTF-8, an integer its decimal digits, a blob its lowercase
// hexadecimal digits; then, for each column of trailingColumns() that is not
// NULL, "<name>=<n>:<value>," (columns added since, so that an event without
// them hashes as it did before they came). event_hash is the lowercase
// hexadecimal SHA-256 of it.
//
// The database computes both hashes, so that every client makes the same
// chain: SQLite as it inserts the event, in a trigger that calls this file's
// canonicalBytes() (registered on each connection); PostgreSQL in
// vorla_seal_chain(), written from columns(), which chains the events
// committed since the last seal in one short transaction under the lock of
// the chain's one-row head (see eventchainschema.cpp for why not at the
// insert). chain_seq is the event's place in the chain. pool verify computes
// the hashes again with canonicalBytes().

#include "storeresult.h"
#include "storeurl.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVector>

class QSqlDatabase;

namespace EventChain
{

// The schema version that brought the chain.
constexpr int SchemaVersion = 7;
// The schema version that brought the attempts' stay, the first trailing
// column.
constexpr int StayVersion = 10;

enum class Kind { Text, Integer, Blob };

struct Column {
    const char *name;
    Kind kind;
};

// The chained columns in canonical order; prev_hash first.
const QVector<Column> &columns();
// The chained columns that came later, in canonical order: each is part of
// an event's canonical form only where it is not NULL, by its name.
const QVector<Column> &trailingColumns();
// "prev_hash, id, at, ...": columns() for a SELECT.
QString columnList();
// columns() and then trailingColumns(), for a SELECT.
QString chainedColumnList();

// The canonical form of one event: values in the order of columns(), then
// of trailingColumns() (those missing are NULL).
QByteArray canonicalBytes(const QVector<QVariant> &values);
// The lowercase hexadecimal SHA-256 of canonicalBytes(values).
QString eventHash(const QVector<QVariant> &values);

// Registers the functions the SQLite store's triggers call (the event hash
// and the operating system's user) on a connection that inserts events;
// RecordStore does it on its own connections. False when the SQLite library
// cannot be reached (a driver with SQLite built in).
bool registerSqlite(const QSqlDatabase &db);

// The migration to SchemaVersion, in the caller's transaction: the new
// columns, the existing events chained in id order, the head, the triggers.
StoreResult migrate(QSqlDatabase &db, StoreUrl::Backend backend);
// The migration to StayVersion, in the caller's transaction, once the
// column is there: the database hashes the trailing columns too (SQLite's
// trigger, PostgreSQL's seal and its guard of unsealed events).
StoreResult hashTrailingColumns(QSqlDatabase &db, StoreUrl::Backend backend);
// PostgreSQL: chains the events committed since the last seal, in a
// transaction of its own (none open on db).
StoreResult seal(QSqlDatabase &db);

// What pool verify found.
struct Verdict : StoreResult {
    bool whole = false;
    qint64 events = 0;  // events checked
    qint64 records = 0; // records checked
    // The first event whose chain breaks (or, when events at the chain's end
    // are gone, the last one left); 0 when none.
    qint64 brokenEvent = 0;
    QString brokenRecord; // the first record whose bytes do not hash to its SHA-256
    QString why;          // what is broken, one line
};

// Walks the whole chain in its order and every record's bytes; events not
// yet sealed (PostgreSQL) are left to the next seal.
Verdict verify(QSqlDatabase &db);

} // namespace EventChain

#endif // EVENTCHAIN_H
