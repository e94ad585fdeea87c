#include "writexg.h"

#include "devicelink.h"
#include "eepromimage.h"

#include <QCoreApplication>

#include <cstring>

using namespace DeviceMap;

bool readDeviceSettings(DeviceLink &link, XgWorkingState &xg, bool showMessages)
{
    const Target &target = link.target();
    if (!target.portOk) {
        if (showMessages)
            link.op().tell(QCoreApplication::translate("Dialog", "Parameter Error"),
                           QCoreApplication::translate("Dialog", "Port %1 must be interger.")
                               .arg(target.portText),
                           MessageIcon::Warning);
        return false;
    }
    link.aim();

    std::memset(xg.eepromImage, 0, sizeof xg.eepromImage);
    if (link.read(RamSettings, xg.eepromImage, RamSettingsSize) != RamSettingsSize)
        return false;

    bool stateError = true;
    xg.needsInit = link.eepromNeedsInit(&stateError);
    xg.deviceIsXg = EepromImage::settingsCarryXgTag(xg.eepromImage);
    return !stateError;
}

bool prepareEepromImage(DeviceLink &link, XgWorkingState &xg, bool forceInit)
{
    if (!readDeviceSettings(link, xg, true))
        return false;
    // Initializing: the RAM image just read is the starting point.
    if (forceInit || xg.needsInit)
        return true;

    std::memset(xg.eepromImage, 0, sizeof xg.eepromImage);
    return link.read(EepromBase, xg.eepromImage, XgImageSize) == XgImageSize;
}

void placeXgRecord(XgWorkingState &xg, const char *record)
{
    EepromImage::placeXgRecord(xg.eepromImage, record);
}

namespace
{

// Copies the three chunks and returns what happened to each.
QList<EepromImage::ChunkOutcome> copyExtensionChunks(DeviceLink &link, XgWorkingState &xg,
                                                     QString &information)
{
    using EepromImage::ChunkOutcome;
    QList<ChunkOutcome> outcomes;
    for (int chunk = 0; chunk < ExtensionChunks; ++chunk) {
        char *buffer = xg.eepromImage + (EepromExtension - EepromBase) + chunk * ExtensionChunkSize;
        std::memset(buffer, 0, ExtensionChunkSize);
        ChunkOutcome outcome = ChunkOutcome::ReadFailed;
        if (link.read(EepromImage::extensionRamAddress(chunk), buffer, ExtensionChunkSize) ==
            ExtensionChunkSize) {
            const int written =
                link.write(EepromImage::extensionEepromAddress(chunk), buffer, ExtensionChunkSize);
            outcome =
                written == ExtensionChunkSize ? ChunkOutcome::Copied : ChunkOutcome::WriteFailed;
        }
        // A failed chunk is reported and the next one is still tried.
        information += EepromImage::extensionChunkLine(chunk, outcome);
        outcomes << outcome;
    }
    return outcomes;
}

} // namespace

void copyExtensionArea(DeviceLink &link, XgWorkingState &xg, QString &information)
{
    copyExtensionChunks(link, xg, information);
}

OperationResult updateXgDevice(DeviceLink &link, const RecordFile &file, XgWorkingState &xg,
                               bool forceInit)
{
    OperationResult result;
    Operator &op = link.op();
    const Target &target = link.target();
    link.setPhase(Phase::Read);

    if (!file.loaded) {
        op.tell(QCoreApplication::translate("Dialog", "Operation Error"), file.record.errorText,
                MessageIcon::Critical);
        result.outcome = Outcome::FileError;
        result.error = file.record.errorText;
        return link.finished(result);
    }
    MpcRecord record = file.record;

    if (!prepareEepromImage(link, xg, forceInit)) {
        // A bad port text has had its own box; anything else was a failed
        // device read and must not end in silence.
        result.outcome = target.portOk ? Outcome::Unreachable : Outcome::InvalidInput;
        if (target.portOk) {
            result.error = EepromImage::communicationErrorText(target.ipText, target.port);
            op.tell(QCoreApplication::translate("Dialog", "Module Access Error"), result.error,
                    MessageIcon::Warning);
        }
        return link.finished(result);
    }

    const QString pairError = EepromImage::xgPairError(record.interfaceKind(), xg.deviceIsXg);
    if (!pairError.isEmpty()) {
        op.tell(QCoreApplication::translate("Dialog", "MPC File or Device Error"), pairError,
                MessageIcon::Critical);
        result.outcome = Outcome::Mismatch;
        result.error = pairError;
        return link.finished(result);
    }

    const bool initialize = forceInit || xg.needsInit;
    const QString confirmation =
        EepromImage::xgConfirmationText(target.ipText, target.port, file.path, initialize);
    if (!op.confirm(QCoreApplication::translate("Dialog", "Confirmation for Device Updating"),
                    confirmation, MessageIcon::Information)) {
        result.outcome = Outcome::Cancelled;
        return link.finished(result);
    }

    placeXgRecord(xg, record.bytes());
    const int length = EepromImage::xgWriteLength(initialize);
    link.setPhase(Phase::Write);

    QString errorText;
    QString information;
    if (!link.enableEepromWrite()) {
        errorText = QCoreApplication::translate("Dialog", "Could not set EEPROM Write Enable.");
    } else {
        if (link.write(EepromBase, xg.eepromImage, length) != length) {
            errorText = QCoreApplication::translate("Dialog", "Could not write to Device.");
            // The device may have performed a lost initializing write: its
            // state then reads initialized and a plain retry would leave the
            // settings and the extension area as they are.
            if (initialize)
                errorText += QStringLiteral("\r\n") +
                             QCoreApplication::translate(
                                 "Dialog", "The EEPROM may be partly initialized. Write again "
                                           "with \"Initialize EEPROM\" ticked.");
        } else {
            result.written.append({EepromBase, QByteArray(xg.eepromImage, length)});
            result.bytesWritten = length;
            result.initialized = initialize;
            information = EepromImage::updatedText(target.ipText, target.port, file.path);
            if (initialize) {
                const auto outcomes = copyExtensionChunks(link, xg, information);
                for (int chunk = 0; chunk < outcomes.size(); ++chunk) {
                    if (outcomes.at(chunk) != EepromImage::ChunkOutcome::Copied) {
                        result.extensionChunksFailed.append(
                            EepromImage::extensionEepromAddress(chunk));
                        result.extensionChunkErrors.append(
                            EepromImage::extensionChunkFailure(chunk, outcomes.at(chunk)));
                        continue;
                    }
                    const int offset = XgImageSize + chunk * ExtensionChunkSize;
                    result.written.append(
                        {EepromImage::extensionEepromAddress(chunk),
                         QByteArray(xg.eepromImage + offset, ExtensionChunkSize)});
                    result.bytesWritten += ExtensionChunkSize;
                }
            }
        }
        result.disableFailed = !link.setEepromWriteEnable(false);
    }

    // A failed disable is told in the box that reports the result.
    if (!errorText.isEmpty()) {
        result.outcome = Outcome::Refused;
        result.error = EepromImage::withDisableFailure(errorText, result.disableFailed);
        op.tell(QCoreApplication::translate("Dialog", "MPC File or Device Error"), result.error,
                MessageIcon::Critical);
    } else {
        const QString text = EepromImage::withDisableFailure(information, result.disableFailed);
        op.tell(QCoreApplication::translate("Dialog", "EEPROM Initialize Information."), text,
                result.disableFailed ? MessageIcon::Warning : MessageIcon::Information);
    }
    return link.finished(result);
}
