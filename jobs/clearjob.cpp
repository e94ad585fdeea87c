#include "clearjob.h"

#include "clear.h"
#include "devicelink.h"
#include "devicemap.h"
#include "eepromrecord.h"
#include "recordstore.h"
#include "recordvalidation.h"
#include "unitjob.h"

namespace Production
{

namespace
{

// Whether the store must hear that the unit's record left it: only when the
// read-back shows none of the record's bytes at its places.
bool recordGone(bool deviceIsXg, const QByteArray &held, const OperationResult &r)
{
    if (!validateRecord(held).ok() || r.eepromAfter.size() != DeviceMap::EepromSize)
        return false;
    const QByteArray places = installedRecord(deviceIsXg, r.eepromAfter);
    return places.count(char(DeviceMap::BlankByte)) == places.size();
}

// Tells the store of a record erased from the unit; empty when it heard or
// had nothing to hear.
QString noteClear(RecordStore &store, const DeviceLink &link, const EepromJobRequest &request,
                  EepromJobResult *res)
{
    const QByteArray held = installedRecord(res->before.deviceIsXg, res->before.eeprom);
    if (!recordGone(res->before.deviceIsXg, held, res->operation))
        return QString();
    EventDetails details;
    details.unit = request.unit;
    details.address = link.target().ipText;
    details.port = link.target().port;
    details.exitCode = res->operation.outcome == Outcome::Done ? 0 : -1;
    details.eepromBefore = res->before.eeprom;
    details.eepromAfter = res->operation.eepromAfter;
    const StoreResult noted =
        store.noteCleared(res->before.deviceIsXg, res->before.eeprom, details);
    if (!noted.ok())
        return noted.error;
    res->recordSha256 = recordSha256(held);
    return QString();
}

// Reads the range before the erase; false (the job ended) when it could not.
bool readFirst(DeviceLink &link, const EepromJobRequest &request, EepromJobResult *res)
{
    res->before = readEeprom(link);
    res->deviceKnown = res->before.reached;
    res->deviceIsXg = res->before.deviceIsXg;
    if (link.interrupted()) {
        res->end = UnitEnd::Interrupted;
        res->error = stopText(request);
        return false;
    }
    if (!res->before.reached || res->before.eeprom.size() != DeviceMap::EepromSize) {
        res->end = UnitEnd::Unreachable;
        res->error = QStringLiteral("could not read the EEPROM before erasing it: ") +
                     silenceText(link.portUnreachable(), request.replyWaitMs);
        return false;
    }
    const QString problem =
        request.beforeWriting ? request.beforeWriting(res->before.eeprom) : QString();
    if (!problem.isEmpty()) {
        res->end = UnitEnd::OutputFailed;
        res->error = problem;
        return false;
    }
    return true;
}

} // namespace

EepromJobResult runClearJob(DeviceLink &link, RecordStore *store, const EepromJobRequest &request)
{
    EepromJobResult res;
    const QString held = fixtureHolderProblem(link, request.ownFixture, store);
    if (!held.isEmpty()) {
        res.end = UnitEnd::FixtureHeld;
        res.error = held;
        return res;
    }
    // With a store, the record the unit held is what the store must hear of.
    if ((request.readFirst || store) && !readFirst(link, request, &res))
        return res;
    OperationResult r = clearMpc(link);
    if (r.outcome == Outcome::Done && request.verify && !link.interrupted())
        verifyWritten(link, r);
    res.operation = link.finished(r);
    res.operated = true;
    OperationResult seen = res.operation;
    if (link.interrupted())
        seen.outcome = Outcome::Interrupted;
    const UnitVerdict verdict = operationVerdict(
        seen, request.replyWaitMs, request.stoppedBy ? request.stoppedBy() : QString());
    res.end = verdict.end;
    res.error = verdict.error;
    if (!store)
        return res;
    const QString notRecorded = noteClear(*store, link, request, &res);
    if (!notRecorded.isEmpty()) {
        res.error = QStringLiteral("the store could not record it (%1); on the device: %2")
                        .arg(notRecorded,
                             verdict.error.isEmpty() ? unitEndWord(verdict.end) : verdict.error);
        res.end = UnitEnd::NotRecorded;
    }
    return res;
}

} // namespace Production
