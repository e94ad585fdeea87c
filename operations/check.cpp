/*
 * Builds the Check report and its verdict from the selected record file and the device's answers.
 * Both public entry points end in one worker that writes the file part first and then the device
 * line, which needs the file state to pick its wording. The EEPROM state read and the force line
 * come after that. The worker either reads the device type and state through the link or takes
 * answers the caller already has. Only the link's phase is set in that case.
 */
#include "check.h"

#include "checkreport.h"
#include "devicelink.h"
#include "identify.h"
#include "results.h"

using CheckReport::FileState;

namespace
{

// The device's part of the Check: the type tag read, then the state read
// (or both as the caller has read them).
struct DeviceAnswers {
    // When true, the other two fields are used as they stand and the link sends nothing for the
    // type or state.
    bool known = false;
    bool deviceIsXg = false;
    bool needsInit = false;
};

CheckResult check(DeviceLink &link, const RecordFile &file, bool forceInit,
                  const DeviceAnswers &answers)
{
    CheckResult check;
    link.setPhase(Phase::Check);
    check.report = CheckReport::reportStart();

    MpcRecord record = file.record;
    // Stays Missing for an empty path and for a failed load, so both get the device line's "no
    // file" wording.
    FileState fileState = FileState::Missing;
    if (file.path.isEmpty()) {
        check.report += CheckReport::notSelectedText();
    } else if (file.loaded) {
        const QString productName = QString::fromLatin1(record.productName());
        const int kind = record.interfaceKind();
        check.report += CheckReport::loadedFileText(productName, kind);
        // Any kind other than XG, including 0 for an unknown product, counts as the other family.
        fileState = kind == InterfaceXg ? FileState::LoadedXg : FileState::LoadedOther;
        check.fileKind = kind;
    } else {
        check.report += CheckReport::loadErrorText(record.errorText);
    }
    check.report += CheckReport::lineBreak();

    // showMessages is false, so a failed or foreign tag read opens no message box here; it only
    // shows in the report.
    check.deviceIsXg =
        answers.known ? answers.deviceIsXg : probeDeviceType(link, false, check.commError);
    check.deviceReached = !check.commError;
    const CheckReport::DeviceLine line =
        CheckReport::deviceLine(check.deviceIsXg, check.commError, fileState, link.target().ipText);
    check.report += line.text;

    // No answer to the type read: the state read would only wait once more.
    if (check.commError)
        return check;

    // A failed state read sets commError again, but the verdict below is still taken from the
    // device line.
    check.needsInit = answers.known ? answers.needsInit : link.eepromNeedsInit(&check.commError);
    check.report += CheckReport::eepromStateLine(check.needsInit, check.commError);
    if (forceInit)
        check.report += CheckReport::forceLine();
    // On the early return above, verdict keeps its default false.
    check.verdict = line.verdict;
    return check;
}

} // namespace

CheckResult checkMpcAndDevice(DeviceLink &link, const RecordFile &file, bool forceInit)
{
    return check(link, file, forceInit, DeviceAnswers());
}

CheckResult checkReadDevice(DeviceLink &link, const RecordFile &file, bool forceInit,
                            bool deviceIsXg, bool needsInit)
{
    return check(link, file, forceInit, DeviceAnswers{true, deviceIsXg, needsInit});
}
