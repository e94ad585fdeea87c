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

// Copies the extension area after an initializing write: the chunks copied
// count as written, the others are listed as failed.
void copyExtensionInto(DeviceLink &link, XgWorkingState &xg, QString &information,
                       OperationResult &result)
{
    const auto outcomes = copyExtensionChunks(link, xg, information);
    for (int chunk = 0; chunk < outcomes.size(); ++chunk) {
        if (outcomes.at(chunk) != EepromImage::ChunkOutcome::Copied) {
            result.extensionChunksFailed.append(EepromImage::extensionEepromAddress(chunk));
            result.extensionChunkErrors.append(
                EepromImage::extensionChunkFailure(chunk, outcomes.at(chunk)));
            continue;
        }
        const int offset = XgImageSize + chunk * ExtensionChunkSize;
        result.written.append({EepromImage::extensionEepromAddress(chunk),
                               QByteArray(xg.eepromImage + offset, ExtensionChunkSize)});
        result.bytesWritten += ExtensionChunkSize;
    }
}

// Write enable on, the image (and when initializing the extension area),
// write enable off. The error text, empty when the image was written; then
// information says what was done and result holds what was written.
QString writeXgImage(DeviceLink &link, const RecordFile &file, XgWorkingState &xg, bool initialize,
                     OperationResult &result, QString &information)
{
    if (!link.enableEepromWrite())
        return QCoreApplication::translate("Dialog", "Could not set EEPROM Write Enable.");
    QString errorText;
    const int length = EepromImage::xgWriteLength(initialize);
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
        const Target &target = link.target();
        information = EepromImage::updatedText(target.ipText, target.port, file.path);
        if (initialize)
            copyExtensionInto(link, xg, information, result);
    }
    result.disableFailed = !link.setEepromWriteEnable(false);
    return errorText;
}

// The box that ends a write: the error, or what was done. A failed disable
// is told in it.
OperationResult reportXgWrite(DeviceLink &link, OperationResult &result, const QString &errorText,
                              const QString &information)
{
    if (!errorText.isEmpty()) {
        result.outcome = Outcome::Refused;
        result.error = EepromImage::withDisableFailure(errorText, result.disableFailed);
        link.op().tell(QCoreApplication::translate("Dialog", "MPC File or Device Error"),
                       result.error, MessageIcon::Critical);
    } else {
        const QString text = EepromImage::withDisableFailure(information, result.disableFailed);
        link.op().tell(QCoreApplication::translate("Dialog", "EEPROM Initialize Information."),
                       text,
                       result.disableFailed ? MessageIcon::Warning : MessageIcon::Information);
    }
    return link.finished(result);
}

// Ends the procedure before anything is written, with the box that says why.
OperationResult stopBeforeWrite(DeviceLink &link, OperationResult &result, Outcome outcome,
                                const QString &title, const QString &text, MessageIcon icon)
{
    link.op().tell(title, text, icon);
    result.outcome = outcome;
    result.error = text;
    return link.finished(result);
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
    const Target &target = link.target();
    link.setPhase(Phase::Read);

    if (!file.loaded)
        return stopBeforeWrite(link, result, Outcome::FileError,
                               QCoreApplication::translate("Dialog", "Operation Error"),
                               file.record.errorText, MessageIcon::Critical);
    MpcRecord record = file.record;

    if (!prepareEepromImage(link, xg, forceInit)) {
        // A bad port text has had its own box; anything else was a failed
        // device read and must not end in silence.
        if (!target.portOk) {
            result.outcome = Outcome::InvalidInput;
            return link.finished(result);
        }
        return stopBeforeWrite(link, result, Outcome::Unreachable,
                               QCoreApplication::translate("Dialog", "Module Access Error"),
                               EepromImage::communicationErrorText(target.ipText, target.port),
                               MessageIcon::Warning);
    }

    const QString pairError = EepromImage::xgPairError(record.interfaceKind(), xg.deviceIsXg);
    if (!pairError.isEmpty())
        return stopBeforeWrite(link, result, Outcome::Mismatch,
                               QCoreApplication::translate("Dialog", "MPC File or Device Error"),
                               pairError, MessageIcon::Critical);

    const bool initialize = forceInit || xg.needsInit;
    const QString confirmation =
        EepromImage::xgConfirmationText(target.ipText, target.port, file.path, initialize);
    if (!link.op().confirm(
            QCoreApplication::translate("Dialog", "Confirmation for Device Updating"), confirmation,
            MessageIcon::Information)) {
        result.outcome = Outcome::Cancelled;
        return link.finished(result);
    }

    placeXgRecord(xg, record.bytes());
    link.setPhase(Phase::Write);
    QString information;
    const QString errorText = writeXgImage(link, file, xg, initialize, result, information);
    return reportXgWrite(link, result, errorText, information);
}
