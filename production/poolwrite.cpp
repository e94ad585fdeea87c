/*
 * Writes one record of the store into one unit and records in the store how that ended.
 * writeFromPool reads the RAM settings unless the caller gives them. It claims a record unless the
 * request brings a claim, and runs writeMpc with the production options. It then turns the
 * OperationResult into an exit code and reason with unitVerdictFor and finishes the claim with the
 * end chosen by claimEndFor. Every path that holds a claim finishes it, either as Failed through
 * endWithoutWrite or with the write's end. The helpers in the anonymous namespace shape the reason
 * texts and the event details.
 */
#include "poolwrite.h"

#include "devicelink.h"
#include "devicemap.h"
#include "writempc.h"
#include "writexg.h"

namespace Production
{

namespace
{

// Flattens a multi-line error into one clause. CRLF and LF become "; ", a final period is dropped,
// and the first letter is lowered unless the text starts with "EEPROM". For example, "Read
// failed\nTry again." becomes "read failed; Try again".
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

// Article and family name for the Mismatch reason: true gives "an XG", false gives "a 100/1000M".
QString familyArticle(bool isXg)
{
    return isXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M");
}

// Details shared by every store event for this unit: the unit name, the target's address and port,
// and the RAM settings as read, which may be empty.
EventDetails detailsFor(const DeviceLink &link, const QString &unit, const QByteArray &ram)
{
    EventDetails details;
    details.unit = unit;
    details.address = link.target().ipText;
    details.port = link.target().port;
    details.ramSettings = ram;
    return details;
}

} // namespace

// Each Outcome maps to exactly one exit code. ExitInternal after the switch is reached only by a
// value outside the enumerators.
int unitExitCodeFor(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Done:
        return ExitDone;
    case Outcome::Cancelled:
        return ExitAnsweredNo;
    case Outcome::InvalidInput:
        return ExitUsage;
    case Outcome::FileError:
        return ExitFile;
    case Outcome::Unreachable:
        return ExitUnreachable;
    case Outcome::Mismatch:
        return ExitMismatch;
    case Outcome::Refused:
        return ExitRefused;
    case Outcome::VerifyFailed:
        return ExitVerifyFailed;
    case Outcome::Interrupted:
        return ExitInterrupted;
    }
    return ExitInternal;
}

ClaimEnd claimEndFor(const OperationResult &r)
{
    // A skipped write read the record back from the EEPROM before deciding.
    if (r.outcome == Outcome::Done && !r.writeEnableLeftOn && (r.verified || r.skipped))
        return ClaimEnd::Installed;
    // If no EEPROM write request went out, the record cannot be in the unit and can go back to the
    // pool. Any other case is Uncertain, including a Done that left write enable on or was neither
    // verified nor skipped.
    if (!r.eepromWriteSent)
        return ClaimEnd::Failed;
    return ClaimEnd::Uncertain;
}

// The reason is chosen in order of precedence. An interruption names what stopped it and whether
// write enable is off. Otherwise the operation's own detail wins. Otherwise a text is picked per
// outcome, with the remaining outcomes falling back to plainText of r.error. For example,
// Unreachable with no detail and replyWaitMs 5000 gives "no reply after 5000 ms".
UnitVerdict unitVerdictFor(const OperationResult &r, int replyWaitMs, const QString &stoppedBy)
{
    UnitVerdict v;
    v.exitCode = unitExitCodeFor(r.outcome);
    if (r.outcome == Outcome::Interrupted) {
        v.error = stoppedBy.isEmpty() ? QStringLiteral("interrupted")
                                      : QStringLiteral("interrupted by %1").arg(stoppedBy);
        if (!r.writeEnableLeftOn)
            v.error += QStringLiteral("; write enable is off");
    } else if (!r.detail.isEmpty()) {
        v.error = r.detail;
    } else {
        switch (r.outcome) {
        case Outcome::Done:
            break;
        case Outcome::Unreachable:
            v.error = QStringLiteral("no reply after %1 ms").arg(replyWaitMs);
            break;
        case Outcome::Mismatch:
            // The record's family is always the opposite of the device's here. So deviceIsXg true
            // gives "the record is for a 100/1000M device, the device is an XG device".
            v.error = QStringLiteral("the record is for %1 device, the device is %2 device")
                          .arg(familyArticle(!r.deviceIsXg), familyArticle(r.deviceIsXg));
            break;
        case Outcome::Refused:
            v.error = r.enableRefused
                          ? QStringLiteral("the device did not acknowledge the write enable")
                          : QStringLiteral("the device did not acknowledge an EEPROM write");
            break;
        case Outcome::Cancelled:
            v.error = QStringLiteral("answered no; nothing was written");
            break;
        default:
            v.error = plainText(r.error);
            break;
        }
    }
    // Write enable left on turns any result into ExitRefused. For a Done result, the whole reason
    // becomes a "written, but" sentence, with "and verified" when r.verified. For a failure, the
    // advice is appended to the reason already chosen.
    if (r.writeEnableLeftOn) {
        const QString advice = QStringLiteral("write enable could not be switched off: "
                                              "power-cycle the unit or run the command again");
        v.error = v.exitCode == ExitDone
                      ? (r.verified ? QStringLiteral("everything was written and verified, but ")
                                    : QStringLiteral("everything was written, but ")) +
                            advice
                      : v.error + QStringLiteral("; ") + advice;
        v.exitCode = ExitRefused;
    }
    return v;
}

// A read that returns fewer than RamSettingsSize bytes gives an empty array, never a partial one.
// writeFromPool treats empty as a unit that did not answer.
QByteArray readRamSettings(DeviceLink &link)
{
    QByteArray ram(DeviceMap::RamSettingsSize, '\0');
    link.aim();
    if (link.read(DeviceMap::RamSettings, ram.data(), ram.size()) != ram.size())
        return QByteArray();
    return ram;
}

PoolWriteResult writeFromPool(RecordStore &store, DeviceLink &link, const PoolWriteRequest &request)
{
    PoolWriteResult result;
    result.claimId = request.claimId;
    result.claimed = request.claimId != 0;
    result.ramSettings = request.ramSettings;
    if (result.ramSettings.isEmpty())
        result.ramSettings = readRamSettings(link);
    EventDetails details = detailsFor(link, request.unit, result.ramSettings);

    // Sets the verdict and, only when a claim exists, finishes it as Failed so the record returns
    // to available. If that store call fails, recordState reports the record as still claimed.
    // Without a claim, nothing is sent to the store.
    const auto endWithoutWrite = [&](const UnitVerdict &verdict) {
        result.verdict = verdict;
        if (!result.claimed)
            return result;
        details.exitCode = verdict.exitCode;
        details.error = verdict.error;
        result.end = ClaimEnd::Failed;
        result.store = store.finishClaim(result.claimId, ClaimEnd::Failed, details);
        result.recorded = result.store.ok();
        result.recordState =
            recordStateName(result.recorded ? RecordState::Available : RecordState::Claimed);
        return result;
    };

    // For a claim given by the caller, the store's row is looked up by the hash of the given bytes
    // to get its product and state. If the lookup fails or finds nothing, only the bytes and hash
    // are known.
    if (result.claimed) {
        result.record.bytes = request.record;
        result.record.sha256 = recordSha256(request.record);
        const RecordLookup found = store.findRecord(result.record.sha256);
        if (found.ok() && found.found)
            result.record = found.record;
    }
    // This check comes before claimNext, so a unit that does not answer never takes a record from
    // the pool. An interrupted link is reported as Interrupted rather than Unreachable.
    if (result.ramSettings.isEmpty()) {
        OperationResult unanswered;
        unanswered.outcome = link.interrupted() ? Outcome::Interrupted : Outcome::Unreachable;
        return endWithoutWrite(unitVerdictFor(link.finished(unanswered), request.replyWaitMs));
    }

    // A refused claim, or none left, means no claim exists. So the verdict is ExitFile with the
    // store's text and nothing is finished.
    if (!result.claimed) {
        const ClaimResult claim = store.claimNext(request.family, request.product, details);
        if (!claim.ok()) {
            result.store = claim;
            result.verdict = {ExitFile, claim.error};
            return result;
        }
        result.claimed = true;
        result.claimId = claim.claimId;
        result.record = claim.record;
    }

    // Bytes that do not load as a record are never written, and the claim is finished as Failed.
    const RecordFile file = RecordFile::fromBytes(result.record.bytes, result.record.sha256);
    if (!file.loaded)
        return endWithoutWrite(
            {ExitFile,
             QStringLiteral("the store's record %1 is not 22 bytes").arg(result.record.sha256)});

    // Only init, verify and afterReading come from the request. The other checks are switched on
    // for every pool write.
    WriteOptions options;
    options.forceInit = request.init;
    options.readBefore = true;
    options.skipInstalled = true;
    options.verify = request.verify;
    options.recheckFamily = true;
    options.extensionMustCopy = true;
    options.afterReading = request.afterReading;
    // A fresh, zeroed working state per unit, so the XG image starts empty for each write.
    XgWorkingState xg;
    result.ran = true;
    result.operation = writeMpc(link, file, xg, options);
    result.verdict = unitVerdictFor(result.operation, request.replyWaitMs);
    result.end = claimEndFor(result.operation);

    // The finishing event carries the verdict and the EEPROM contents before and after the write.
    details.exitCode = result.verdict.exitCode;
    details.error = result.verdict.error;
    details.eepromBefore = result.operation.eepromBefore;
    details.eepromAfter = result.operation.eepromAfter;
    result.store = store.finishClaim(result.claimId, result.end, details);
    result.recorded = result.store.ok();
    if (!result.recorded) {
        // The unit's state is known to the operator only through this text.
        result.verdict.error +=
            (result.verdict.error.isEmpty() ? QString() : QStringLiteral("; ")) +
            QStringLiteral("the result could not be recorded, the record "
                           "stays claimed: ") +
            result.store.error;
        // A done write whose result could not be stored is not reported as done. The store still
        // shows the record claimed, so the exit code becomes ExitFile.
        if (result.verdict.exitCode == ExitDone)
            result.verdict.exitCode = ExitFile;
    }
    // The record's state as left in the store. It is Claimed when finishing failed; otherwise it
    // follows the end, with Failed giving Available.
    const RecordState state = !result.recorded                    ? RecordState::Claimed
                              : result.end == ClaimEnd::Installed ? RecordState::Installed
                              : result.end == ClaimEnd::Uncertain ? RecordState::Uncertain
                                                                  : RecordState::Available;
    result.recordState = recordStateName(state);
    result.record.state = state;
    return result;
}

} // namespace Production
