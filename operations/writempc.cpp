/*
 * Runs Write MPC(X): the Check stage, an optional read of the 128-byte range with caller hooks,
 * then the family's own procedure, then optional checks on its result. Check findings are copied
 * into the result both before and after the family procedure, because that procedure returns a
 * fresh OperationResult that replaces the one built here.
 */
#include "writempc.h"

#include "check.h"
#include "devicelink.h"
#include "devicemap.h"
#include "eepromimage.h"
#include "readeeprom.h"
#include "writegigabit.h"
#include "writexg.h"

#include <QCoreApplication>

namespace
{

// What the Check stage found, for a caller that reports on the device.
void takeCheck(OperationResult &result, const CheckResult &check)
{
    result.deviceReached = check.deviceReached;
    result.deviceIsXg = check.deviceIsXg;
    // The state counts as known only when the device was reached and the Check saw no
    // communication error.
    result.stateKnown = check.deviceReached && !check.commError;
    result.needsInit = check.needsInit;
}

} // namespace

OperationResult writeMpc(DeviceLink &link, const RecordFile &file, XgWorkingState &xg,
                         const WriteOptions &options)
{
    OperationResult result;
    // A reading handed in by the caller replaces the Check's device questions only when readBefore
    // and deviceRead are set and it holds exactly EepromSize bytes; otherwise the device is asked.
    const bool known =
        options.readBefore && options.deviceRead && options.eeprom.size() == DeviceMap::EepromSize;
    const CheckResult check =
        known ? checkReadDevice(link, file, options.forceInit, options.deviceIsXg,
                                stateNeedsInit(options.eeprom))
              : checkMpcAndDevice(link, file, options.forceInit);
    takeCheck(result, check);
    if (!check.verdict) {
        link.op().tell(QCoreApplication::translate("Dialog", "OK"), check.report,
                       MessageIcon::Critical);
        // A communication error takes precedence; otherwise a loaded file means file and device
        // disagree, and an unloaded file is a file error.
        result.outcome = check.commError ? Outcome::Unreachable
                         : file.loaded   ? Outcome::Mismatch
                                         : Outcome::FileError;
        result.error = check.report;
        return link.finished(result);
    }

    const int kind = check.fileKind;
    if (kind != InterfaceXg && kind != InterfaceGigabit) {
        // A file of unknown product matches a 100/1000M device in the Check;
        // the operator must learn that nothing was written.
        result.outcome = Outcome::FileError;
        result.error = QCoreApplication::translate(
            "Dialog", "The product of the MPC file is unknown. Nothing was written to the device.");
        link.op().tell(QCoreApplication::translate("Dialog", "MPC File Error"), result.error,
                       MessageIcon::Warning);
        return link.finished(result);
    }

    QByteArray before;
    if (options.readBefore) {
        link.setPhase(Phase::Read);
        if (known) {
            // The caller's bytes are reused, so no second range read is sent.
            before = options.eeprom;
        } else if (!readEepromRange(link, before)) {
            result.outcome = Outcome::Unreachable;
            result.error =
                EepromImage::communicationErrorText(link.target().ipText, link.target().port);
            link.op().tell(QCoreApplication::translate("Dialog", "Module Access Error"),
                           result.error, MessageIcon::Warning);
            return link.finished(result);
        }
        result.eepromBefore = before;
        QString error;
        const Outcome verdict =
            options.afterReading ? options.afterReading(before, &error) : Outcome::Done;
        if (verdict != Outcome::Done) {
            result.outcome = verdict;
            result.error = error;
            result.detail = error;
            return link.finished(result);
        }
        const QByteArray record(file.record.bytes(), MpcRecord::Size);
        // forceInit always writes, even when the record is already in place.
        if (options.skipInstalled && !options.forceInit &&
            recordInstalled(check.deviceIsXg, before, record)) {
            result.skipped = true;
            return link.finished(result);
        }
    }

    if (options.recheckFamily)
        link.requireFamilyBeforeEnable(kind == InterfaceXg);
    result = kind == InterfaceXg ? updateXgDevice(link, file, xg, options.forceInit)
                                 : updateGigabitDevice(link, file);
    takeCheck(result, check);
    // eepromBefore is restored because the family procedure's fresh result does not set it.
    result.eepromBefore = before;
    // Failed extension chunks only turn a Done into Refused; their messages are joined with "; ".
    if (result.outcome == Outcome::Done && options.extensionMustCopy &&
        !result.extensionChunksFailed.isEmpty()) {
        result.outcome = Outcome::Refused;
        result.error = result.extensionChunkErrors.join(QStringLiteral("; "));
        result.detail = result.error;
    }
    // Verification is skipped after any failure and after a stop request, so no read-back follows
    // an interrupted write.
    if (result.outcome == Outcome::Done && options.verify && !link.interrupted())
        verifyWritten(link, result);
    return link.finished(result);
}
