/*
 * Clears the MPC license area on the device through the link. The operator must confirm first, and
 * the port text must have parsed. Only then does the client get aimed and write enable get
 * switched on. The area is written chunk by chunk with the blank byte from one prepared buffer,
 * stopping at the first short write. Write enable is switched off before any message. Every exit
 * goes through link.finished(), so an operator stop or a refused family check can replace the
 * outcome set here.
 */
#include "clear.h"

#include "devicelink.h"
#include "devicemap.h"
#include "eepromimage.h"

#include <QCoreApplication>
#include <QtDebug>

using namespace DeviceMap;

OperationResult clearMpc(DeviceLink &link)
{
    OperationResult result;
    Operator &op = link.op();
    const Target &target = link.target();
    // Every failure shows a warning, records the outcome and text, and returns through
    // link.finished(). That call can still turn the outcome into Interrupted or the guard's
    // outcome.
    const auto fail = [&](Outcome outcome, const QString &title, const QString &text) {
        op.tell(title, text, MessageIcon::Warning);
        result.outcome = outcome;
        result.error = text;
        return link.finished(result);
    };

    // A cancel returns before any transaction, so the result reports zero transactions.
    if (!op.confirm(QCoreApplication::translate("Dialog", "Confirm License Cancellation"),
                    QCoreApplication::translate("Dialog", "Are you sure you want to delete the "
                                                          "MPC license information from this "
                                                          "device?"),
                    MessageIcon::Question)) {
        qDebug("Cancel");
        result.outcome = Outcome::Cancelled;
        return link.finished(result);
    }

    // The port is checked before aim(), so a bad port text sends nothing and leaves the client as
    // it was.
    if (!target.portOk)
        return fail(
            Outcome::InvalidInput, QCoreApplication::translate("Dialog", "Module Setting Error"),
            QCoreApplication::translate("Dialog", "Invalid UDP Port Number.") + target.portText);

    link.aim();
    link.setPhase(Phase::Write);
    const QString port = QString::number(target.port);
    // When the enable is refused, the link has already decided whether a disable was needed. A
    // family or reachability guard outcome then wins over Refused in finished().
    if (!link.enableEepromWrite())
        return fail(Outcome::Refused, QCoreApplication::translate("Dialog", "EEPROM Access Error"),
                    QCoreApplication::translate(
                        "Dialog", "Could not Set Write Enable EEPROM(%1:%2). Operation Failed.")
                        .arg(target.ipText, port));

    const QByteArray fill(ClearChunks * ClearChunkSize, char(BlankByte));
    // Holds ClearChunkSize as a "nothing failed" value. A short or refused write stores its return
    // instead, for example -1 after a stop.
    int failedResult = ClearChunkSize;
    for (int chunk = 0; chunk < ClearChunks; ++chunk) {
        const int offset = chunk * ClearChunkSize;
        const quint32 address = ClearStart + quint32(offset);
        const int written = link.write(address, fill.constData() + offset, ClearChunkSize);
        qDebug("write %08X %d bytes return %d", address, ClearChunkSize, written);
        if (written != ClearChunkSize) {
            failedResult = written;
            break;
        }
        // Only acknowledged chunks are recorded as written, so bytesWritten counts whole
        // successful chunks.
        result.written.append({address, fill.mid(offset, ClearChunkSize)});
        result.bytesWritten += ClearChunkSize;
    }

    // Write enable goes off before the operator sees the result.
    result.disableFailed = !link.setEepromWriteEnable(false);

    if (failedResult != ClearChunkSize)
        return fail(
            Outcome::Refused, QCoreApplication::translate("Dialog", "Write Error"),
            EepromImage::withDisableFailure(
                QCoreApplication::translate("Dialog", "Can't Write Vorla Module(%1:%2) (%3)")
                    .arg(target.ipText, port, QString::number(failedResult)),
                result.disableFailed));
    op.tell(QCoreApplication::translate("Dialog", "MPC Updated Successfully!"),
            EepromImage::withDisableFailure(
                QCoreApplication::translate("Dialog",
                                            "Succeeded in Cleared MPC from the Vorla module(%1:%2)")
                    .arg(target.ipText, port),
                result.disableFailed),
            result.disableFailed ? MessageIcon::Warning : MessageIcon::Information);
    return link.finished(result);
}
