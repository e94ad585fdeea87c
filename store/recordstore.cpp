// Who acts on the store, whether a claim's writer lives, and the lookups of
// records.

#include "recordstore.h"

#include "storesql.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUuid>

#include <pwd.h>
#include <unistd.h>

using namespace StoreSql;

namespace
{

// Runs a query of recordColumns: its first row, if any, is the record found.
RecordLookup firstRecord(QSqlQuery &query)
{
    // A failed query becomes a Database failure; no row leaves an ok result with found false.
    if (!query.exec())
        return failed<RecordLookup>(StoreFailure::Database, databaseError(query));
    RecordLookup result;
    if (query.next()) {
        result.found = true;
        result.record = recordFrom(query);
    }
    return result;
}

} // namespace

// Returns 0 when the stat file cannot be read or has no closing parenthesis, so callers see 0 as
// "unknown".
qint64 processStartTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold spaces: count fields after the last ')'.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Skipping ") " starts the list at the state field: for "12 (a b) S 1 …", the list begins "S",
    // "1", so index 19 is field 22.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 22 of the line is the start time; the list begins at field 3.
    return fields.size() > 19 ? fields.at(19).toLongLong() : 0;
}

ClaimLiveness claimLiveness(const OpenClaim &claim, qint64 leaseSeconds)
{
    // Only the run's heartbeat counts: a process id says nothing across
    // hosts and process namespaces, and may be another program's by now.
    ClaimLiveness result;
    // The last heartbeat counts first and the claim time only without one; with neither, quiet
    // equals the lease and the claim is stale.
    const QDateTime last = claim.seenAt.isValid() ? claim.seenAt : claim.claimedAt;
    const qint64 quiet =
        last.isValid() ? last.secsTo(QDateTime::currentDateTimeUtc()) : leaseSeconds;
    // With a lease of 60, a writer last seen 45 s ago is live; one seen 60 s ago is stale, and the
    // reason reads "no sign of life from run X for 60 s".
    if (quiet < leaseSeconds) {
        result.live = true;
        return result;
    }
    result.reason = QStringLiteral("no sign of life from %1 for %2 s")
                        .arg(claim.runId.isEmpty() ? QStringLiteral("its writer")
                                                   : QStringLiteral("run ") + claim.runId)
                        .arg(quiet);
    return result;
}

QString StoreActor::newRunId()
{
    // The id joins host, process id, UTC time to the millisecond and 8 characters of a random
    // UUID, so two runs differ even when host, pid and time coincide.
    return QStringLiteral("%1-%2-%3-%4")
        .arg(QSysInfo::machineHostName())
        .arg(QCoreApplication::applicationPid())
        .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmsszzz")))
        .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

QString StoreActor::processRunId()
{
    // The static is built once, on first call, so every store object in the process shares one run
    // id.
    static const QString id = newRunId();
    return id;
}

QString StoreActor::operatorFromEnvironment()
{
    // The operator comes from the tool's variable (trimmed), then USER, then LOGNAME, then the
    // account database.
    QString name = QString::fromLocal8Bit(qgetenv("VORLA_MPC_OPERATOR")).trimmed();
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("USER"));
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("LOGNAME"));
    if (name.isEmpty()) {
        // No login environment (a service, a test runner): the account's name.
        const struct passwd *account = ::getpwuid(::getuid());
        if (account && account->pw_name)
            name = QString::fromLocal8Bit(account->pw_name);
    }
    return name;
}

StoreActor StoreActor::fromEnvironment()
{
    StoreActor actor;
    actor.station = QSysInfo::machineHostName();
    // user takes only USER or LOGNAME, not the operator variable; station and host both get the
    // machine's host name.
    actor.user = QString::fromLocal8Bit(qgetenv("USER"));
    if (actor.user.isEmpty())
        actor.user = QString::fromLocal8Bit(qgetenv("LOGNAME"));
    actor.operatorName = operatorFromEnvironment();
    actor.toolVersion = QCoreApplication::applicationVersion();
    actor.host = QSysInfo::machineHostName();
    actor.pid = QCoreApplication::applicationPid();
    actor.runId = processRunId();
    actor.processStart = processStartTicks(actor.pid);
    return actor;
}

// setActor fills only empty fields. A missing pid also resets processStart, which belongs to that
// pid.
void RecordStore::setActor(const StoreActor &who)
{
    actor = who;
    // Claims always name their owner process.
    if (actor.host.isEmpty())
        actor.host = QSysInfo::machineHostName();
    if (actor.pid <= 0) {
        actor.pid = QCoreApplication::applicationPid();
        actor.processStart = processStartTicks(actor.pid);
    }
    if (actor.runId.isEmpty())
        actor.runId = StoreActor::processRunId();
    if (actor.operatorName.isEmpty())
        actor.operatorName = StoreActor::operatorFromEnvironment();
}

// where is pasted into the SQL text and must hold exactly one placeholder, which value fills; at
// most one row is read.
RecordLookup RecordStore::lookup(const QString &where, const QString &value)
{
    if (!isOpen())
        return failed<RecordLookup>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query = statement(QStringLiteral("SELECT %1 FROM records WHERE %2 LIMIT 1")
                                    .arg(QLatin1String(recordColumns), where));
    query.bindValue(0, value);
    return firstRecord(query);
}

RecordLookup RecordStore::findRecord(const QString &sha256)
{
    return lookup(QStringLiteral("sha256 = ?"), sha256.toLower());
}

RecordLookup RecordStore::findRecordByPrefix(const QString &prefix)
{
    // " ABCDEF12 " becomes "abcdef12", eight digits, and passes; seven digits, 65 digits, or any
    // non-hex character is refused.
    const QString hex = prefix.trimmed().toLower();
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9a-f]+$"));
    if (hex.size() < MinShaPrefix || hex.size() > 64 || !hexDigits.match(hex).hasMatch())
        return failed<RecordLookup>(StoreFailure::Refused,
                                    QStringLiteral("%1 is no SHA-256 or prefix of one (%2 to 64 "
                                                   "hex digits)")
                                        .arg(prefix)
                                        .arg(MinShaPrefix));
    if (!isOpen())
        return failed<RecordLookup>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query(database());
    // Two rows are enough to tell unique from ambiguous; the count is asked
    // only then.
    // Hex digits hold no LIKE wildcard.
    const QString pattern = hex + QLatin1Char('%');
    query = statement(
        QStringLiteral("SELECT %1 FROM records WHERE sha256 LIKE ? ORDER BY sha256 LIMIT 2")
            .arg(QLatin1String(recordColumns)));
    query.bindValue(0, pattern);
    if (!query.exec())
        return failed<RecordLookup>(StoreFailure::Database, databaseError(query));
    RecordLookup result;
    // LIMIT 2 caps matches at 2, and only the first row is decoded into the record.
    while (query.next()) {
        if (++result.matches == 1)
            result.record = recordFrom(query);
    }
    query.finish();
    if (result.matches == 0)
        return failed<RecordLookup>(StoreFailure::NotFound,
                                    QStringLiteral("the store has no record %1").arg(hex));
    if (result.matches > 1) {
        // If the count query fails, matches stays 2 and the prefix is still reported ambiguous.
        query = statement(QStringLiteral("SELECT COUNT(*) FROM records WHERE sha256 LIKE ?"));
        query.bindValue(0, pattern);
        if (query.exec() && query.next())
            result.matches = query.value(0).toInt();
        const int matches = result.matches;
        // failed() builds a fresh result, so the count is saved first and set back after.
        result = failed<RecordLookup>(StoreFailure::Refused,
                                      QStringLiteral("%1 is ambiguous: %2 records start with it; "
                                                     "give more digits")
                                          .arg(hex)
                                          .arg(matches));
        result.matches = matches;
        return result;
    }
    result.found = true;
    return result;
}

RecordLookup RecordStore::findRecordBytes(const QByteArray &bytes)
{
    return findRecord(recordSha256(bytes));
}

// Uses claimNext's order without locking, so another station may take the record before this
// caller claims it.
RecordLookup RecordStore::nextAvailable(const QString &family, const QString &product)
{
    if (!isOpen())
        return failed<RecordLookup>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    QSqlQuery query =
        statement(QStringLiteral("SELECT %1 FROM records WHERE state = 'available' AND family = ?%2"
                                 " ORDER BY imported_at, import_seq, sha256 LIMIT 1")
                      .arg(QLatin1String(recordColumns),
                           product.isEmpty() ? QString() : QStringLiteral(" AND product = ?")));
    // family is bound first and product second, matching the placeholder order.
    query.bindValue(0, family);
    if (!product.isEmpty())
        query.bindValue(1, product);
    return firstRecord(query);
}

// Only a record still bound to the unit counts; an available or retired record with that unit is
// not returned.
RecordLookup RecordStore::recordForUnit(const QString &unit)
{
    return lookup(QStringLiteral("unit = ? AND state IN ('claimed', 'installed', 'uncertain')"),
                  unit);
}
