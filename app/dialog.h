#ifndef DIALOG_H
#define DIALOG_H

#include "device/devicemap.h"
#include "protocol/qvoamo.h"

#include <QDialog>
#include <QStringList>

namespace Ui
{
class Dialog;
}

// The main window. Each device operation lives in its own source file under
// device/ and finds the widgets it needs by object name at run time.
class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

    // Device identification (device/probedevicetype.cpp)
    bool probeDeviceType(bool showMessages, bool &commError);
    // Check report (device/checkmpcanddevice.cpp)
    bool checkMpcAndDevice(QString &report, int &mpcInterface, bool &commError);
    // Write procedures (device/updatexgdevice.cpp, device/updategigabitdevice.cpp)
    void updateXgDevice();
    void updateGigabitDevice();
    // EEPROM images (device/prepareimages.cpp); prepareGigabitImage returns
    // true when the EEPROM counted as blank and its settings were filled.
    bool readDeviceSettings(bool showMessages);
    bool prepareEepromImage(bool forceInit);
    void placeXgRecord(const char *record);
    void copyExtensionArea(QString &information);
    bool prepareGigabitImage(char *gigabitImage, QString &confirmation);
    void placeGigabitRecord(char *gigabitImage, const char *record);

    // For tests and diagnostics.
    const QVoAmo &kamoClient() const { return client; }
    const QStringList &selectedFileNames() const { return fileNames; }
    const char *currentEepromImage() const { return eepromImage; }
    bool eepromNeedsInitialization() const { return needsInit; }
    bool settingsAreXg() const { return deviceIsXg; }

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_Write_MPCX_clicked();
    void on_selectMpc_clicked();
    void on_ClearMPC_clicked();
    void on_about_clicked();
    void on_Check_clicked();

private:
    // Points the client at the typed target; port is the converted port text.
    void pointClientAtTarget(const QString &ipText, int port);

    Ui::Dialog *ui;
    QStringList fileNames;
    QVoAmo client;
    bool needsInit;
    bool deviceIsXg;
    char eepromImage[DeviceMap::XgImageBufferSize];
};

#endif // DIALOG_H
