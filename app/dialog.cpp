/*
 * Runs the main window. The constructor builds the form. Each button slot or public step reads the
 * line edits and the checkbox at the moment it runs, builds a fresh DeviceLink from the window's
 * client, the typed target and the window's message boxes, and passes it, with the record file
 * loaded from the typed path, to the namespace-scope function of the same name. Between operations
 * the window keeps only the client, the XG working state and the message-box operator. Every XG
 * step is handed the same xg member.
 */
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
    // The base class handles the event first; on a language change the form's texts are set again
    // from the current translation.
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void Dialog::on_about_clicked()
{
    // A parentless dialog on the stack: exec blocks in its own event loop until the box is closed,
    // and the dialog is destroyed when the slot returns.
    AboutDialog about;
    about.exec();
}

Dialog::FormValues Dialog::formValues() const
{
    // Read fresh on every call, so an edit made between two operations takes effect on the next
    // one.
    return {ui->lineEditMpc->text(), ui->check_init_eeprom->isChecked()};
}

DeviceLink Dialog::formLink()
{
    // A new link for each call: the IP and port texts are turned into a Target here, at the moment
    // of the operation, not when they were typed.
    return DeviceLink(client, Target::fromTexts(ui->lineEditIP->text(), ui->lineEditUDP->text()),
                      boxes);
}

// --- The buttons ---

void Dialog::on_Check_clicked()
{
    const BusyCursor busy;
    QString report;
    bool commError = false;
    int mpcInterface = 0;
    // Only the verdict and the communication flag decide the icon. For example, a true verdict
    // with a communication error still gets the Critical icon, and every case uses the same title.
    const bool verdict = checkMpcAndDevice(report, mpcInterface, commError);
    showMessage(tr("OK"), report,
                verdict && !commError ? QMessageBox::Information : QMessageBox::Critical);
}

void Dialog::on_Write_MPCX_clicked()
{
    const BusyCursor busy;
    const FormValues form = formValues();
    DeviceLink link = formLink();
    WriteOptions options;
    options.forceInit = form.forceInit;
    // The XG working state lives on the window and is what the write procedure works on; only the
    // initialization option comes from the form.
    writeMpc(link, RecordFile::load(form.path), xg, options);
}

void Dialog::on_ClearMPC_clicked()
{
    // The button stays disabled for the whole run, boxes included, so that a
    // second click cannot start another erase.
    ui->ClearMPC->setEnabled(false);
    {
        // The inner block ends the wait cursor and the link before the button is enabled again.
        const BusyCursor busy;
        DeviceLink link = formLink();
        clearMpc(link);
    }
    ui->ClearMPC->setEnabled(true);
}

// --- The operations' steps on the form's values ---

bool Dialog::probeDeviceType(bool showMessages, bool &commError)
{
    DeviceLink link = formLink();
    // The leading :: picks the namespace-scope function. Without it the name would resolve to this
    // member and call itself.
    return ::probeDeviceType(link, showMessages, commError);
}

bool Dialog::checkMpcAndDevice(QString &report, int &mpcInterface, bool &commError)
{
    const FormValues form = formValues();
    DeviceLink link = formLink();
    const CheckResult check =
        ::checkMpcAndDevice(link, RecordFile::load(form.path), form.forceInit);
    // The result's fields are copied out to the caller's references; fileKind is what becomes
    // mpcInterface.
    report = check.report;
    mpcInterface = check.fileKind;
    commError = check.commError;
    return check.verdict;
}

void Dialog::updateXgDevice()
{
    const FormValues form = formValues();
    DeviceLink link = formLink();
    ::updateXgDevice(link, RecordFile::load(form.path), xg, form.forceInit);
}

void Dialog::updateGigabitDevice()
{
    const FormValues form = formValues();
    DeviceLink link = formLink();
    ::updateGigabitDevice(link, RecordFile::load(form.path));
}

bool Dialog::readDeviceSettings(bool showMessages)
{
    DeviceLink link = formLink();
    return ::readDeviceSettings(link, xg, showMessages);
}

bool Dialog::prepareEepromImage(bool forceInit)
{
    DeviceLink link = formLink();
    return ::prepareEepromImage(link, xg, forceInit);
}

void Dialog::placeXgRecord(const char *record)
{
    ::placeXgRecord(xg, record);
}

void Dialog::copyExtensionArea(QString &information)
{
    DeviceLink link = formLink();
    ::copyExtensionArea(link, xg, information);
}

bool Dialog::prepareGigabitImage(char *gigabitImage, QString &confirmation)
{
    DeviceLink link = formLink();
    return ::prepareGigabitImage(link, gigabitImage, confirmation);
}

void Dialog::placeGigabitRecord(char *gigabitImage, const char *record)
{
    ::placeGigabitRecord(gigabitImage, record);
}
