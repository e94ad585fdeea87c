/*
 * Shared steps of the jobs that write a unit's whole EEPROM range: refusing a fixture held by
 * another station, wording a stop, turning an operation's result into the job's end, and ending
 * NotRecorded when the store could not hear of it. A job calls fixtureHolderProblem first,
 * judgeOperation once its operation returns, then notRecordedIf with the store's error.
 */
#include "eepromjob.h"

#include "devicelink.h"
#include "fixturelock.h"
#include "unitjob.h"

namespace Production
{

QString fixtureHolderProblem(const DeviceLink &link, bool ownFixture, RecordStore *store)
{
    if (ownFixture)
        return QString();
    // A station works on whatever answers there; nothing else may.
    const QString holder = FixtureLock::holderOf(link.target(), store);
    if (holder.isEmpty())
        return QString();
    return QStringLiteral("the fixture %1 is held by %2; nothing was sent")
        .arg(fixtureKey(link.target()), holder);
}

QString stopText(const EepromJobRequest &request)
{
    const QString by = request.stoppedBy ? request.stoppedBy() : QString();
    return by.isEmpty() ? QStringLiteral("interrupted")
                        : QStringLiteral("interrupted by %1").arg(by);
}

void judgeOperation(DeviceLink &link, OperationResult r, const EepromJobRequest &request,
                    EepromJobResult *res)
{
    // The read-back runs only after a Done outcome and no stop.
    if (r.outcome == Outcome::Done && request.verify && !link.interrupted())
        verifyWritten(link, r);
    res->operation = link.finished(r);
    res->operated = true;
    // Only a stop that cut the operation short makes it interrupted.
    OperationResult seen = res->operation;
    // A copy is marked interrupted, so res->operation keeps what the link reported while the
    // verdict sees the stop.
    if (link.interrupted())
        seen.outcome = Outcome::Interrupted;
    const UnitVerdict verdict = operationVerdict(
        seen, request.replyWaitMs, request.stoppedBy ? request.stoppedBy() : QString());
    res->end = verdict.end;
    res->error = verdict.error;
}

void notRecordedIf(const QString &storeError, EepromJobResult *res)
{
    if (storeError.isEmpty())
        return;
    // When the device gave no error, the end's word stands in, so a passed unit reads "on the
    // device: " plus unitEndWord(end).
    res->error = QStringLiteral("the store could not record it (%1); on the device: %2")
                     .arg(storeError, res->error.isEmpty() ? unitEndWord(res->end) : res->error);
    res->end = UnitEnd::NotRecorded;
}

} // namespace Production
