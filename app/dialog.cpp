#include "dialog.h"
#include "ui_dialog.h"

#include "aboutdialog.h"
#include "check.h"
#include "clear.h"
#include "devicelink.h"
#include "identify.h"
#include "messageboxoperator.h"
#include "writegigabit.h"
#include "writempc.h"

#include <QEvent>
#include <QIcon>

Dialog::Dialog(QWidget *parent) : QDialog(parent), ui(new Ui::Dialog)
{
    ui->setupUi(this);
    // Dialogs carry a context-help button by default; this window has no help to show.
    setWindowFlags(windowFlags() ^ Qt::WindowContextHelpButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/images/VorlaMpcWriteXG.iconset/icon_16x16.png")));
}

Dialog::~Dialog()
{
    delete ui;
}

void Dialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void Dialog::on_about_clicked()
{
    AboutDialog about;
    about.exec();
}

Dialog::FormValues Dialog::formValues() const
{
    return {ui->lineEditMpc->text(), ui->lineEditIP->text(), ui->lineEditUDP->text(),
            ui->check_init_eeprom->isChecked()};
}

Target Dialog::formTarget() const
{
    return Target::fromTexts(ui->lineEditIP->text(), ui->lineEditUDP->text());
}

// --- The buttons ---

void Dialog::on_Check_clicked()
{
    const BusyCursor busy;
    QString report;
    bool commError = false;
    int mpcInterface = 0;
    const bool verdict = checkMpcAndDevice(report, mpcInterface, commError);
    showMessage(tr("OK"), report,
                verdict && !commError ? QMessageBox::Information : QMessageBox::Critical);
}

void Dialog::on_Write_MPCX_clicked()
{
    const BusyCursor busy;
    const FormValues form = formValues();
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    WriteOptions options;
    options.forceInit = form.forceInit;
    writeMpc(link, RecordFile::load(form.path), xg, options);
}

void Dialog::on_ClearMPC_clicked()
{
    // The button stays disabled for the whole run, boxes included, so that a
    // second click cannot start another erase.
    ui->ClearMPC->setEnabled(false);
    {
        const BusyCursor busy;
        MessageBoxOperator boxes;
        DeviceLink link(client, formTarget(), boxes);
        clearMpc(link);
    }
    ui->ClearMPC->setEnabled(true);
}

// --- The operations' steps on the form's values ---

bool Dialog::probeDeviceType(bool showMessages, bool &commError)
{
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    return ::probeDeviceType(link, showMessages, commError);
}

bool Dialog::checkMpcAndDevice(QString &report, int &mpcInterface, bool &commError)
{
    const FormValues form = formValues();
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    const CheckResult check =
        ::checkMpcAndDevice(link, RecordFile::load(form.path), form.forceInit);
    report = check.report;
    mpcInterface = check.fileKind;
    commError = check.commError;
    return check.verdict;
}

void Dialog::updateXgDevice()
{
    const FormValues form = formValues();
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    ::updateXgDevice(link, RecordFile::load(form.path), xg, form.forceInit);
}

void Dialog::updateGigabitDevice()
{
    const FormValues form = formValues();
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    ::updateGigabitDevice(link, RecordFile::load(form.path));
}

bool Dialog::readDeviceSettings(bool showMessages)
{
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    return ::readDeviceSettings(link, xg, showMessages);
}

bool Dialog::prepareEepromImage(bool forceInit)
{
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    return ::prepareEepromImage(link, xg, forceInit);
}

void Dialog::placeXgRecord(const char *record)
{
    ::placeXgRecord(xg, record);
}

void Dialog::copyExtensionArea(QString &information)
{
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    ::copyExtensionArea(link, xg, information);
}

bool Dialog::prepareGigabitImage(char *gigabitImage, QString &confirmation)
{
    MessageBoxOperator boxes;
    DeviceLink link(client, formTarget(), boxes);
    return ::prepareGigabitImage(link, gigabitImage, confirmation);
}

void Dialog::placeGigabitRecord(char *gigabitImage, const char *record)
{
    ::placeGigabitRecord(gigabitImage, record);
}
