#ifndef DIALOG_H
#define DIALOG_H

#include "devicelink.h"
#include "messageboxoperator.h"
#include "qvoamo.h"
#include "writexg.h"

#include <QDialog>
#include <QStringList>

struct RecordFile;

namespace Ui
{
class Dialog;
}

// The main window. Its device members read the form once and hand the
// typed target, the loaded record and the options to the widget-free
// operations, which talk to the device and ask and tell through message boxes.
class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

    // Device identification
    bool probeDeviceType(bool showMessages, bool &commError);
    // Check report
    bool checkMpcAndDevice(QString &report, int &mpcInterface, bool &commError);
    // Write procedures, each on the file named in the form
    void updateXgDevice();
    void updateGigabitDevice();
    // EEPROM images; prepareGigabitImage returns true when the EEPROM counted
    // as blank and its settings were filled.
    bool readDeviceSettings(bool showMessages);
    bool prepareEepromImage(bool forceInit);
    void placeXgRecord(const char *record);
    void copyExtensionArea(QString &information);
    bool prepareGigabitImage(char *gigabitImage, QString &confirmation);
    void placeGigabitRecord(char *gigabitImage, const char *record);

    // For tests and diagnostics.
    const QVoAmo &kamoClient() const { return client; }
    const QStringList &selectedFileNames() const { return fileNames; }
    const char *currentEepromImage() const { return xg.eepromImage; }
    bool eepromNeedsInitialization() const { return xg.needsInit; }
    bool settingsAreXg() const { return xg.deviceIsXg; }

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_Write_MPCX_clicked();
    void on_selectMpc_clicked();
    void on_ClearMPC_clicked();
    void on_about_clicked();
    void on_Check_clicked();

private:
    // The record and the option as typed, read once per operation.
    struct FormValues {
        QString path;
        bool forceInit;
    };
    FormValues formValues() const;
    // A link for one operation: the client, the typed target, the message boxes.
    DeviceLink formLink();

    Ui::Dialog *ui;
    QStringList fileNames;
    QVoAmo client;
    // The XG procedure's working members: eepromImage, needsInit, deviceIsXg.
    XgWorkingState xg;
    MessageBoxOperator boxes;
};

#endif // DIALOG_H
