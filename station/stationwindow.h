#ifndef STATIONWINDOW_H
#define STATIONWINDOW_H

#include "station.h"
#include "stationview.h"

#include <QDateTime>
#include <QMap>
#include <QWidget>

#include <memory>

class QLabel;
class QStandardItemModel;
class QTimer;
class RecordStore;
class StationRunner;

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
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void on_chooseStore_clicked();
    void on_startButton_clicked();
    void on_stopButton_clicked();
    void on_setupButton_clicked();
    void on_acknowledgeButton_clicked();
    void on_exportButton_clicked();
    void on_reloadProducts_clicked();
    void on_newShiftButton_clicked();
    void on_lineRefreshButton_clicked();
    void submitSerial();

private:
    enum class Shown { Nothing, Pass, Fail };

    void showPhase(Production::StationPhase phase);
    void showPool(const QMap<QString, int> &available, bool low);
    void askSerial();
    void showSerialRefused(const QString &why);
    void showUnit(const Production::UnitResult &result);
    void unitRemovedAfterFail();
    void showWarning(const QString &text);
    void loopEnded(int exitCode);

    void setState(const QString &word, const QStringList &lines, const QString &style);
    void setHint(const QString &hint);
    void setRunMode(bool run);
    void setRunning(bool running);
    void showHeader(const QString &status);
    void setElided(QLabel *label, const QString &text);
    void elide(QLabel *label);
    void showProducts(const QVector<Production::ProductCount> &products);
    bool openStore(QString *error);
    void loadProducts();
    void refreshStation();
    void refreshLine();
    void takePasswordFromField();
    void loadSettings();
    void saveSettings() const;

    std::unique_ptr<Ui::StationWindow> ui;
    StationRunner *runner;
    std::unique_ptr<RecordStore> store; // the window's own connection, on this thread
    QString storeOpened;                // the URL text it was opened with
    QStandardItemModel *attempts;
    QStandardItemModel *lineStations;
    QStandardItemModel *lineProducts;
    QTimer *lineTimer;
    Production::StationSettings running; // of the run under way or the last one
    QString station;                     // whose attempts are shown
    QString pgPassword;                  // from a typed URL: kept in memory only
    Production::StationPhase phase = Production::StationPhase::Stopped;
    Shown shown = Shown::Nothing;
    QStringList shownLines; // the result's lines, without the hint
    bool failAcknowledged = false;
    bool unitSeen = false; // the run got past its start
    bool closeWhenStopped = false;
    QString lastWarning;
    QString savedProduct;
    bool sized = false;
};

#endif // STATIONWINDOW_H
