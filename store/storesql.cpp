/*
 * Shared helpers for the record store's SQL. timeText writes times as fixed-width UTC text, and
 * parseTime reads them back through a fast path for exactly that form before falling back to Qt's
 * ISO parser. The nullable helpers turn empty or negative values into typed NULLs for binding.
 * recordFrom maps a row selected with recordColumns by position, and bindEvent fills eventInsert's
 * positional placeholders. failureOf and checkIntegrity turn query errors and damaged rows into
 * StoreResult failures.
 */
#include "storesql.h"

#include "mpcrecord.h"
#include "storeroles.h"

#include <QSqlError>

namespace StoreSql
{

const char storeIdSql[] = "SELECT store_id FROM store_info";
// recordFrom reads these columns by position, 0 for sha256 to 16 for seen_at, so a change to this
// list must change its indexes too.
const char recordColumns[] = "sha256, bytes, product, family, file_name, order_name, imported_at, "
                             "state, unit, station, claim_id, claimed_at, owner_host, owner_pid, "
                             "owner_run, owner_start, seen_at";

// Converting to UTC first gives every stored time the same 24-character width ending in Z, the
// exact form parseOwnTime accepts.
QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString nowText()
{
    return timeText(QDateTime::currentDateTimeUtc());
}

namespace
{

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(int year, int month, int day)
{
    // Trace for 1970-01-01: month 1 moves the year to 1969, giving era 4, yearOfEra 369, dayOfYear
    // 306 and dayOfEra 135080, and 4 × 146097 + 135080 − 719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return qint64(era) * 146097 + dayOfEra - 719468;
}

// timeText()'s own form, "2026-12-01T08:00:00.000Z", read without the
// general parser: reports read a million of them. False for any other form.
bool parseOwnTime(const QString &text, qint64 *msecs)
{
    // The length and the separators at characters 4, 10, 19 and 23 are checked first, so most
    // other forms are rejected before any digit is read.
    if (text.size() != 24 || text.at(4) != QLatin1Char('-') || text.at(10) != QLatin1Char('T') ||
        text.at(19) != QLatin1Char('.') || text.at(23) != QLatin1Char('Z'))
        return false;
    // Reads a fixed run of characters as a decimal number; any non-digit makes the whole fast
    // parse fail.
    const auto number = [&](int from, int length, int *value) {
        *value = 0;
        for (int i = from; i < from + length; ++i) {
            const ushort c = text.at(i).unicode();
            if (c < '0' || c > '9')
                return false;
            *value = *value * 10 + (c - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second, milli;
    // Example: "2026-12-01T08:00:00.000Z" reads year 2026, month 12, day 1, hour 8 and 0 for the
    // rest. An hour of 24 fails here and sends the text to the general parser.
    if (!number(0, 4, &year) || !number(5, 2, &month) || !number(8, 2, &day) ||
        !number(11, 2, &hour) || !number(14, 2, &minute) || !number(17, 2, &second) ||
        !number(20, 3, &milli) || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    *msecs = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 +
             milli;
    return true;
}

} // namespace

// A NULL column gives an invalid QDateTime, which status() tests with isValid().
QDateTime parseTime(const QVariant &value)
{
    if (value.isNull())
        return QDateTime();
    const QString text = value.toString();
    qint64 msecs = 0;
    if (parseOwnTime(text, &msecs))
        return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    // Fallback for any other ISO form. The result is then marked UTC, so a text without a zone
    // reads as a UTC time.
    auto time = QDateTime::fromString(text, Qt::ISODateWithMs);
    time.setTimeSpec(Qt::UTC);
    return time;
}

QVariant nullableText(const QString &text)
{
    // Both a null and an empty string become a NULL of string type.
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

QVariant nonNullText(const QString &text)
{
    return text.isNull() ? QVariant(QString::fromLatin1("")) : QVariant(text);
}

QVariant nullableBytes(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(bytes);
}

QVariant nullableNumber(int number)
{
    // Zero is kept; only negatives bind as NULL.
    return number < 0 ? QVariant(QVariant::Int) : QVariant(number);
}

StoredRecord recordFrom(const QSqlQuery &query)
{
    StoredRecord record;
    record.sha256 = query.value(0).toString();
    record.bytes = query.value(1).toByteArray();
    record.product = query.value(2).toString();
    record.family = query.value(3).toString();
    record.fileName = query.value(4).toString();
    record.orderName = query.value(5).toString();
    record.importedAt = parseTime(query.value(6));
    recordStateFromName(query.value(7).toString(), &record.state);
    record.unit = query.value(8).toString();
    record.station = query.value(9).toString();
    // A NULL claim_id or owner_pid reads as 0 here.
    record.claimId = query.value(10).toLongLong();
    record.claimedAt = parseTime(query.value(11));
    record.ownerHost = query.value(12).toString();
    record.ownerPid = query.value(13).toLongLong();
    record.ownerRun = query.value(14).toString();
    record.ownerStart = query.value(15).toLongLong();
    record.seenAt = parseTime(query.value(16));
    return record;
}

QString oneLine(const QString &text)
{
    return text.simplified();
}

QString databaseError(const QSqlQuery &query)
{
    return QStringLiteral("record store: ") + oneLine(query.lastError().text());
}

StoreFailure failureOf(const QSqlQuery &query, QString *error)
{
    // An empty refusal text means the database did not refuse for want of a role, so the prefixed
    // database text is used instead.
    const QString refused = StoreRoles::refusalText(query.lastError());
    *error = refused.isEmpty() ? databaseError(query) : refused;
    return refused.isEmpty() ? StoreFailure::Database : StoreFailure::Refused;
}

StoreResult checkIntegrity(const StoredRecord &record)
{
    // The checks stop at the first failure, so the hash is computed only for bytes of the right
    // size, and validation runs only for bytes that match their hash.
    if (record.bytes.size() == MpcRecord::Size && recordSha256(record.bytes) == record.sha256 &&
        validateRecord(record.bytes).ok())
        return StoreResult();
    return failed<StoreResult>(
        StoreFailure::Corrupt,
        QStringLiteral("record %1 in the store does not match its SHA-256 (its bytes were "
                       "changed); it was not handed out")
            .arg(record.sha256));
}

const char clearOwner[] =
    "owner_host = NULL, owner_pid = NULL, owner_run = NULL, owner_start = NULL, seen_at = NULL";

const char eventInsert[] =
    "INSERT INTO events (at, kind, sha256, from_state, to_state, station, user_name, unit, "
    "address, port, exit_code, error, reason, eeprom_before, eeprom_after, ram_settings, "
    "tool_version, claim_id, run_id, operator_name, result, elapsed_ms) VALUES (?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void bindEvent(QSqlQuery &query, const StoreActor &actor, const QString &kind,
               const QString &sha256, const QString &from, const QString &to,
               const EventDetails &details, const QString &at, qint64 claimId)
{
    // Kept in the order of eventInsert's 22 columns, since values bind by position. at and kind
    // are bound as given. A claimId of 0 or less and a negative elapsedMs bind as NULL, while an
    // elapsedMs of 0 is kept.
    const QVariant values[] = {
        at,
        kind,
        nullableText(sha256),
        nullableText(from),
        nullableText(to),
        nullableText(actor.station),
        nullableText(actor.user),
        nullableText(details.unit),
        nullableText(details.address),
        nullableNumber(details.port),
        nullableNumber(details.exitCode),
        nullableText(details.error),
        nullableText(details.reason),
        nullableBytes(details.eepromBefore),
        nullableBytes(details.eepromAfter),
        nullableBytes(details.ramSettings),
        nullableText(actor.toolVersion),
        claimId > 0 ? QVariant(claimId) : QVariant(QVariant::LongLong),
        nullableText(actor.runId),
        nullableText(actor.operatorName),
        nullableText(details.result),
        details.elapsedMs >= 0 ? QVariant(details.elapsedMs) : QVariant(QVariant::LongLong),
    };
    // Binds by index, so the array's length must equal the placeholders in eventInsert.
    for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
        query.bindValue(i, values[i]);
}

} // namespace StoreSql
