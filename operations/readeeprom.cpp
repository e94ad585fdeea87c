/*
 * Reads the 128-byte EEPROM range, compares acknowledged writes with a read-back, and restores the
 * range from a backup, all through a DeviceLink that carries the target, the operator and the
 * current phase. readEepromRange is the shared step: readEeprom calls it after the type probe and
 * the state byte, and verifyWritten calls it after a write. Each function sets the link's phase
 * before its transactions, and restoreEeprom ends every path through link.finished.
 */
#include "readeeprom.h"

#include "devicelink.h"
#include "devicemap.h"
#include "eepromimage.h"
#include "eepromrecord.h"
#include "identify.h"

#include <QCoreApplication>

using namespace DeviceMap;

namespace
{

constexpr int MaxReadSize = XgImageSize; // 80 bytes: the largest read the device is asked for

} // namespace

bool readEepromRange(DeviceLink &link, QByteArray &eeprom)
{
    // The range is read in pieces of at most MaxReadSize: with 128 bytes the loop reads 80 bytes
    // at offset 0, then min(80, 48) = 48 bytes at offset 80.
    QByteArray bytes(EepromSize, '\0');
    for (int offset = 0; offset < EepromSize; offset += MaxReadSize) {
        const int n = qMin(MaxReadSize, EepromSize - offset);
        // A short or failed piece stops the loop and clears eeprom; the caller's buffer is
        // replaced only once every piece has arrived.
        if (link.read(EepromBase + quint32(offset), bytes.data() + offset, n) != n) {
            eeprom.clear();
            return false;
        }
    }
    eeprom = bytes;
    return true;
}

EepromReading readEeprom(DeviceLink &link)
{
    EepromReading reading;
    link.setPhase(Phase::Read);
    // commError starts true, so reached becomes true only when the probe clears it; an unreached
    // device returns with every other field at its default.
    bool commError = true;
    reading.deviceIsXg = probeDeviceType(link, false, commError);
    reading.reached = !commError;
    if (!reading.reached)
        return reading;
    bool stateError = true;
    reading.needsInit = link.eepromNeedsInit(&stateError);
    reading.stateKnown = !stateError;
    // The boolean result is ignored here: a failed range read leaves reading.eeprom empty, which
    // is how callers tell it.
    readEepromRange(link, reading.eeprom);
    return reading;
}

void verifyWritten(DeviceLink &link, OperationResult &result)
{
    link.setPhase(Phase::Verify);
    if (!readEepromRange(link, result.eepromAfter)) {
        // Everything was acknowledged, but whether it was stored cannot be
        // told: that is no success, and no "not reachable" either.
        result.outcome = Outcome::VerifyFailed;
        result.error = QCoreApplication::translate(
            "Dialog", "Could not read back the EEPROM: the written state is unknown.");
        return;
    }
    for (const WrittenRange &range : result.written) {
        // Each written range is found inside the read-back by its distance from EepromBase, and
        // only the first differing byte is reported; a range at 0xFFFFFC10 that differs at its
        // third byte is named 0xFFFFFC12.
        const int offset = int(range.address - EepromBase);
        for (int i = 0; i < range.bytes.size(); ++i) {
            if (result.eepromAfter.at(offset + i) == range.bytes.at(i))
                continue;
            result.outcome = Outcome::VerifyFailed;
            result.error =
                QCoreApplication::translate("Dialog",
                                            "Verification failed at %1: wrote %2, read %3.")
                    .arg(QStringLiteral("0x") +
                         QStringLiteral("%1")
                             .arg(range.address + quint32(i), 8, 16, QLatin1Char('0'))
                             .toUpper())
                    .arg(quint8(range.bytes.at(i)), 2, 16, QLatin1Char('0'))
                    .arg(quint8(result.eepromAfter.at(offset + i)), 2, 16, QLatin1Char('0'));
            return;
        }
    }
    result.verified = true;
}

OperationResult restoreEeprom(DeviceLink &link, const QByteArray &backup, const QString &source)
{
    OperationResult result;
    Operator &op = link.op();
    const Target &target = link.target();
    // A backup of any other length is refused before the operator is asked or anything is sent.
    if (backup.size() != EepromSize) {
        result.outcome = Outcome::FileError;
        result.error = QCoreApplication::translate("Dialog", "The backup %1 is not %2 bytes.")
                           .arg(source)
                           .arg(EepromSize);
        op.tell(QCoreApplication::translate("Dialog", "MPC File Error"), result.error,
                MessageIcon::Warning);
        return link.finished(result);
    }
    if (!op.confirm(
            QCoreApplication::translate("Dialog", "Confirmation for Device Updating"),
            QCoreApplication::translate("Dialog", "Restore the EEPROM of the Device(%1:%2) from %3")
                .arg(target.ipText)
                .arg(target.port)
                .arg(source),
            MessageIcon::Question)) {
        result.outcome = Outcome::Cancelled;
        return link.finished(result);
    }
    link.aim();
    link.setPhase(Phase::Write);
    // When the enable is refused, no disable is sent and nothing is written.
    if (!link.enableEepromWrite()) {
        result.outcome = Outcome::Refused;
        result.error = QCoreApplication::translate("Dialog", "Could not set EEPROM Write Enable.");
    } else {
        for (int offset = 0; offset < EepromSize; offset += ClearChunkSize) {
            const quint32 address = EepromBase + quint32(offset);
            if (link.write(address, backup.constData() + offset, ClearChunkSize) !=
                ClearChunkSize) {
                result.outcome = Outcome::Refused;
                result.error = QCoreApplication::translate("Dialog", "Could not write to Device.");
                break;
            }
            // Only acknowledged pieces are listed and counted, so a restore that fails at its
            // third piece records two ranges for a later comparison.
            result.written.append({address, backup.mid(offset, ClearChunkSize)});
            result.bytesWritten += ClearChunkSize;
        }
        // The disable is sent whether the loop finished or broke off; a Done restore gets an empty
        // error even when the disable failed, which is kept in disableFailed.
        result.disableFailed = !link.setEepromWriteEnable(false);
        result.error = result.outcome == Outcome::Done
                           ? QString()
                           : EepromImage::withDisableFailure(result.error, result.disableFailed);
    }
    if (result.outcome != Outcome::Done)
        op.tell(QCoreApplication::translate("Dialog", "MPC File or Device Error"), result.error,
                MessageIcon::Critical);
    return link.finished(result);
}
