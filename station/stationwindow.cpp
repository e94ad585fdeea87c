/*
 * Runs the operator's station window. Start takes the set-up page's settings, checks the serial
 * pattern and opens the store, then hands the settings to the runner and switches to run mode.
 * From then on the runner's signals drive the run page: phases, the pool, serial questions, unit
 * results, warnings and the loop's end. A small set of fields (shown, failAcknowledged,
 * stopPressed, unitSeen, lastUnit) decides which result or hint stays on screen between signals.
 * Counters, the attempts table, the pool and the line view are read through readableStore(), and
 * each read ends in either storeRead() or storeLost().
 */
#include "stationwindow.h"

#include "eventreports.h"
#include "ui_stationwindow.h"
#include "unitend.h"

#include "recordstore.h"
#include "stationattemptsmodel.h"
#include "stationexport.h"
#include "stationlineview.h"
#include "stationrows.h"
#include "stationrunner.h"
#include "stationrunpage.h"
#include "stationsetuppage.h"
#include "stationview.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QHeaderView>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

using Production::StationPhase;
using Look = StationRunPage::Look;

namespace
{

// While running, the counters and records left follow other stations too.
constexpr int RefreshMs = 3000;

} // namespace

StationWindow::StationWindow(QWidget *parent)
    : QWidget(parent), ui(new Ui::StationWindow), runner(new StationRunner(this)),
      refreshTimer(new QTimer(this))
{
    ui->setupUi(this);
    // The pages act on the generated form's widgets, so setupUi() must run before any of them is
    // built.
    setup.reset(new StationSetupPage(ui.get()));
    runView.reset(new StationRunPage(ui.get()));
    attempts.reset(new StationAttemptsModel);
    line.reset(new StationLineView(ui.get()));
    ui->unitsTable->setModel(attempts.get());
    ui->unitsTable->verticalHeader()->hide();
    ui->exportButton->setEnabled(false);
    ui->acknowledgeButton->hide();
    // This is measured once, after setupUi(), so that both pages' layouts exist.
    keepRoomOfBothModes();

    connectRunner();
    connect(ui->serialEdit, &QLineEdit::returnPressed, this, &StationWindow::submitSerial);
    connect(setup.get(), &StationSetupPage::storeEdited, this, &StationWindow::loadProducts);
    connect(line.get(), &StationLineView::refreshWanted, this, &StationWindow::refreshLine);
    // The line view is refreshed only when a store is open and takeNotice() reports that it took
    // the notice.
    connect(line.get(), &StationLineView::noticeWanted, this, [this] {
        RecordStore *reader = setup->openedStore();
        if (reader && line->takeNotice(*reader))
            refreshLine();
    });
    // The timer runs only while a run is under way, because setRunning() starts and stops it.
    refreshTimer->setInterval(RefreshMs);
    connect(refreshTimer, &QTimer::timeout, this, [this] {
        refreshStation();
        refreshPool();
    });
    // Escape and F1 acknowledge a FAIL wherever the focus is.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::Key_F1)}) {
        auto *shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // These checks keep a key press from acknowledging when no FAIL is shown or it was
            // already acknowledged. on_acknowledgeButton_clicked() checks the state again.
            if (ui->acknowledgeButton->isVisible() && ui->acknowledgeButton->isEnabled())
                on_acknowledgeButton_clicked();
        });
    }

    // The saved settings are loaded before loadProducts(), so the first store and station name
    // come from the restored fields.
    setup->loadSettings();
    setRunMode(false);
    runView->setState(tr("Not running"), {}, Look::Idle);
    loadProducts();
}

// runner is a child of this window. Without this delete it would only go in QObject's destructor,
// after ui and the pages held by unique_ptr were already destroyed.
StationWindow::~StationWindow()
{
    // The runner stops the loop and waits for it before the window's store goes.
    delete runner;
}

// The stack keeps the room of its larger page, the one not shown included,
// so that switching modes never squeezes the result field.
void StationWindow::keepRoomOfBothModes()
{
    int pageHeight = 0;
    for (QWidget *page : {ui->setupPage, ui->runPage}) {
        // activate() lays out the hidden page too, so its minimumSizeHint() is real. For example,
        // pages needing 300 and 420 pixels give the stack a minimum of 420.
        page->layout()->activate();
        pageHeight = qMax(pageHeight, page->minimumSizeHint().height());
    }
    ui->modeStack->setMinimumHeight(pageHeight);
}

void StationWindow::connectRunner()
{
    connect(runner, &StationRunner::phase, this, &StationWindow::showPhase);
    connect(runner, &StationRunner::pool, this,
            [this](const QMap<QString, int> &available, bool low) {
                // The threshold comes from the settings copied at Start, not from the set-up
                // fields.
                runView->showPool(available, low, running.warnBelow);
            });
    connect(runner, &StationRunner::serialWanted, this, &StationWindow::askSerial);
    connect(runner, &StationRunner::serialNotTaken, this, &StationWindow::showSerialRefused);
    connect(runner, &StationRunner::serialDropped, this, &StationWindow::withdrawSerial);
    connect(runner, &StationRunner::unit, this, &StationWindow::showUnit);
    connect(runner, &StationRunner::acknowledgementWanted, this,
            &StationWindow::unitRemovedAfterFail);
    connect(runner, &StationRunner::warned, this, &StationWindow::showWarning);
    connect(runner, &StationRunner::finished, this, &StationWindow::loopEnded);
}

bool StationWindow::isRunning() const
{
    return runner->isRunning();
}

void StationWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show fits the window; later shows keep whatever size the operator chose.
    if (sized)
        return;
    sized = true;
    // Never larger than the screen: a 1366x768 panel at scale 1, a 1080p
    // panel at scale 2.
    const QScreen *screen =
        windowHandle() ? windowHandle()->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QSize room = screen->availableSize() * 0.95;
        // The window is bounded by 95% of the screen's available size and then expanded to its
        // minimum size hint. When the two disagree, the minimum wins.
        resize(size().boundedTo(room).expandedTo(minimumSizeHint()));
    }
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (!runner->isRunning()) {
        setup->saveSettings();
        event->accept();
        return;
    }
    // Only these phases ask before closing; in any other phase a running loop is stopped without a
    // question. No is the default answer.
    if (phase == StationPhase::Writing || phase == StationPhase::AskingSerial) {
        const auto answer = QMessageBox::question(
            this, tr("Vorla MPC Station"),
            tr("A unit is being written. Finish it safely and close the window?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    // Closed once the loop has ended the unit under way.
    closeWhenStopped = true;
    on_stopButton_clicked();
    // loopEnded() calls close() again. By then the runner has stopped, so the first branch saves
    // the settings and accepts.
    event->ignore();
}

void StationWindow::on_startButton_clicked()
{
    // The typed password is taken in before settings() is read, so it is part of the copy used for
    // the run.
    setup->takePasswordFromField();
    const Production::StationSettings settings = setup->settings();
    setup->saveSettings();
    // The window checks the pattern even when serials are not asked for.
    const QString patternProblem = Production::serialPatternProblem(settings.serialPattern);
    if (!patternProblem.isEmpty()) {
        setRunMode(false);
        setup->setMessage(patternProblem);
        ui->serialPatternEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    QString error;
    if (!setup->openStore(&error)) {
        setRunMode(false);
        setup->setMessage(tr("The record store cannot be used: %1").arg(error));
        return;
    }
    // Each piece of per-run state is reset before start(), so the new run's signals never meet the
    // last run's FAIL, Stop or unit.
    running = settings;
    station = settings.stationName;
    lastWarning.clear();
    stopPressed = false;
    lastUnit.reset();
    unitSeen = false;
    shown = Shown::Nothing;
    failAcknowledged = false;
    // This reads the counters of the new station name before the loop's first signal arrives.
    refreshStation();
    // The serial field only where serials are asked for.
    ui->labelSerial->setVisible(settings.askSerial);
    ui->serialEdit->setVisible(settings.askSerial);
    qDebug() << "station: starting at" << settings.address << settings.port;
    runner->start(settings);
    // The runner is already started here, so setRunMode() leaves the set-up button disabled.
    setRunMode(true);
    setRunning(true);
    runView->showHeader(tr("Running"), station, running);
    runView->setState(tr("Starting"), {}, Look::Busy);
}

void StationWindow::on_stopButton_clicked()
{
    // This only asks the runner to stop. The window stays in run mode until loopEnded().
    // stopPressed makes loopEnded() show the stopped look instead of keeping the last result.
    runner->requestStop();
    stopPressed = true;
    ui->stopButton->setEnabled(false);
    ui->serialEdit->setEnabled(false);
    if (phase == StationPhase::Writing)
        runView->setHint(tr("Stopping after the unit under way…"));
}

void StationWindow::on_setupButton_clicked()
{
    if (runner->isRunning())
        return;
    setRunMode(false);
    loadProducts();
}

void StationWindow::on_acknowledgeButton_clicked()
{
    // Once the FAIL is acknowledged, a second Escape, F1 or click sends nothing more to the
    // runner.
    if (shown != Shown::Fail || failAcknowledged)
        return;
    failAcknowledged = true;
    runner->acknowledge();
    ui->acknowledgeButton->setEnabled(false);
    // The FAIL stays until the unit is gone; the loop then waits for the next.
    runView->setHint(tr("Acknowledged. Remove the unit."));
}

void StationWindow::on_exportButton_clicked()
{
    RecordStore *store = readableStore(); // the records' line says when it is lost
    // readableStore() already reports a lost store. exportFolder is passed by pointer so the next
    // export can start where the last one went.
    if (store)
        StationExport::shiftAttempts(this, *store, station, ui->shiftStartEdit->dateTime(),
                                     &exportFolder);
}

void StationWindow::on_reloadProducts_clicked()
{
    setup->takePasswordFromField();
    loadProducts();
}

void StationWindow::on_newShiftButton_clicked()
{
    ui->shiftStartEdit->setDateTime(QDateTime::currentDateTime());
    refreshStation();
}

void StationWindow::submitSerial()
{
    const QString serial = ui->serialEdit->text().trimmed();
    // Empty or blank input is ignored and the field stays enabled. After a submit the field stays
    // disabled until askSerial() enables it again.
    if (serial.isEmpty())
        return;
    ui->serialEdit->setEnabled(false);
    runner->submitSerial(serial);
}

void StationWindow::showPhase(StationPhase value)
{
    // The unit's result stays on show when the loop stops after it.
    if (value != StationPhase::Stopped)
        phase = value;
    switch (value) {
    case StationPhase::Waiting:
        unitSeen = true;
        ui->serialEdit->clear();
        // A PASS stays until the next unit; a FAIL was acknowledged and its unit removed.
        if (shown == Shown::Pass) {
            runView->setHint(tr("Insert the next unit."));
        } else if (shown != Shown::Withdrawn) {
            shown = Shown::Nothing;
            ui->acknowledgeButton->hide();
            runView->showPhase(value);
        }
        break;
    case StationPhase::StoreWaiting:
        // Not a unit's result: the loop takes the next unit once the store is back.
        unitSeen = true;
        ui->acknowledgeButton->hide();
        // StoreWaiting also clears what is shown and displays its phase.
        Q_FALLTHROUGH();
    case StationPhase::AskingSerial:
    case StationPhase::Writing:
        shown = Shown::Nothing;
        runView->showPhase(value);
        break;
    case StationPhase::Pass:
    // These phases leave shown alone; showUnit() sets it when the result arrives.
    case StationPhase::Fail:
        // The unit's result follows with its words.
        break;
    case StationPhase::Removing:
        // The hint depends on whether the shown FAIL still waits for its acknowledgement.
        runView->setHint(shown == Shown::Fail && !failAcknowledged
                             ? tr("Remove the unit, then acknowledge (Enter).")
                             : tr("Remove the unit."));
        break;
    case StationPhase::Stopped:
        break;
    }
}

void StationWindow::askSerial()
{
    ui->serialEdit->clear();
    ui->serialEdit->setEnabled(true);
    // The scanner types into whatever has the focus: make it this field.
    activateWindow();
    ui->serialEdit->setFocus(Qt::OtherFocusReason);
}

void StationWindow::showSerialRefused(const QString &why)
{
    runView->showSerialRefused(why);
    // The counters and the attempts table are read again after a refusal.
    refreshStation();
}

void StationWindow::withdrawSerial()
{
    // Whatever was typed belonged to the unit that is gone.
    ui->serialEdit->clear();
    ui->serialEdit->setEnabled(false);
    // Withdrawn makes the next Waiting phase keep the withdrawal message instead of clearing it.
    shown = Shown::Withdrawn;
    ui->acknowledgeButton->hide();
    runView->showSerialWithdrawn();
}

void StationWindow::showUnit(const Production::UnitResult &result)
{
    shown = result.pass ? Shown::Pass : Shown::Fail;
    lastUnit.reset(new Production::UnitResult(result));
    // Every result resets this, so each FAIL needs its own acknowledgement. The copy in lastUnit
    // is what loopEnded() passes to showStopped().
    failAcknowledged = false;
    runView->showUnit(result);
    if (!result.pass) {
        QApplication::beep();
        ui->acknowledgeButton->show();
        ui->acknowledgeButton->setEnabled(true);
        // With the focus here, Enter acknowledges, as the hint says.
        ui->acknowledgeButton->setFocus(Qt::OtherFocusReason);
        runView->setHint(tr("Remove the unit, then acknowledge (Enter)."));
    } else {
        ui->acknowledgeButton->hide();
    }
    refreshStation();
}

void StationWindow::unitRemovedAfterFail()
{
    // Only the hint changes, and only while the FAIL is still unacknowledged.
    if (shown == Shown::Fail && !failAcknowledged)
        runView->setHint(tr("Unit removed. Press Enter to acknowledge."));
}

void StationWindow::showWarning(const QString &text)
{
    // Only the latest warning is kept; loopEnded() uses it when the loop was refused at its start.
    lastWarning = text;
    qDebug() << "station:" << text;
}

void StationWindow::loopEnded(int exitCode)
{
    qDebug() << "station: the loop ended with" << exitCode;
    setRunning(false);
    ui->acknowledgeButton->hide();
    refreshStation();
    // A loop refused at its start (settings, store) ended with its warning.
    const QString why = (exitCode == ExitUsage || exitCode == ExitFile) && !lastWarning.isEmpty()
                            ? tr("Stopped: %1").arg(lastWarning)
                            : tr("Stopped");
    phase = StationPhase::Stopped;
    // unitSeen is set by the first Waiting or StoreWaiting phase. Without it the window returns to
    // set-up with the reason.
    if (!unitSeen) {
        // It never came to a unit: the settings are what to change.
        setRunMode(false);
        setup->setMessage(why);
    } else {
        runView->showHeader(why, station, running);
        // After Stop a unit in the fixture is not written: no PASS or FAIL
        // in full colour for it. A loop that ended by itself after its unit
        // keeps that unit's result.
        if (shown == Shown::Nothing || stopPressed)
            runView->showStopped(lastUnit.get());
        else
            runView->setHint(why);
        shown = Shown::Nothing;
    }
    if (closeWhenStopped)
        close();
}

void StationWindow::setRunMode(bool run)
{
    ui->modeStack->setCurrentWidget(run ? ui->runPage : ui->setupPage);
    // In run mode the result takes most of the window.
    ui->stationLayout->setStretch(0, run ? 5 : 3);
    // The set-up button is enabled only in run mode once the run has ended. setRunning() applies
    // the same rule.
    ui->setupButton->setEnabled(run && !runner->isRunning());
    if (!run)
        ui->startButton->setFocus(Qt::OtherFocusReason);
}

void StationWindow::setRunning(bool on)
{
    ui->stopButton->setEnabled(on);
    ui->startButton->setEnabled(!on);
    if (on)
        refreshTimer->start();
    else
        refreshTimer->stop();
    ui->setupButton->setEnabled(!on && ui->modeStack->currentWidget() == ui->runPage);
    if (!on)
        ui->serialEdit->setEnabled(false);
    // Export depends only on an opened store, whether a run is under way or not.
    ui->exportButton->setEnabled(setup->openedStore() != nullptr);
}

RecordStore *StationWindow::readableStore()
{
    QString error;
    RecordStore *reader = setup->readableStore(&error);
    // A null store with an empty error is returned without marking the store as lost.
    if (!reader && !error.isEmpty())
        storeLost(error);
    return reader;
}

void StationWindow::storeLost(const QString &error)
{
    qDebug() << "station: the store cannot be read:" << error;
    // Each refresh ends in storeLost() or storeRead(), so the lost indication clears at the next
    // successful read.
    setup->storeLost();
    runView->showStoreLost(true);
    line->showProblem(tr("Store unreachable; reading it again shortly."));
}

void StationWindow::storeRead()
{
    setup->storeRead();
    runView->showStoreLost(false);
}

void StationWindow::loadProducts()
{
    QString error;
    if (!setup->openStore(&error)) {
        // A null count list together with the error lets the set-up page show why there are no
        // products.
        setup->listProducts(nullptr, error);
        return;
    }
    storeRead();
    const Production::ProductCounts known = Production::productCounts(*setup->openedStore());
    setup->listProducts(&known, QString());
    // This uses the threshold of the last run, or the default before any run.
    runView->showProducts(known.products, running.warnBelow);
    // Before a run: the counters of the station the fields name.
    if (!runner->isRunning())
        station = setup->stationName();
    refreshStation();
}

void StationWindow::refreshStation()
{
    RecordStore *reader = readableStore();
    if (!reader)
        return;
    QString error;
    // A failure of either read counts as a lost store. If the counts fail, the attempts are not
    // read at all.
    if (!runView->readCounts(*reader, station, &error) ||
        !attempts->read(*reader, station, &error)) {
        storeLost(error);
        return;
    }
    // The columns are fitted again after each successful read, because the rows may have changed.
    StationRows::fitColumns(ui->unitsTable);
    storeRead();
}

void StationWindow::refreshPool()
{
    RecordStore *reader = readableStore();
    if (!reader)
        return;
    const StoreStatus status = reader->status();
    // The pool status is read straight from the store, and a bad status counts as a lost store.
    if (!status.ok()) {
        storeLost(status.error);
        return;
    }
    runView->showStorePool(status, running.product, running.warnBelow);
}

void StationWindow::refreshLine()
{
    RecordStore *reader = readableStore();
    if (!reader)
        return;
    QString error;
    // The line view reads from the shift start that the shift field holds.
    if (line->showLine(*reader, ui->shiftStartEdit->dateTime(), running.warnBelow, &error))
        storeRead();
    else
        storeLost(error);
}
