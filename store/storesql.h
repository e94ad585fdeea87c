#ifndef STORESQL_H
#define STORESQL_H

#include "recordstore.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>

// What the record store's files share: the column list, time and value
// conversions, the record validation and the event insert. Not for users of
// the store.
namespace StoreSql
{

extern const char recordColumns[];
extern const char eventInsert[];

// Times are stored as UTC text with milliseconds: they sort as text in both
// backends and read the same everywhere.
QString timeText(const QDateTime &time);
QString nowText();
QDateTime parseTime(const QVariant &value);

QVariant nullableText(const QString &text); // empty: NULL
QVariant nonNullText(const QString &text);  // Qt binds a null QString as NULL: gives ""
QVariant nullableBytes(const QByteArray &bytes);
QVariant nullableNumber(int number); // negative: NULL

StoredRecord recordFrom(const QSqlQuery &query); // a row of recordColumns
// Driver and server texts on one line (they may hold newlines).
QString oneLine(const QString &text);
QString databaseError(const QSqlQuery &query);
// Why a stored record must not be handed out: its bytes are not 22 bytes of
// a record that hash to its SHA-256. Empty when they are.
QString integrityError(const StoredRecord &record);

template <typename Result> Result failed(StoreFailure failure, const QString &error)
{
    Result result;
    result.failure = failure;
    result.error = error;
    return result;
}

// Binds one event's values to a query prepared from eventInsert.
void bindEvent(QSqlQuery &query, const StoreActor &actor, const QString &kind,
               const QString &sha256, const QString &from, const QString &to,
               const EventDetails &details, const QString &at = nowText(), qint64 claimId = 0);

} // namespace StoreSql

#endif // STORESQL_H
