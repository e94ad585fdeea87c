#include "stationwindow.h"
#include "eventreports.h"
#include "ui_stationwindow.h"

#include "recordstore.h"
#include "stationrunner.h"
#include "stationview.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QFileDialog>
#include <QHeaderView>
#include <QLayout>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStandardItemModel>
#include <QTimer>
#include <QUrl>
#include <QWindow>

using Production::AttemptVerdict;
using Production::StationPhase;

namespace
{

constexpr int TableRows = 200;
constexpr int LineRefreshMs = 5000;
constexpr int ReasonLines = 3;

// The user and the password of a PostgreSQL store URL.
const QRegularExpression withPassword(QStringLiteral("^(postgres(?:ql)?://[^:@/]*):([^@/]*)@"));

// Colour is never the only sign: the words say the same.
const char passStyle[] = "#resultFrame { background-color: #1a7f37; } QLabel { color: white; }";
const char failStyle[] = "#resultFrame { background-color: #c62828; } QLabel { color: white; }";
const char busyStyle[] = "#resultFrame { background-color: #fff3c4; } QLabel { color: black; }";
const char idleStyle[] = "";
const char warnStyle[] = "color: #b45309; font-weight: bold;";

QColor rowColour(AttemptVerdict verdict)
{
    switch (verdict) {
    case AttemptVerdict::Pass:
        return QColor(0xd4, 0xf0, 0xda);
    case AttemptVerdict::Fail:
        return QColor(0xf8, 0xd3, 0xd1);
    case AttemptVerdict::AlreadyInstalled:
        return QColor(0xd9, 0xe7, 0xf7);
    case AttemptVerdict::SerialRefused:
        return QColor(0xff, 0xef, 0xc2);
    case AttemptVerdict::NotCounted:
        break;
    }
    return QColor();
}

QString localTime(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QString();
}

// The start of today, local time: the shift's default.
QDateTime startOfToday()
{
    return QDateTime(QDate::currentDate(), QTime(0, 0));
}

QList<QStandardItem *> rowOf(const QStringList &texts, const QColor &colour)
{
    QList<QStandardItem *> row;
    for (const QString &text : texts) {
        auto *item = new QStandardItem(text);
        item->setToolTip(text);
        if (colour.isValid()) {
            item->setBackground(colour);
            item->setForeground(QColor(Qt::black));
        }
        row << item;
    }
    return row;
}

// The columns fit their contents; the last, the longest text, takes the
// width that is left and is cut there (its tooltip holds it whole).
void fitColumns(QStandardItemModel *model, QTableView *view)
{
    QHeaderView *header = view->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    if (model->columnCount() > 0)
        header->setSectionResizeMode(model->columnCount() - 1, QHeaderView::Stretch);
}

// "unit 3" for the name the loop gives an unnamed unit in the store
// ("<station> <start> <run> unit 3"); a serial as it is.
const QRegularExpression runUnit(QStringLiteral("^.+ \\d{8}T\\d{6}Z [0-9a-f]{8} (unit \\d+)$"));

QString unitShown(const QString &unit)
{
    const auto match = runUnit.match(unit);
    return match.hasMatch() ? match.captured(1) : unit;
}

} // namespace

StationWindow::StationWindow(QWidget *parent)
    : QWidget(parent), ui(new Ui::StationWindow), runner(new StationRunner(this)),
      attempts(new QStandardItemModel(this)), lineStations(new QStandardItemModel(this)),
      lineProducts(new QStandardItemModel(this)), lineTimer(new QTimer(this))
{
    ui->setupUi(this);
    ui->unitsTable->setModel(attempts);
    ui->lineStationsTable->setModel(lineStations);
    ui->lineProductsTable->setModel(lineProducts);
    for (QTableView *view : {ui->unitsTable, ui->lineStationsTable, ui->lineProductsTable})
        view->verticalHeader()->hide();
    ui->exportButton->setEnabled(false);
    ui->acknowledgeButton->hide();

    // The result field never asks for more room than it has: long texts wrap
    // or are cut, the window keeps its size.
    ui->stateLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    ui->stateLabel->setFixedHeight(ui->stateLabel->fontMetrics().height() + 8);
    ui->reasonLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    ui->reasonLabel->setFixedHeight(ui->reasonLabel->fontMetrics().lineSpacing() * ReasonLines + 4);
    ui->headerLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->headerLabel->installEventFilter(this);
    ui->poolLabel->installEventFilter(this);
    ui->poolLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->poolLabel->setFixedHeight(ui->poolLabel->fontMetrics().height() + 4);
    ui->setupMessageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The stack keeps the room of its larger page, the one not shown included,
    // so that switching modes never squeezes the result field.
    // The page not shown reckons its frame's hint only once shown: the
    // frame's least height is set outright.
    ui->resultLayout->activate();
    ui->resultFrame->setMinimumHeight(ui->resultFrame->minimumSizeHint().height());
    int pageHeight = 0;
    for (QWidget *page : {ui->setupPage, ui->runPage}) {
        page->layout()->activate();
        pageHeight = qMax(pageHeight, page->minimumSizeHint().height());
    }
    ui->modeStack->setMinimumHeight(pageHeight);
    ui->lineUpdatedLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Labels that never widen the window take their row's width by stretch.
    ui->lineHeadLayout->setStretch(0, 1);

    connect(runner, &StationRunner::phase, this, &StationWindow::showPhase);
    connect(runner, &StationRunner::pool, this, &StationWindow::showPool);
    connect(runner, &StationRunner::serialWanted, this, &StationWindow::askSerial);
    connect(runner, &StationRunner::serialNotTaken, this, &StationWindow::showSerialRefused);
    connect(runner, &StationRunner::unit, this, &StationWindow::showUnit);
    connect(runner, &StationRunner::acknowledgementWanted, this,
            &StationWindow::unitRemovedAfterFail);
    connect(runner, &StationRunner::warned, this, &StationWindow::showWarning);
    connect(runner, &StationRunner::finished, this, &StationWindow::loopEnded);
    connect(ui->serialEdit, &QLineEdit::returnPressed, this, &StationWindow::submitSerial);
    connect(ui->storeEdit, &QLineEdit::editingFinished, this, [this] {
        takePasswordFromField();
        loadProducts();
    });
    connect(ui->askSerialCheck, &QCheckBox::toggled, ui->serialPatternEdit, &QWidget::setEnabled);
    // Escape and F1 acknowledge a FAIL wherever the focus is.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::Key_F1)}) {
        auto *shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (ui->acknowledgeButton->isVisible() && ui->acknowledgeButton->isEnabled())
                on_acknowledgeButton_clicked();
        });
    }
    connect(lineTimer, &QTimer::timeout, this, &StationWindow::refreshLine);
    lineTimer->setInterval(LineRefreshMs);
    // The Line tab refreshes by itself while it is shown.
    connect(ui->tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (ui->tabs->widget(index) == ui->lineTab) {
            refreshLine();
            lineTimer->start();
        } else {
            lineTimer->stop();
        }
    });

    loadSettings();
    ui->serialPatternEdit->setEnabled(ui->askSerialCheck->isChecked());
    setRunMode(false);
    setState(tr("Not running"), {}, QString::fromLatin1(idleStyle));
    loadProducts();
}

StationWindow::~StationWindow()
{
    // Closing the widget below moves the focus out of the store field, whose
    // editingFinished must not reach this half-destroyed window.
    disconnect(ui->storeEdit, nullptr, this, nullptr);
    disconnect(ui->tabs, nullptr, this, nullptr);
    // The runner stops the loop and waits for it before the window's store goes.
    delete runner;
}

bool StationWindow::isRunning() const
{
    return runner->isRunning();
}

void StationWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (sized)
        return;
    sized = true;
    // Never larger than the screen: a 1366x768 panel at scale 1, a 1080p
    // panel at scale 2.
    const QScreen *screen =
        windowHandle() ? windowHandle()->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QSize room = screen->availableSize() * 0.95;
        resize(size().boundedTo(room).expandedTo(minimumSizeHint()));
    }
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (!runner->isRunning()) {
        saveSettings();
        event->accept();
        return;
    }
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
    event->ignore();
}

void StationWindow::on_chooseStore_clicked()
{
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Record store"), ui->storeEdit->text(),
                                     tr("SQLite stores (*.sqlite *.db);;All files (*)"), nullptr,
                                     QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty())
        return;
    ui->storeEdit->setText(path);
    loadProducts();
}

void StationWindow::on_startButton_clicked()
{
    takePasswordFromField();
    Production::StationSettings settings;
    settings.storeUrl = ui->storeEdit->text().trimmed();
    settings.storePassword = pgPassword;
    settings.address = ui->addressEdit->text().trimmed();
    settings.port = ui->portSpin->value();
    settings.product = ui->productCombo->currentData().toString();
    settings.init = ui->initCheck->isChecked();
    settings.askSerial = ui->askSerialCheck->isChecked();
    if (settings.askSerial)
        settings.serialPattern = ui->serialPatternEdit->text().trimmed();
    settings.operatorName = ui->lineEditOperator->text().trimmed();
    saveSettings();
    const QString patternProblem = Production::serialPatternProblem(settings.serialPattern);
    if (!patternProblem.isEmpty()) {
        setRunMode(false);
        ui->setupMessageLabel->setText(patternProblem);
        ui->serialPatternEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    QString error;
    if (!openStore(&error)) {
        setRunMode(false);
        ui->setupMessageLabel->setText(tr("The record store cannot be used: %1").arg(error));
        return;
    }
    running = settings;
    station = settings.stationName.isEmpty() ? StoreActor::fromEnvironment().station
                                             : settings.stationName;
    lastWarning.clear();
    unitSeen = false;
    shown = Shown::Nothing;
    failAcknowledged = false;
    refreshStation();
    // The serial field only where serials are asked for.
    ui->labelSerial->setVisible(settings.askSerial);
    ui->serialEdit->setVisible(settings.askSerial);
    qDebug() << "station: starting at" << settings.address << settings.port;
    runner->start(settings);
    setRunMode(true);
    setRunning(true);
    showHeader(tr("Running"));
    setState(tr("Starting"), {}, QString::fromLatin1(busyStyle));
}

void StationWindow::on_stopButton_clicked()
{
    runner->requestStop();
    ui->stopButton->setEnabled(false);
    ui->serialEdit->setEnabled(false);
    if (phase == StationPhase::Writing)
        setHint(tr("Stopping after the unit under way…"));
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
    if (shown != Shown::Fail || failAcknowledged)
        return;
    failAcknowledged = true;
    runner->acknowledge();
    ui->acknowledgeButton->setEnabled(false);
    // The FAIL stays until the unit is gone; the loop then waits for the next.
    setHint(tr("Acknowledged. Remove the unit."));
}

void StationWindow::on_exportButton_clicked()
{
    if (!store)
        return;
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Export"), QString(), tr("CSV files (*.csv)"));
    if (path.isEmpty())
        return;
    const ReportResult report = store->report();
    QSaveFile file(path);
    if (report.ok() && file.open(QIODevice::WriteOnly)) {
        file.write(reportCsv(report.rows).toUtf8());
        if (file.commit())
            return;
    }
    QMessageBox::warning(this, tr("Export"),
                         tr("The report could not be written to %1: %2")
                             .arg(path, report.ok() ? file.errorString() : report.error));
}

void StationWindow::on_reloadProducts_clicked()
{
    takePasswordFromField();
    loadProducts();
}

void StationWindow::on_newShiftButton_clicked()
{
    ui->shiftStartEdit->setDateTime(QDateTime::currentDateTime());
    refreshStation();
}

void StationWindow::on_lineRefreshButton_clicked()
{
    refreshLine();
}

void StationWindow::submitSerial()
{
    const QString serial = ui->serialEdit->text().trimmed();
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
            setHint(tr("Insert the next unit."));
        } else {
            shown = Shown::Nothing;
            ui->acknowledgeButton->hide();
            setState(tr("Waiting for a unit"), {tr("Insert the next unit into the fixture.")},
                     QString::fromLatin1(idleStyle));
        }
        break;
    case StationPhase::AskingSerial:
        shown = Shown::Nothing;
        setState(tr("Scan the serial"), {tr("Scan the barcode, or type it and press Enter.")},
                 QString::fromLatin1(busyStyle));
        break;
    case StationPhase::Writing:
        shown = Shown::Nothing;
        setState(tr("Writing…"), {tr("Do not remove the unit.")}, QString::fromLatin1(busyStyle));
        break;
    case StationPhase::Pass:
    case StationPhase::Fail:
        // The unit's result follows with its words.
        break;
    case StationPhase::Removing:
        setHint(shown == Shown::Fail && !failAcknowledged
                    ? tr("Remove the unit, then acknowledge (Enter).")
                    : tr("Remove the unit."));
        break;
    case StationPhase::Stopped:
        break;
    }
}

void StationWindow::showPool(const QMap<QString, int> &available, bool low)
{
    QStringList parts;
    QStringList lowFamilies;
    for (auto it = available.cbegin(); it != available.cend(); ++it) {
        const QString family = it.key() == QLatin1String("xg") ? tr("XG") : tr("Gigabit");
        parts << tr("%1: %n left", nullptr, it.value()).arg(family);
        if (it.value() < running.warnBelow)
            lowFamilies << family;
    }
    QString text = tr("Records left: %1").arg(parts.join(QStringLiteral(", ")));
    // The loop tells whether a family shown is below the threshold.
    if (low && !lowFamilies.isEmpty()) {
        text += QStringLiteral("  —  ") + tr("Warning: %1 below %2 records; import more.")
                                              .arg(lowFamilies.join(QStringLiteral(", ")))
                                              .arg(running.warnBelow);
        ui->poolLabel->setStyleSheet(QString::fromLatin1(warnStyle));
    } else {
        ui->poolLabel->setStyleSheet(QString());
    }
    setElided(ui->poolLabel, text);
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
    // The loop's own words; it asks again for the same unit.
    setState(tr("Scan the serial"), {tr("%1. Scan again.").arg(why)},
             QString::fromLatin1(busyStyle));
    refreshStation();
}

void StationWindow::showUnit(const Production::UnitResult &result)
{
    // Short lines: the unit, its record, the reason in a few words.
    QStringList lines;
    QString record = result.unit;
    if (!result.product.isEmpty())
        record += QStringLiteral(" · ") + result.product;
    if (!result.sha256.isEmpty())
        record += QStringLiteral(" · ") + result.sha256.left(12);
    lines << record;
    if (result.pass) {
        lines << (result.alreadyInstalled ? tr("already installed, nothing written")
                                          : tr("record installed and verified"));
    } else {
        lines << result.shortReason;
    }
    shown = result.pass ? Shown::Pass : Shown::Fail;
    failAcknowledged = false;
    setState(result.pass ? tr("PASS") : tr("FAIL"), lines,
             QString::fromLatin1(result.pass ? passStyle : failStyle));
    // The whole account, for whoever looks closer.
    ui->reasonLabel->setToolTip(result.reason);
    if (!result.pass) {
        QApplication::beep();
        ui->acknowledgeButton->show();
        ui->acknowledgeButton->setEnabled(true);
        ui->acknowledgeButton->setFocus(Qt::OtherFocusReason);
        setHint(tr("Remove the unit, then acknowledge (Enter)."));
    } else {
        ui->acknowledgeButton->hide();
    }
    refreshStation();
}

void StationWindow::unitRemovedAfterFail()
{
    if (shown == Shown::Fail && !failAcknowledged)
        setHint(tr("Unit removed. Press Enter to acknowledge."));
}

void StationWindow::showWarning(const QString &text)
{
    lastWarning = text;
    qDebug() << "station:" << text;
}

void StationWindow::loopEnded(int exitCode)
{
    qDebug() << "station: the loop ended with" << exitCode;
    setRunning(false);
    ui->acknowledgeButton->hide();
    refreshStation();
    const QString why = (exitCode == 2 || exitCode == 3) && !lastWarning.isEmpty()
                            ? tr("Stopped: %1").arg(lastWarning)
                            : tr("Stopped");
    phase = StationPhase::Stopped;
    if (!unitSeen) {
        // It never came to a unit: the settings are what to change.
        setRunMode(false);
        ui->setupMessageLabel->setText(why);
    } else {
        showHeader(why);
        if (shown == Shown::Nothing)
            setState(tr("Stopped"), {tr("Press Start to go on.")}, QString::fromLatin1(idleStyle));
        else
            setHint(why);
    }
    if (closeWhenStopped)
        close();
}

void StationWindow::setState(const QString &word, const QStringList &lines, const QString &style)
{
    ui->stateLabel->setText(word);
    // Screen readers say the word itself.
    ui->stateLabel->setAccessibleName(word);
    ui->resultFrame->setStyleSheet(style);
    ui->reasonLabel->setToolTip(QString());
    shownLines = lines;
    setHint(QString());
}

void StationWindow::setHint(const QString &hint)
{
    QStringList lines = shownLines;
    if (!hint.isEmpty())
        lines << hint;
    // Each line cut to the field's width: a long unit name never wraps the
    // hint out of sight.
    const QFontMetrics metrics(ui->reasonLabel->font());
    const int width = ui->reasonLabel->contentsRect().width();
    if (width > 50)
        for (QString &line : lines)
            line = metrics.elidedText(line, Qt::ElideMiddle, width);
    while (lines.size() > ReasonLines)
        lines.removeAt(lines.size() - 2);
    ui->reasonLabel->setText(lines.join(QLatin1Char('\n')));
}

void StationWindow::setRunMode(bool run)
{
    ui->modeStack->setCurrentWidget(run ? ui->runPage : ui->setupPage);
    // In run mode the result takes most of the window.
    ui->stationLayout->setStretch(0, run ? 5 : 3);
    ui->setupButton->setEnabled(run && !runner->isRunning());
    if (!run)
        ui->startButton->setFocus(Qt::OtherFocusReason);
}

void StationWindow::setRunning(bool on)
{
    ui->stopButton->setEnabled(on);
    ui->startButton->setEnabled(!on);
    ui->setupButton->setEnabled(!on && ui->modeStack->currentWidget() == ui->runPage);
    if (!on)
        ui->serialEdit->setEnabled(false);
    ui->exportButton->setEnabled(static_cast<bool>(store));
}

void StationWindow::showHeader(const QString &status)
{
    const QString store =
        running.storeUrl.isEmpty() ? tr("default store") : ui->storeEdit->text().trimmed();
    // The long store path last: it is what a narrow window cuts.
    const QStringList parts = {
        status,
        tr("Station: %1").arg(station),
        tr("Product: %1").arg(running.product.isEmpty() ? tr("any") : running.product),
        tr("Operator: %1")
            .arg(running.operatorName.isEmpty() ? tr("not given") : running.operatorName),
        tr("Initialize: %1").arg(running.init ? tr("yes") : tr("no")),
        tr("Shift from %1")
            .arg(ui->shiftStartEdit->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
        tr("Store: %1").arg(store)};
    setElided(ui->headerLabel, parts.join(QStringLiteral("  ·  ")));
}

void StationWindow::setElided(QLabel *label, const QString &text)
{
    // The tooltip keeps the whole text; the label shows what its width takes.
    label->setToolTip(text);
    elide(label);
}

void StationWindow::elide(QLabel *label)
{
    const QString text = label->toolTip();
    const int width = label->contentsRect().width();
    label->setText(width > 50 ? label->fontMetrics().elidedText(text, Qt::ElideRight, width)
                              : text);
}

bool StationWindow::eventFilter(QObject *watched, QEvent *event)
{
    // One-line labels are cut to their width whenever that changes.
    if ((watched == ui->headerLabel || watched == ui->poolLabel) && event->type() == QEvent::Resize)
        elide(static_cast<QLabel *>(watched));
    return QWidget::eventFilter(watched, event);
}

bool StationWindow::openStore(QString *error)
{
    const QString text = ui->storeEdit->text().trimmed();
    const QString target = text.isEmpty() ? defaultStorePath() : text;
    if (store && store->isOpen() && storeOpened == target)
        return true;
    // The password goes to the database client beside the URL, never into it.
    StoreUrl url = StoreUrl::parse(target);
    url.password = pgPassword;
    store.reset(new RecordStore);
    const StoreResult opened = store->open(url);
    if (!opened.ok()) {
        store.reset();
        storeOpened.clear();
        if (error)
            *error = opened.error;
        return false;
    }
    storeOpened = target;
    return true;
}

void StationWindow::loadProducts()
{
    const QString current =
        ui->productCombo->count() > 0 ? ui->productCombo->currentData().toString() : savedProduct;
    ui->productCombo->clear();
    ui->productCombo->addItem(tr("Any product of the unit's family"), QString());
    QString error;
    bool found = current.isEmpty();
    if (openStore(&error)) {
        const Production::ProductCounts known = Production::productCounts(*store);
        for (const Production::ProductCount &p : known.products) {
            ui->productCombo->addItem(
                tr("%1 (%2): %3 of %4 left")
                    .arg(p.product, p.family == QLatin1String("xg") ? tr("XG") : tr("Gigabit"))
                    .arg(p.available)
                    .arg(p.total),
                p.product);
            found = found || p.product == current;
        }
        ui->setupMessageLabel->setText(known.ok() ? tr("Choose the product, then press Start.")
                                                  : known.error);
        showProducts(known.products);
        if (station.isEmpty())
            station = StoreActor::fromEnvironment().station;
        refreshStation();
    } else {
        ui->setupMessageLabel->setText(tr("The record store cannot be used: %1").arg(error));
    }
    // A product the store does not hold stays visible, and Start refuses it.
    if (!found)
        ui->productCombo->addItem(tr("%1 (not in this store)").arg(current), current);
    ui->productCombo->setCurrentIndex(qMax(0, ui->productCombo->findData(current)));
}

void StationWindow::showProducts(const QVector<Production::ProductCount> &products)
{
    QStringList parts;
    QStringList low;
    for (const Production::ProductCount &p : products) {
        parts << tr("%1: %2").arg(p.product).arg(p.available);
        if (p.available < running.warnBelow)
            low << p.product;
    }
    QString text =
        tr("Records left: %1").arg(parts.isEmpty() ? tr("none") : parts.join(QStringLiteral(", ")));
    if (!low.isEmpty())
        text += QStringLiteral("  —  ") + tr("Warning: %1 below %2 records; import more.")
                                              .arg(low.join(QStringLiteral(", ")))
                                              .arg(running.warnBelow);
    ui->poolLabel->setStyleSheet(low.isEmpty() ? QString() : QString::fromLatin1(warnStyle));
    setElided(ui->poolLabel, text);
}

void StationWindow::refreshStation()
{
    if (!store)
        return;
    const QDateTime since = ui->shiftStartEdit->dateTime();
    const Production::ShiftCountsResult counted = Production::shiftCounts(*store, station, since);
    if (counted.ok()) {
        const Production::ShiftCounts &c = counted.counts;
        ui->passedLabel->setText(tr("Passed: %1").arg(c.passed));
        ui->failedLabel->setText(tr("Failed: %1").arg(c.failed));
        ui->installedLabel->setText(tr("Already installed: %1").arg(c.alreadyInstalled));
        ui->refusedLabel->setText(tr("Serials refused: %1").arg(c.serialRefused));
        const double yield = c.yieldPercent();
        ui->yieldLabel->setText(yield < 0 ? tr("Yield: –")
                                          : tr("Yield: %1 %").arg(yield, 0, 'f', 1));
    } else {
        qDebug() << "station: the counters cannot be read:" << counted.error;
    }

    const Production::StationAttempts list =
        Production::stationAttempts(*store, station, TableRows);
    if (!list.ok()) {
        qDebug() << "station: the table cannot be read:" << list.error;
        return;
    }
    attempts->clear();
    attempts->setHorizontalHeaderLabels(
        {tr("Time"), tr("Result"), tr("Unit"), tr("Product"), tr("SHA-256"), tr("Reason")});
    for (const Production::StationAttempt &a : list.rows) {
        QString word;
        switch (a.verdict) {
        case AttemptVerdict::Pass:
            word = tr("PASS");
            break;
        case AttemptVerdict::Fail:
            word = tr("FAIL");
            break;
        case AttemptVerdict::AlreadyInstalled:
            word = tr("Already installed");
            break;
        case AttemptVerdict::SerialRefused:
            word = tr("Serial refused");
            break;
        case AttemptVerdict::NotCounted:
            word = a.word;
            break;
        }
        attempts->appendRow(
            rowOf({localTime(a.time), word, unitShown(a.unit), a.product, a.sha256.left(12),
                   a.verdict == AttemptVerdict::Fail || a.verdict == AttemptVerdict::SerialRefused
                       ? a.reason
                       : QString()},
                  rowColour(a.verdict)));
    }
    fitColumns(attempts, ui->unitsTable);
}

void StationWindow::refreshLine()
{
    QString error;
    if (!openStore(&error)) {
        ui->lineUpdatedLabel->setText(tr("The record store cannot be used: %1").arg(error));
        return;
    }
    const QDateTime since = ui->shiftStartEdit->dateTime();
    const Production::LineView view = Production::lineView(*store, since);
    if (!view.ok()) {
        ui->lineUpdatedLabel->setText(tr("The line cannot be read: %1").arg(view.error));
        return;
    }
    lineStations->clear();
    lineStations->setHorizontalHeaderLabels({tr("Station"), tr("State"), tr("Passed"), tr("Failed"),
                                             tr("Yield"), tr("Last unit"), tr("Last seen"),
                                             tr("Last result")});
    for (const Production::LineStation &s : view.stations) {
        const QString state = s.writing ? tr("Writing") : s.running ? tr("Running") : tr("Stopped");
        QString last;
        switch (s.lastVerdict) {
        case AttemptVerdict::Pass:
            last = tr("PASS");
            break;
        case AttemptVerdict::Fail:
            last = tr("FAIL: %1").arg(s.lastReason);
            break;
        case AttemptVerdict::AlreadyInstalled:
            last = tr("Already installed");
            break;
        case AttemptVerdict::SerialRefused:
            last = tr("Serial refused");
            break;
        case AttemptVerdict::NotCounted:
            break;
        }
        const double yield = s.shift.yieldPercent();
        lineStations->appendRow(rowOf({s.station, state, QString::number(s.shift.passed),
                                       QString::number(s.shift.failed),
                                       yield < 0 ? tr("–") : tr("%1 %").arg(yield, 0, 'f', 1),
                                       unitShown(s.lastUnit), localTime(s.lastSeen), last},
                                      rowColour(s.lastVerdict)));
    }
    fitColumns(lineStations, ui->lineStationsTable);
    lineProducts->clear();
    lineProducts->setHorizontalHeaderLabels(
        {tr("Product"), tr("Family"), tr("Left"), tr("Of"), tr("Note")});
    for (const Production::ProductCount &p : view.products) {
        const bool low = p.available < running.warnBelow;
        lineProducts->appendRow(
            rowOf({p.product, p.family == QLatin1String("xg") ? tr("XG") : tr("Gigabit"),
                   QString::number(p.available), QString::number(p.total),
                   p.available == 0 ? tr("none left")
                   : low            ? tr("low")
                                    : QString()},
                  low ? QColor(0xff, 0xef, 0xc2) : QColor()));
    }
    fitColumns(lineProducts, ui->lineProductsTable);
    ui->lineUpdatedLabel->setText(
        tr("Read at %1; refreshed every %2 s.")
            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
            .arg(LineRefreshMs / 1000));
}

void StationWindow::takePasswordFromField()
{
    const QString text = ui->storeEdit->text().trimmed();
    const auto match = withPassword.match(text);
    if (!match.hasMatch())
        return;
    pgPassword = QUrl::fromPercentEncoding(match.captured(2).toUtf8());
    // Opened again with the new password.
    storeOpened.clear();
    ui->storeEdit->setText(match.captured(1) + QLatin1Char('@') + text.mid(match.capturedEnd()));
}

void StationWindow::loadSettings()
{
    QSettings settings;
    ui->storeEdit->setText(settings.value(QStringLiteral("store")).toString());
    ui->addressEdit->setText(
        settings.value(QStringLiteral("address"), QStringLiteral("192.168.10.10")).toString());
    ui->portSpin->setValue(settings.value(QStringLiteral("port"), 4660).toInt());
    savedProduct = settings.value(QStringLiteral("product")).toString();
    ui->initCheck->setChecked(settings.value(QStringLiteral("init"), false).toBool());
    ui->askSerialCheck->setChecked(settings.value(QStringLiteral("askSerial"), false).toBool());
    ui->serialPatternEdit->setText(settings.value(QStringLiteral("serialPattern")).toString());
    ui->lineEditOperator->setText(settings.value(QStringLiteral("operator")).toString());
    const QDateTime shift = settings.value(QStringLiteral("shiftStart")).toDateTime();
    ui->shiftStartEdit->setDateTime(shift.isValid() ? shift : startOfToday());
}

void StationWindow::saveSettings() const
{
    QSettings settings;
    // The field never holds the password (takePasswordFromField).
    settings.setValue(QStringLiteral("store"), ui->storeEdit->text().trimmed());
    settings.setValue(QStringLiteral("address"), ui->addressEdit->text().trimmed());
    settings.setValue(QStringLiteral("port"), ui->portSpin->value());
    settings.setValue(QStringLiteral("product"), ui->productCombo->currentData().toString());
    settings.setValue(QStringLiteral("init"), ui->initCheck->isChecked());
    settings.setValue(QStringLiteral("askSerial"), ui->askSerialCheck->isChecked());
    settings.setValue(QStringLiteral("serialPattern"), ui->serialPatternEdit->text().trimmed());
    settings.setValue(QStringLiteral("operator"), ui->lineEditOperator->text().trimmed());
    settings.setValue(QStringLiteral("shiftStart"), ui->shiftStartEdit->dateTime());
}
