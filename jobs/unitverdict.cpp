/*
 * Turns what a check, a read or a write found into a unit's end and the plain error text shown for
 * it, and builds the family and record words those texts use. operationVerdict maps the outcome
 * first, then lets the caller's detail or the raw error fill the text, adds advice, and lastly
 * turns any result that left write enable on into LeftWritable. lookVerdict and claimEndFor test
 * their cases in a fixed order, so the first match decides. readRamSettings reads the unit's RAM
 * settings through the link.
 */
#include "unitjob.h"

#include "devicelink.h"
#include "devicemap.h"

// How a finished operation ends a unit's job, in plain words.
namespace Production
{

namespace
{

// Makes an error fit after other words: line breaks become "; ", a final period goes, and the
// first letter is lowered unless the text starts with "EEPROM". For example, "Readback
// differs.\nAt 0x10" becomes "readback differs; At 0x10".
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

} // namespace

QString familyWithArticle(bool isXg)
{
    return isXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M");
}

QString mismatchText(bool recordIsXg, bool deviceIsXg)
{
    return QStringLiteral("the record is for %1 device, the device is %2 device")
        .arg(familyWithArticle(recordIsXg), familyWithArticle(deviceIsXg));
}

// Uses operationVerdict's mapping so that both give the same end for an outcome; only the end is
// kept, so the wait of 0 never reaches a text.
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

// Installed is tested first, so a write that was sent but verified with write enable off is
// Installed, not Uncertain.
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
        // The result carries only the device's family, so the record's is taken as the other one.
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
    // The two notes exclude each other: a refusal with failed extension chunks gets the --init
    // advice instead of the note that the EEPROM may have changed.
    if (!r.extensionChunksFailed.isEmpty() && v.end == UnitEnd::DeviceRefused)
        v.error += QStringLiteral("; write again with --init");
    else if (r.outcome != Outcome::Done && r.outcome != Outcome::VerifyFailed &&
             r.eepromWriteSent && !r.verified)
        // A write that went out unacknowledged may still have been stored.
        v.error += QStringLiteral("; the EEPROM may have been changed");
    // This is checked last and overrides any end. For example, a Done, verified result reads
    // "everything was written and verified, but write enable could not be switched off: …".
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

// The order sets precedence: a stop wins over everything, and an unusable record is named before
// the device's silence.
UnitVerdict lookVerdict(const LookFacts &f, int replyWaitMs)
{
    if (f.interrupted)
        return {UnitEnd::Interrupted, QString()};
    if (!f.recordUsable)
        return {UnitEnd::RecordUnusable, f.recordProblem};
    if (!f.reached)
        return {UnitEnd::Unreachable, silenceText(f.portUnreachable, replyWaitMs)};
    if (!f.eepromRead)
        return {UnitEnd::Unreachable, QStringLiteral("could not read the EEPROM: ") +
                                          silenceText(f.portUnreachable, replyWaitMs)};
    if (!f.familyMatches)
        return {UnitEnd::WrongFamily, mismatchText(f.recordIsXg, f.deviceIsXg)};
    return {UnitEnd::Checked, QString()};
}

QByteArray readRamSettings(DeviceLink &link)
{
    // The buffer is zero-filled at the settings size. A short read returns an empty array rather
    // than partial bytes, so callers only need to test for empty.
    QByteArray ram(DeviceMap::RamSettingsSize, '\0');
    link.aim();
    if (link.read(DeviceMap::RamSettings, ram.data(), ram.size()) != ram.size())
        return QByteArray();
    return ram;
}

} // namespace Production
