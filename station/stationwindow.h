#ifndef STATIONWINDOW_H
#define STATIONWINDOW_H

#include "station.h"

#include <QMap>
#include <QWidget>

#include <memory>

class RecordStore;
class StationAttemptsModel;
class StationLineView;
class StationRunPage;
class StationRunner;
class StationSetupPage;
class QTimer;

namespace Ui
{
class StationWindow;
}

// The production station for operators, in two modes: set-up (the settings)
// and run (a header line and a large result field). A FAIL stays until the
// unit is removed and the operator acknowledges it; a PASS until the next
// unit. Counters, the attempts table and the Line tab are read from the
// store, so Stop, Start and a restart keep them. The loop
// (Production::Station) decides everything and runs on a thread of its own;
// this window starts and stops it, answers its questions and shows what it
// tells.
class StationWindow : public QWidget
{
    Q_OBJECT
public:
    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;

    bool isRunning() const;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void on_startButton_clicked();
    void on_stopButton_clicked();
    void on_setupButton_clicked();
    void on_acknowledgeButton_clicked();
    void on_exportButton_clicked();
    void on_reloadProducts_clicked();
    void on_newShiftButton_clicked();
    void submitSerial();

private:
    // What the field shows until the next unit; Withdrawn: a unit removed
    // while its serial was asked.
    enum class Shown { Nothing, Pass, Fail, Withdrawn };

    void keepRoomOfBothModes();
    void connectRunner();
    void showPhase(Production::StationPhase phase);
    void askSerial();
    void showSerialRefused(const QString &why);
    void withdrawSerial();
    void showUnit(const Production::UnitResult &result);
    void unitRemovedAfterFail();
    void showWarning(const QString &text);
    void loopEnded(int exitCode);

    void setRunMode(bool run);
    void setRunning(bool running);
    // The store for a read; null while it is lost (shown so).
    RecordStore *readableStore();
    // A read failed: the connection is closed and shown as lost.
    void storeLost(const QString &error);
    void storeRead();
    void loadProducts();
    void refreshStation();
    void refreshPool();
    void refreshLine();

    std::unique_ptr<Ui::StationWindow> ui;
    StationRunner *runner;
    QTimer *refreshTimer;
    // The form's parts. They go before the form's widgets do, so that none of
    // them hears a widget of the closing window (a focus change, a tab).
    std::unique_ptr<StationSetupPage> setup;
    std::unique_ptr<StationRunPage> runView;
    std::unique_ptr<StationAttemptsModel> attempts;
    std::unique_ptr<StationLineView> line;
    Production::StationSettings running; // of the run under way or the last one
    QString station;                     // whose attempts are shown
    QString exportFolder;                // where the last Export… went
    Production::StationPhase phase = Production::StationPhase::Stopped;
    Shown shown = Shown::Nothing;
    bool failAcknowledged = false;
    bool unitSeen = false; // the run got past its start
    bool closeWhenStopped = false;
    bool stopPressed = false;                         // the run ends by the operator's Stop
    std::unique_ptr<Production::UnitResult> lastUnit; // of this run
    QString lastWarning;
    bool sized = false;
};

#endif // STATIONWINDOW_H
