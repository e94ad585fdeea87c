#ifndef STATIONWINDOW_H
#define STATIONWINDOW_H

#include "station.h"

#include <QMap>
#include <QWidget>

#include <memory>

class QSqlQueryModel;
class RecordStore;
class StationRunner;

namespace Ui
{
class StationWindow;
}

// The production station for operators: settings, a large PASS/FAIL field,
// the unit's serial, counters, records left and the last units of this
// station. The loop (Production::Station) decides everything and runs on a
// thread of its own; this window starts and stops it, answers its questions
// and shows what it tells.
class StationWindow : public QWidget
{
    Q_OBJECT
public:
    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;

    bool isRunning() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_chooseStore_clicked();
    void on_startButton_clicked();
    void on_stopButton_clicked();
    void on_exportButton_clicked();
    void submitSerial();

private:
    void showPhase(Production::StationPhase phase);
    void showPool(const QMap<QString, int> &available, bool low);
    void askSerial();
    void showSerialRefused(const QString &why);
    void showUnit(const Production::UnitResult &result);
    void showWarning(const QString &text);
    void loopEnded(int exitCode);

    void setState(const QString &text, const QString &reason, const QString &style);
    void setRunning(bool running);
    void refreshTable();
    void showCounters();
    QString storeUrlWithPassword() const;
    void takePasswordFromField();
    void loadSettings();
    void saveSettings() const;

    std::unique_ptr<Ui::StationWindow> ui;
    StationRunner *runner;
    std::unique_ptr<RecordStore> store; // the table's connection, on this thread
    QSqlQueryModel *units;
    QString station;    // whose units the table shows
    QString pgPassword; // from a typed URL: kept in memory only
    Production::StationPhase phase = Production::StationPhase::Stopped;
    bool closeWhenStopped = false;
    int passed = 0;
    int failed = 0;
    int alreadyInstalled = 0;
    int warnBelow = 10;
    QString lastWarning;
    // VORLA_MPC_OPERATOR as the window was started with it: an empty
    // operator field leaves it as it was.
};

#endif // STATIONWINDOW_H
