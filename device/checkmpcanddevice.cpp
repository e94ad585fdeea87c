/*
 * Builds the Check report text and a match verdict from the selected MPC file and the device's
 * answers, then shows them. checkMpcAndDevice first describes the file. It then probes the device
 * type without boxes and adds the device line. Unless the type read got no answer, it then reads
 * and adds the EEPROM state. on_Check_clicked only shows the collected report, whose icon depends
 * on both the verdict and the communication error.
 */
#include "dialog.h"

#include "device/checkreport.h"
#include "device/messagebox.h"
#include "mpc/mpcrecord.h"

#include <QCheckBox>
#include <QLineEdit>

using CheckReport::FileState;

bool Dialog::checkMpcAndDevice(QString &report, int &mpcInterface, bool &commError)
{
    commError = false;
    report = CheckReport::reportStart();
    // Stays 0 when no file is chosen or the file fails to load.
    mpcInterface = 0;

    const auto *mpcEdit =
        findChild<QLineEdit *>(QStringLiteral("lineEditMpc"), Qt::FindChildrenRecursively);
    const auto *initBox =
        findChild<QCheckBox *>(QStringLiteral("check_init_eeprom"), Qt::FindChildrenRecursively);
    // A missing box counts as unticked; a missing MPC field gives an empty path below.
    const bool forceInit = initBox && initBox->isChecked();
    const QString path = mpcEdit ? mpcEdit->text() : QString();

    MpcRecord record;
    FileState fileState = FileState::Missing;
    if (path.isEmpty()) {
        report += CheckReport::notSelectedText();
    } else if (record.load(path)) {
        const QString productName = QString::fromLatin1(record.productName());
        const int kind = record.interfaceKind();
        report += CheckReport::loadedFileText(productName, kind);
        // Every kind other than XG, unknown kinds included, counts as LoadedOther, so such a file
        // matches a 100/1000M device.
        fileState = kind == InterfaceXg ? FileState::LoadedXg : FileState::LoadedOther;
        mpcInterface = kind;
    } else {
        report += CheckReport::loadErrorText(record.errorText);
    }
    report += CheckReport::lineBreak();

    // false: no boxes, so the probe's failures reach the operator only through this report.
    const bool deviceIsXg = probeDeviceType(false, commError);

    const auto *ipEdit =
        findChild<QLineEdit *>(QStringLiteral("lineEditIP"), Qt::FindChildrenRecursively);
    const CheckReport::DeviceLine line = CheckReport::deviceLine(
        deviceIsXg, commError, fileState, ipEdit ? ipEdit->text() : QString());
    report += line.text;

    // No answer to the type read: the state read would only wait once more.
    if (commError)
        return false;

    // commError is passed again: after a successful type read, it now tells whether the state read
    // failed, and eepromStateLine then leaves the state out.
    const bool needsInit = client.eepromNeedsInit(&commError);
    report += CheckReport::eepromStateLine(needsInit, commError);
    if (forceInit)
        report += CheckReport::forceLine();
    // Only the device line decides the verdict; the EEPROM state and the forced init add text
    // only.
    return line.verdict;
}

void Dialog::on_Check_clicked()
{
    const BusyCursor busy;
    QString report;
    bool commError = false;
    int mpcInterface = 0;
    const bool verdict = checkMpcAndDevice(report, mpcInterface, commError);
    // The state read may set commError after a matched device line, so commError is tested besides
    // the verdict.
    showMessage(tr("OK"), report,
                verdict && !commError ? QMessageBox::Information : QMessageBox::Critical);
}
