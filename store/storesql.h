#ifndef STORESQL_H
#define STORESQL_H

#include "recordstore.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstddef>

// A store call's answer beside how it failed; value is meant only when ok().
template <typename T> struct StoreValue : StoreResult {
    T value{};
};

// What the record store's files share: the column list, time and value
// conversions, the record validation and the event insert. Not for users of
// the store.
namespace StoreSql
{

extern const char recordColumns[];
// The store's identity, one value.
extern const char storeIdSql[];
extern const char eventInsert[];
// Clears a claim's owner with its claim (an UPDATE's SET list).
extern const char clearOwner[];
// PostgreSQL's channel for the notification sent with each commit that
// added events.
constexpr char EventsChannel[] = "vorla_events";
// The session name of a reader that listens on it.
constexpr char EventsReader[] = "vorla-events";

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
// Corrupt when a stored record must not be handed out: its bytes are not 22
// bytes of a record that hash to its SHA-256.
StoreResult checkIntegrity(const StoredRecord &record);

template <typename Result> Result failed(StoreFailure failure, const QString &error)
{
    Result result;
    result.failure = failure;
    result.error = error;
    return result;
}

// The failure of another call, as this call's result.
template <typename Result> Result passOn(const StoreResult &why)
{
    return failed<Result>(why.failure, why.error);
}

// The failure of a statement: refused where the database refused it for
// want of a role, else the database's.
StoreFailure failureOf(const QSqlQuery &query, QString *error);

template <typename Result> Result databaseFailure(const QSqlQuery &query)
{
    QString error;
    const StoreFailure failure = failureOf(query, &error);
    return failed<Result>(failure, error);
}

// Binds values to a query's places in order.
template <std::size_t N> void bindValues(QSqlQuery &query, const QVariant (&values)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        query.bindValue(int(i), values[i]);
}

// Binds one event's values to a query prepared from eventInsert.
void bindEvent(QSqlQuery &query, const StoreActor &actor, const QString &kind,
               const QString &sha256, const QString &from, const QString &to,
               const EventDetails &details, const QString &at = nowText(), qint64 claimId = 0);

} // namespace StoreSql

#endif // STORESQL_H
