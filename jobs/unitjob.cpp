#include "unitjob.h"

#include "devicelink.h"
#include "devicemap.h"
#include "fixturelock.h"
#include "identify.h"
#include "operatorinterface.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "recordvalidation.h"
#include "writempc.h"
#include "writexg.h"

#include <QElapsedTimer>

namespace Production
{

namespace
{

QString plainText(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("; "));
    text.replace(QLatin1Char('\n'), QStringLiteral("; "));
    text = text.trimmed();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty() && !text.startsWith(QStringLiteral("EEPROM")))
        text[0] = text.at(0).toLower();
    return text;
}

// The product's records may all be of the other family: then the pool is not
// empty, and the text says which family the unit asked for.
QString noneLeftText(const QString &family, const QString &product)
{
    if (product.isEmpty())
        return QStringLiteral("no record left of %1 in the store").arg(family);
    return QStringLiteral("no record left of %1 in the store for a %2 unit").arg(product, family);
}

QString familyArticle(bool isXg)
{
    return isXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M");
}

QString mismatchText(bool recordIsXg, bool deviceIsXg)
{
    return QStringLiteral("the record is for %1 device, the device is %2 device")
        .arg(familyArticle(recordIsXg), familyArticle(deviceIsXg));
}

// Passes everything on to the front end's operator; remembers that the
// confirmation was asked, and in a dry run answers it with no.
class WatchingOperator : public Operator
{
public:
    WatchingOperator(Operator &inner, bool dryRun) : inner(inner), dryRun(dryRun) {}
    bool confirm(const QString &title, const QString &text, MessageIcon icon) override
    {
        asked = true;
        return !dryRun && inner.confirm(title, text, icon) && (!mayWrite || mayWrite());
    }
    void tell(const QString &title, const QString &text, MessageIcon icon) override
    {
        inner.tell(title, text, icon);
    }
    void progress(Phase phase, int transactions) override { inner.progress(phase, transactions); }
    void transaction(const char *what, quint32 address, int length, int result) override
    {
        inner.transaction(what, address, length, result);
    }
    bool stopRequested() override { return inner.stopRequested(); }

    bool asked = false;
    // Asked after the operator's Ok, right before the enable: false stops
    // the write there (nothing written).
    std::function<bool()> mayWrite;

private:
    Operator &inner;
    bool dryRun;
};

// A record's facts from its bytes: valid when of a known product.
struct RecordFacts {
    bool valid = false;
    bool isXg = false;
    QString product;
    QString sha256;
};

RecordFacts factsOf(const QByteArray &bytes)
{
    RecordFacts facts;
    const RecordValidation what = validateRecord(bytes);
    facts.valid = what.reason.isEmpty() && !what.product.isEmpty();
    facts.isXg = what.family == QLatin1String("xg");
    facts.product = what.product;
    facts.sha256 = recordSha256(bytes);
    return facts;
}

QString stateName(RecordState state)
{
    return recordStateName(state);
}

// One unit's job with a store: everything of it that the steps share.
class Job
{
public:
    Job(QVoAmo &client, const Target &target, Operator &op, RecordStore *store,
        const UnitRequest &request)
        : watch(op, request.dryRun), link(client, target, watch), store(store), req(request)
    {
    }

    UnitJobResult run();

private:
    UnitJobResult &end(UnitEnd how, const QString &error = QString());
    UnitJobResult &endFromStore(const StoreResult &failure, const QString &prefix = QString());
    QString nothingWritten(const QString &text) const
    {
        return text + QStringLiteral("; nothing was written");
    }
    QString stopText() const
    {
        const QString by = stoppedByName();
        return by.isEmpty() ? QStringLiteral("interrupted")
                            : QStringLiteral("interrupted by %1").arg(by);
    }
    EventDetails details() const;
    QString stoppedByName() const { return req.stoppedBy ? req.stoppedBy() : QString(); }
    bool read();
    // The record the request gives, as the result names it; false (the job
    // ended) when it is of no known product.
    bool takeGivenRecord(RecordFacts *wanted);
    UnitJobResult &decideAndWrite();
    UnitJobResult &write(const StoredRecord &record, qint64 claimId, const QString &replaces);
    UnitJobResult &writeWithoutStore();
    WriteOptions writeOptions() const;

    WatchingOperator watch;
    DeviceLink link;
    RecordStore *store;
    const UnitRequest &req;
    UnitJobResult res;
    QByteArray eeprom; // as read before deciding
};

UnitJobResult &Job::end(UnitEnd how, const QString &error)
{
    res.end = how;
    res.error = error;
    res.transactions = link.transactions();
    return res;
}

UnitJobResult &Job::endFromStore(const StoreResult &failure, const QString &prefix)
{
    UnitEnd how = UnitEnd::StoreFailed;
    switch (failure.failure) {
    case StoreFailure::NoneLeft:
        how = UnitEnd::NoneLeft;
        break;
    case StoreFailure::Refused:
    case StoreFailure::NotFound:
    case StoreFailure::Corrupt:
    case StoreFailure::Released:
        how = UnitEnd::StoreRefused;
        break;
    default:
        break;
    }
    return end(how, nothingWritten(prefix + failure.error));
}

EventDetails Job::details() const
{
    EventDetails d;
    d.unit = req.unit;
    d.address = link.target().ipText;
    d.port = link.target().port;
    d.ramSettings = res.ramSettings;
    return d;
}

// Identifies the unit and reads its EEPROM and RAM settings; false (with the
// job ended) when a read went unanswered.
bool Job::read()
{
    // The type tag and the EEPROM range, which holds the state: the write
    // takes both from here instead of reading them again.
    EepromReading reading;
    link.setPhase(Phase::Read);
    bool commError = true;
    reading.deviceIsXg = probeDeviceType(link, false, commError);
    reading.reached = !commError;
    if (reading.reached && readEepromRange(link, reading.eeprom)) {
        reading.stateKnown = true;
        reading.needsInit = stateNeedsInit(reading.eeprom);
    }
    if (reading.reached) {
        res.deviceKnown = true;
        res.deviceIsXg = reading.deviceIsXg;
        res.stateKnown = reading.stateKnown;
        res.needsInit = reading.needsInit;
    }
    if (reading.reached && reading.eeprom.size() == DeviceMap::EepromSize)
        res.ramSettings = readRamSettings(link);
    if (link.interrupted()) {
        end(UnitEnd::Interrupted, nothingWritten(stopText()));
        return false;
    }
    if (!reading.reached || reading.eeprom.size() != DeviceMap::EepromSize ||
        res.ramSettings.isEmpty()) {
        end(UnitEnd::Unreachable,
            nothingWritten(silenceText(link.portUnreachable(), req.replyWaitMs)));
        return false;
    }
    eeprom = reading.eeprom;
    res.operation.eepromBefore = eeprom;
    return true;
}

WriteOptions Job::writeOptions() const
{
    WriteOptions options;
    options.forceInit = req.init;
    options.readBefore = true;
    options.skipInstalled = store ? !req.force : req.skipInstalled;
    options.verify = req.verify;
    options.recheckFamily = true;
    options.extensionMustCopy = true;
    return options;
}

UnitJobResult Job::run()
{
    if (!req.ownFixture) {
        // A station works on whatever answers there; nothing else may.
        const QString holder = FixtureLock::holderOf(link.target().ipText, link.target().port);
        if (!holder.isEmpty())
            return end(UnitEnd::FixtureHeld,
                       QStringLiteral("the fixture %1:%2 is held by %3; nothing was sent")
                           .arg(link.target().ipText)
                           .arg(link.target().port)
                           .arg(holder));
    }
    if (!store) {
        writeWithoutStore();
        return res;
    }
    if (req.skipDone && req.unitIsSerial && !req.unit.isEmpty()) {
        // Decided by the unit, not by where it stands: its serial is done.
        const RecordLookup ofUnit = store->recordForUnit(req.unit);
        if (!ofUnit.ok())
            return endFromStore(ofUnit);
        if (ofUnit.found && ofUnit.record.state == RecordState::Installed &&
            (req.record.isEmpty() || ofUnit.record.sha256 == recordSha256(req.record))) {
            res.record = ofUnit.record;
            res.recordState = stateName(RecordState::Installed);
            res.skipped = true;
            return end(UnitEnd::SkippedDone);
        }
    }
    if (!read())
        return res;
    return decideAndWrite();
}

UnitJobResult &Job::decideAndWrite()
{
    const bool deviceIsXg = res.deviceIsXg;
    const QString family = familyOf(deviceIsXg);
    const bool given = !req.record.isEmpty();
    if (given) {
        RecordFacts wanted;
        if (!takeGivenRecord(&wanted))
            return res;
        if (wanted.isXg != deviceIsXg)
            return end(UnitEnd::WrongFamily, nothingWritten(mismatchText(wanted.isXg, deviceIsXg)));
    }

    // What the unit holds decides before anything is claimed.
    const QByteArray held = installedRecord(deviceIsXg, eeprom);
    const RecordFacts heldFacts = factsOf(held);
    QString replaces;
    bool claimHeld = false;
    if (heldFacts.valid) {
        const RecordLookup known = store->findRecordBytes(held);
        if (!known.ok())
            return endFromStore(known);
        const QString label = recordLabel(heldFacts.product, heldFacts.sha256);
        const bool same = given && held == req.record;
        if (known.found) {
            const StoredRecord &k = known.record;
            if (!given || same) {
                res.record = k;
                res.recordState = stateName(k.state);
            }
            if (k.state == RecordState::Retired)
                return end(UnitEnd::StoreRefused,
                           nothingWritten(
                               QStringLiteral("the unit holds %1, which is retired").arg(label)));
            if (req.unitIsSerial && !req.unit.isEmpty() && !k.unit.isEmpty() &&
                k.unit != req.unit && k.state != RecordState::Available) {
                const QString error = nothingWritten(QStringLiteral("the unit holds %1, %2 for %3")
                                                         .arg(label, stateName(k.state), k.unit));
                EventDetails event = details();
                event.exitCode = unitEndExitCode(UnitEnd::InstalledForOther);
                event.error = error;
                store->noteEvent(QStringLiteral("refused"), k.sha256, event);
                return end(UnitEnd::InstalledForOther, error);
            }
            if (given && !same) {
                if (!req.replace)
                    return end(UnitEnd::HoldsOtherRecord,
                               nothingWritten(QStringLiteral("the device holds another record, %1 "
                                                             "(%2 in the store)")
                                                  .arg(label, stateName(k.state))));
                replaces = label;
            } else {
                const bool whole = recordInstalled(deviceIsXg, eeprom, held);
                if (k.state == RecordState::Installed && whole && !req.init && !req.force) {
                    res.skipped = true;
                    return end(UnitEnd::AlreadyInstalled);
                }
                if (k.state == RecordState::Claimed || k.state == RecordState::Uncertain) {
                    if (!whole)
                        return end(UnitEnd::StoreRefused,
                                   nothingWritten(QStringLiteral("the unit holds %1 (%2) only in "
                                                                 "part; release it after "
                                                                 "looking at the unit")
                                                      .arg(label, stateName(k.state))));
                    // Its own record, left by a writer that ended early.
                    EventDetails event = details();
                    if (event.unit.isEmpty())
                        event.unit = k.unit;
                    event.eepromBefore = eeprom;
                    const StoreResult marked = store->markInstalled(k.sha256, event);
                    if (!marked.ok())
                        return endFromStore(marked);
                    res.skipped = true;
                    res.recordState = stateName(RecordState::Installed);
                    res.record.state = RecordState::Installed;
                    return end(UnitEnd::Recovered);
                }
                // Available (or installed, written again): claimed for this unit.
                claimHeld = !given;
            }
        } else if (!same) {
            if (!req.replace)
                return end(
                    UnitEnd::HoldsOtherRecord,
                    nothingWritten(QStringLiteral("the device holds another record, %1, that the "
                                                  "store does not know")
                                       .arg(label)));
            replaces = label;
        }
    }

    // A serial's own record, installed but no longer whole in the unit (held
    // in part, or its EEPROM cleared with the store named): it goes back into
    // that unit, and only into that one, without the original file.
    StoredRecord reinstall;
    if (req.unitIsSerial && !req.unit.isEmpty()) {
        const RecordLookup ofUnit = store->recordForUnit(req.unit);
        if (!ofUnit.ok())
            return endFromStore(ofUnit);
        if (ofUnit.found && ofUnit.record.state == RecordState::Installed &&
            (!given || ofUnit.record.sha256 == res.record.sha256) &&
            (!claimHeld || ofUnit.record.bytes == held))
            reinstall = ofUnit.record;
    }
    if (!reinstall.sha256.isEmpty()) {
        if (req.dryRun) {
            res.record = reinstall;
            res.recordState = stateName(reinstall.state);
            return write(reinstall, 0, replaces);
        }
        const ClaimResult again =
            store->claimReinstall(reinstall.sha256, held == reinstall.bytes, details());
        if (!again.ok())
            return endFromStore(again);
        res.claimed = true;
        res.record = again.record;
        res.recordState = stateName(RecordState::Claimed);
        return write(again.record, again.claimId, replaces);
    }

    const QByteArray chosenBytes = given ? req.record : claimHeld ? held : QByteArray();
    if (req.dryRun) {
        // Nothing is claimed: the record a write would take, up to the question.
        StoredRecord record;
        if (!chosenBytes.isEmpty()) {
            const RecordLookup known = store->findRecordBytes(chosenBytes);
            if (!known.ok())
                return endFromStore(known);
            if (known.found && known.record.state != RecordState::Available && !req.force &&
                !claimHeld) {
                res.recordState = stateName(known.record.state);
                return end(UnitEnd::StoreRefused,
                           nothingWritten(QStringLiteral("the store shows this record %1; a "
                                                         "record goes into one unit only")
                                              .arg(stateName(known.record.state))));
            }
            record = known.found ? known.record : res.record;
            res.recordState = known.found ? stateName(known.record.state) : QStringLiteral("new");
        } else {
            const RecordLookup next = store->nextAvailable(family, req.product);
            if (!next.ok())
                return endFromStore(next);
            if (!next.found)
                return end(UnitEnd::NoneLeft, nothingWritten(noneLeftText(family, req.product)));
            record = next.record;
            res.recordState = stateName(record.state);
        }
        res.record = record;
        return write(record, 0, replaces);
    }

    ClaimResult claim;
    const EventDetails claimDetails = details();
    if (!chosenBytes.isEmpty()) {
        claim = store->claimRecord(chosenBytes, req.recordName, claimDetails, req.force);
    } else {
        // A reserved record first; a unit that did not answer when the batch
        // counted its needs claims one as a single write does.
        StoredRecord reserved;
        const qint64 id = req.reserved ? req.reserved(family, &reserved) : 0;
        if (id != 0) {
            const StoreResult assigned = store->assignClaim(id, claimDetails);
            if (!assigned.ok()) {
                EventDetails back = claimDetails;
                back.error = assigned.error;
                const StoreResult returned = store->finishClaim(id, ClaimEnd::Failed, back);
                // The row names the record it was handed and where that is
                // now: a store that took nothing back leaves it claimed.
                res.record = reserved;
                res.recordState =
                    stateName(returned.ok() ? RecordState::Available : RecordState::Claimed);
                return endFromStore(assigned);
            }
            claim.claimId = id;
            claim.record = reserved;
            claim.record.state = RecordState::Claimed;
        } else {
            claim = store->claimNext(family, req.product, claimDetails);
        }
    }
    if (!claim.ok()) {
        if (claim.failure == StoreFailure::NoneLeft)
            return end(UnitEnd::NoneLeft, nothingWritten(noneLeftText(family, req.product)));
        return endFromStore(claim);
    }
    res.claimed = true;
    res.record = claim.record;
    res.recordState = stateName(RecordState::Claimed);
    return write(claim.record, claim.claimId, replaces);
}

UnitJobResult &Job::write(const StoredRecord &record, qint64 claimId, const QString &replaces)
{
    EventDetails finish = details();
    const auto giveBack = [&](UnitEnd how, const QString &error) -> UnitJobResult & {
        if (claimId != 0) {
            finish.exitCode = unitEndExitCode(how);
            finish.error = error;
            const StoreResult back = store->finishClaim(claimId, ClaimEnd::Failed, finish);
            res.recordState = stateName(back.ok() ? RecordState::Available : RecordState::Claimed);
        }
        return end(how, error);
    };

    const RecordFile file =
        RecordFile::fromBytes(record.bytes, QStringLiteral("store:") + record.sha256);
    const RecordFacts facts = factsOf(record.bytes);
    if (!file.loaded || !facts.valid || facts.sha256 != record.sha256)
        return giveBack(
            UnitEnd::RecordUnusable,
            nothingWritten(
                QStringLiteral("the store's record %1 is no valid record").arg(record.sha256)));
    if (facts.isXg != res.deviceIsXg)
        return giveBack(UnitEnd::WrongFamily,
                        nothingWritten(mismatchText(facts.isXg, res.deviceIsXg)));

    if (req.planned) {
        UnitPlan plan;
        plan.record = record;
        plan.deviceIsXg = res.deviceIsXg;
        plan.replaces = replaces;
        req.planned(plan);
    }
    // The claim must still be this job's when the operator has said Ok: an
    // answer may take long, and a released record may be in another unit.
    StoreResult lostClaim;
    if (claimId != 0)
        watch.mayWrite = [&]() {
            lostClaim = store->touchClaim(claimId);
            return lostClaim.ok();
        };
    WriteOptions options = writeOptions();
    options.deviceRead = true;
    options.deviceIsXg = res.deviceIsXg;
    options.eeprom = eeprom;
    const QByteArray decidedOn = eeprom;
    const auto beforeWriting = req.beforeWriting;
    options.afterReading = [decidedOn, beforeWriting](const QByteArray &now, QString *error) {
        // Another unit put in between the read and the write is not written
        // (where the write reads the unit again rather than taking this read).
        if (now != decidedOn) {
            *error = QStringLiteral("the unit changed between the read and the write; nothing "
                                    "was written");
            return Outcome::Mismatch;
        }
        return beforeWriting ? beforeWriting(now, error) : Outcome::Done;
    };
    XgWorkingState xg;
    res.operation = writeMpc(link, file, xg, options);
    if (res.operation.eepromBefore.isEmpty())
        res.operation.eepromBefore = eeprom;
    res.skipped = res.operation.skipped;

    UnitVerdict verdict = operationVerdict(res.operation, req.replyWaitMs, stoppedByName());
    if (req.dryRun) {
        if (res.operation.outcome == Outcome::Cancelled && watch.asked)
            return end(UnitEnd::DryRun);
        return end(verdict.end, verdict.error);
    }
    if (verdict.end == UnitEnd::Written && res.skipped)
        verdict.end = UnitEnd::AlreadyInstalled;
    if (!lostClaim.ok() && res.operation.outcome == Outcome::Cancelled) {
        if (lostClaim.failure == StoreFailure::Released) {
            res.recordState.clear();
            const RecordLookup now = store->findRecord(record.sha256);
            if (now.ok() && now.found)
                res.recordState = stateName(now.record.state);
            return end(UnitEnd::ClaimReleased,
                       nothingWritten(QStringLiteral("the claim was released before the write")));
        }
        return giveBack(
            UnitEnd::StoreFailed,
            nothingWritten(
                QStringLiteral("the store could not renew the claim (%1)").arg(lostClaim.error)));
    }

    const ClaimEnd claimEnd = claimEndFor(res.operation);
    finish.exitCode = unitEndExitCode(verdict.end);
    finish.error = verdict.error;
    finish.eepromBefore = res.operation.eepromBefore;
    finish.eepromAfter = res.operation.eepromAfter;
    const StoreResult finished = store->finishClaim(claimId, claimEnd, finish);
    if (!finished.ok()) {
        const QString onDevice =
            verdict.error.isEmpty()
                ? (res.operation.verified ? QStringLiteral("written and verified")
                                          : QStringLiteral("written"))
                : verdict.error;
        if (finished.failure == StoreFailure::Released) {
            res.recordState.clear();
            const RecordLookup now = store->findRecord(record.sha256);
            if (now.ok() && now.found)
                res.recordState = stateName(now.record.state);
            return end(UnitEnd::ClaimReleased,
                       QStringLiteral("released while this unit was written: the record may be "
                                      "in two units; on the device: %1")
                           .arg(onDevice));
        }
        res.recordState = stateName(RecordState::Claimed);
        return end(UnitEnd::NotRecorded,
                   QStringLiteral("the store could not record the result (%1); the record stays "
                                  "claimed; on the device: %2")
                       .arg(finished.error, onDevice));
    }
    const RecordState state = claimEnd == ClaimEnd::Installed   ? RecordState::Installed
                              : claimEnd == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                                : RecordState::Available;
    res.recordState = stateName(state);
    res.record.state = state;
    return end(verdict.end, verdict.error);
}

bool Job::takeGivenRecord(RecordFacts *wanted)
{
    *wanted = factsOf(req.record);
    res.record.bytes = req.record;
    res.record.sha256 = wanted->sha256;
    res.record.product = wanted->product;
    res.record.family = wanted->valid ? familyOf(wanted->isXg) : QString();
    if (!wanted->valid)
        end(UnitEnd::RecordUnusable,
            nothingWritten(QStringLiteral("the record is of no known product")));
    return wanted->valid;
}

UnitJobResult &Job::writeWithoutStore()
{
    RecordFacts wanted;
    if (!takeGivenRecord(&wanted))
        return res;
    const RecordFile file = RecordFile::fromBytes(req.record, req.recordName);
    if (!file.loaded)
        return end(UnitEnd::RecordUnusable,
                   nothingWritten(
                       QStringLiteral("the record is not %1 bytes").arg(DeviceMap::MpcRecordSize)));

    UnitEnd refusal = UnitEnd::NotRun;
    QString refusalText;
    const UnitRequest &r = req;
    const bool recordIsXg = wanted.isXg;
    WriteOptions options = writeOptions();
    options.afterReading = [&](const QByteArray &now, QString *error) {
        const QByteArray held = installedRecord(recordIsXg, now);
        const RecordFacts heldFacts = factsOf(held);
        QString replaces;
        if (heldFacts.valid && held != r.record) {
            const QString label = recordLabel(heldFacts.product, heldFacts.sha256);
            if (!r.replace) {
                refusal = UnitEnd::HoldsOtherRecord;
                refusalText = nothingWritten(
                    QStringLiteral("the device holds another record, %1").arg(label));
                *error = refusalText;
                return Outcome::Mismatch;
            }
            replaces = label;
        }
        if (r.planned) {
            UnitPlan plan;
            plan.record = res.record;
            plan.deviceIsXg = recordIsXg;
            plan.replaces = replaces;
            r.planned(plan);
        }
        return r.beforeWriting ? r.beforeWriting(now, error) : Outcome::Done;
    };
    XgWorkingState xg;
    res.operation = writeMpc(link, file, xg, options);
    res.deviceKnown = res.operation.deviceReached;
    res.deviceIsXg = res.operation.deviceIsXg;
    res.stateKnown = res.operation.stateKnown;
    res.needsInit = res.operation.needsInit;
    res.skipped = res.operation.skipped;
    if (refusal != UnitEnd::NotRun)
        return end(refusal, refusalText);
    UnitVerdict verdict = operationVerdict(res.operation, req.replyWaitMs, stoppedByName());
    if (req.dryRun && res.operation.outcome == Outcome::Cancelled && watch.asked)
        return end(UnitEnd::DryRun);
    if (verdict.end == UnitEnd::Written && res.skipped)
        verdict.end = UnitEnd::AlreadyInstalled;
    return end(verdict.end, verdict.error);
}

// The unit's history: one attempt event at the job's one exit. A unit that
// passed but whose attempt is not recorded is not done.
void recordAttempt(RecordStore &store, const Target &target, const UnitRequest &request,
                   qint64 elapsedMs, UnitJobResult *result)
{
    AttemptEvent attempt;
    attempt.unit = request.unit;
    attempt.sha256 = result->record.sha256;
    if (attempt.sha256.isEmpty() && !request.record.isEmpty())
        attempt.sha256 = recordSha256(request.record); // the given record, before any read
    attempt.address = target.ipText;
    attempt.port = target.port;
    attempt.exitCode = result->exitCode();
    attempt.result = result->word();
    attempt.error = result->error;
    if (result->passes() && result->skipped)
        attempt.reason = QStringLiteral("already installed");
    attempt.elapsedMs = elapsedMs;
    const StoreResult recorded = store.recordAttempt(attempt);
    if (recorded.ok())
        return;
    if (!result->passes()) {
        result->error += QStringLiteral("; the attempt could not be recorded: ") + recorded.error;
        return;
    }
    QString onDevice;
    switch (result->end) {
    case UnitEnd::Written:
        onDevice = result->operation.verified ? QStringLiteral("written and verified")
                                              : QStringLiteral("written");
        break;
    case UnitEnd::AlreadyInstalled:
        onDevice = QStringLiteral("it already held the record; nothing was written");
        break;
    case UnitEnd::Recovered:
        onDevice = QStringLiteral("it held its own record whole; nothing was written");
        break;
    default:
        onDevice = QStringLiteral("not touched (the store shows the unit done)");
        break;
    }
    result->end = UnitEnd::NotRecorded;
    result->error = QStringLiteral("the store could not record the attempt (%1); on the device: %2")
                        .arg(recorded.error, onDevice);
}

} // namespace

UnitEnd unitEndFor(Outcome outcome)
{
    OperationResult r;
    r.outcome = outcome;
    return operationVerdict(r, 0).end;
}

QString familyOf(bool isXg)
{
    return isXg ? QStringLiteral("xg") : QStringLiteral("gigabit");
}

QString recordLabel(const QString &product, const QString &sha256)
{
    return QStringLiteral("record %1").arg(recordShort(product, sha256));
}

ClaimEnd claimEndFor(const OperationResult &r)
{
    // A skipped write read the record back from the EEPROM before deciding.
    if (r.outcome == Outcome::Done && !r.writeEnableLeftOn && (r.verified || r.skipped))
        return ClaimEnd::Installed;
    if (!r.eepromWriteSent)
        return ClaimEnd::Failed;
    return ClaimEnd::Uncertain;
}

QString silenceText(bool portUnreachable, int replyWaitMs)
{
    return portUnreachable ? QStringLiteral("nothing listens at the port (port unreachable)")
                           : QStringLiteral("no reply after %1 ms").arg(replyWaitMs);
}

UnitVerdict operationVerdict(const OperationResult &r, int replyWaitMs, const QString &stoppedBy)
{
    UnitVerdict v;
    switch (r.outcome) {
    case Outcome::Done:
        v.end = UnitEnd::Written;
        break;
    case Outcome::Cancelled:
        v.end = UnitEnd::AnsweredNo;
        v.error = QStringLiteral("answered no; nothing was written");
        break;
    case Outcome::InvalidInput:
        v.end = UnitEnd::BadTarget;
        v.error = QStringLiteral("the device address cannot be used");
        break;
    case Outcome::FileError:
        v.end = UnitEnd::RecordUnusable;
        break;
    case Outcome::Unreachable:
        v.end = UnitEnd::Unreachable;
        v.error = silenceText(r.portUnreachable, replyWaitMs);
        break;
    case Outcome::Mismatch:
        v.end = UnitEnd::WrongFamily;
        v.error = mismatchText(!r.deviceIsXg, r.deviceIsXg);
        break;
    case Outcome::Refused:
        v.end = UnitEnd::DeviceRefused;
        v.error = r.enableRefused
                      ? QStringLiteral("the device did not acknowledge the write enable")
                      : QStringLiteral("the device did not acknowledge an EEPROM write");
        break;
    case Outcome::VerifyFailed:
        v.end = UnitEnd::VerifyFailed;
        v.error = plainText(r.error);
        break;
    case Outcome::Interrupted:
        v.end = UnitEnd::Interrupted;
        v.error = stoppedBy.isEmpty() ? QStringLiteral("interrupted")
                                      : QStringLiteral("interrupted by %1").arg(stoppedBy);
        if (!r.writeEnableLeftOn)
            v.error += QStringLiteral("; write enable is off");
        break;
    }
    // The caller's own words for a failure only its options cause.
    if (!r.detail.isEmpty() && r.outcome != Outcome::Done && r.outcome != Outcome::Interrupted)
        v.error = r.detail;
    else if (v.error.isEmpty() && r.outcome != Outcome::Done)
        v.error = plainText(r.error);
    if (!r.extensionChunksFailed.isEmpty() && v.end == UnitEnd::DeviceRefused)
        v.error += QStringLiteral("; write again with --init");
    else if (r.outcome != Outcome::Done && r.outcome != Outcome::VerifyFailed &&
             r.eepromWriteSent && !r.verified)
        // A write that went out unacknowledged may still have been stored.
        v.error += QStringLiteral("; the EEPROM may have been changed");
    if (r.writeEnableLeftOn) {
        const QString advice = QStringLiteral("write enable could not be switched off: "
                                              "power-cycle the unit or run the command again");
        v.error = r.outcome == Outcome::Done
                      ? (r.verified ? QStringLiteral("everything was written and verified, but ")
                                    : QStringLiteral("everything was written, but ")) +
                            advice
                      : v.error + QStringLiteral("; ") + advice;
        v.end = UnitEnd::LeftWritable;
    }
    return v;
}

QByteArray readRamSettings(DeviceLink &link)
{
    QByteArray ram(DeviceMap::RamSettingsSize, '\0');
    link.aim();
    if (link.read(DeviceMap::RamSettings, ram.data(), ram.size()) != ram.size())
        return QByteArray();
    return ram;
}

int needsPoolRecord(RecordStore &store, bool deviceIsXg, const QByteArray &eeprom,
                    const UnitRequest &request, QString *error)
{
    // The branches of Job::run and Job::decideAndWrite that end without a
    // record of the pool.
    if (request.skipDone && request.unitIsSerial && !request.unit.isEmpty()) {
        const RecordLookup ofUnit = store.recordForUnit(request.unit);
        if (!ofUnit.ok()) {
            *error = ofUnit.error;
            return -1;
        }
        if (ofUnit.found && ofUnit.record.state == RecordState::Installed)
            return 0;
    }
    const QByteArray held = installedRecord(deviceIsXg, eeprom);
    if (!factsOf(held).valid)
        return 1;
    const RecordLookup known = store.findRecordBytes(held);
    if (!known.ok()) {
        *error = known.error;
        return -1;
    }
    // A known record is the unit's own (or refused); an unknown one is
    // written over only with replace.
    return !known.found && request.replace ? 1 : 0;
}

UnitJobResult runUnitJob(QVoAmo &client, const Target &target, Operator &op, RecordStore *store,
                         const UnitRequest &request)
{
    QElapsedTimer clock;
    clock.start();
    Job job(client, target, op, store, request);
    UnitJobResult result = job.run();
    if (store)
        recordAttempt(*store, target, request, clock.elapsed(), &result);
    return result;
}

} // namespace Production
