#include "stationwindow.h"
#include "ui_stationwindow.h"

#include "recordstore.h"
#include "stationrunner.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QUrl>

using Production::StationPhase;

namespace
{

constexpr int TableRows = 200;

// The user and the password of a PostgreSQL store URL.
const QRegularExpression withPassword(QStringLiteral("^(postgres(?:ql)?://[^:@/]*):([^@/]*)@"));
const QRegularExpression withoutPassword(QStringLiteral("^(postgres(?:ql)?://[^:@/]*)@"));

// Colour is never the only sign: the words say the same.
const char passStyle[] = "background-color: #1a7f37; color: white;";
const char failStyle[] = "background-color: #c62828; color: white;";
const char busyStyle[] = "background-color: #fff3c4; color: black;";
const char idleStyle[] = "";
const char warnStyle[] = "color: #b45309; font-weight: bold;";

} // namespace

StationWindow::StationWindow(QWidget *parent)
    : QWidget(parent), ui(new Ui::StationWindow), runner(new StationRunner(this)),
      units(new QSqlQueryModel(this))
{
    ui->setupUi(this);
    ui->unitsTable->setModel(units);
    ui->unitsTable->verticalHeader()->hide();
    ui->exportButton->setEnabled(false);

    connect(runner, &StationRunner::phase, this, &StationWindow::showPhase);
    connect(runner, &StationRunner::pool, this, &StationWindow::showPool);
    connect(runner, &StationRunner::serialWanted, this, &StationWindow::askSerial);
    connect(runner, &StationRunner::serialNotTaken, this, &StationWindow::showSerialRefused);
    connect(runner, &StationRunner::unit, this, &StationWindow::showUnit);
    connect(runner, &StationRunner::warned, this, &StationWindow::showWarning);
    connect(runner, &StationRunner::finished, this, &StationWindow::loopEnded);
    connect(ui->serialEdit, &QLineEdit::returnPressed, this, &StationWindow::submitSerial);
    connect(ui->storeEdit, &QLineEdit::editingFinished, this,
            &StationWindow::takePasswordFromField);

    connect(ui->askSerialCheck, &QCheckBox::toggled, ui->serialPatternEdit, &QWidget::setEnabled);
    loadSettings();
    ui->serialPatternEdit->setEnabled(ui->askSerialCheck->isChecked());
    setState(tr("Not running"), tr("Press Start to begin."), idleStyle);
}

StationWindow::~StationWindow()
{
    // Closing the widget below moves the focus out of the store field, whose
    // editingFinished must not reach this half-destroyed window.
    disconnect(ui->storeEdit, nullptr, this, nullptr);
    // The runner stops the loop and waits for it before the table's store goes.
    delete runner;
    units->clear();
}

bool StationWindow::isRunning() const
{
    return runner->isRunning();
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
    if (!path.isEmpty())
        ui->storeEdit->setText(path);
}

void StationWindow::on_startButton_clicked()
{
    takePasswordFromField();
    Production::StationSettings settings;
    settings.storeUrl = storeUrlWithPassword();
    settings.address = ui->addressEdit->text().trimmed();
    settings.port = ui->portSpin->value();
    settings.product = ui->productEdit->text().trimmed();
    settings.init = ui->initCheck->isChecked();
    settings.askSerial = ui->askSerialCheck->isChecked();
    if (settings.askSerial)
        settings.serialPattern = ui->serialPatternEdit->text().trimmed();
    settings.operatorName = ui->lineEditOperator->text().trimmed();
    warnBelow = settings.warnBelow;
    saveSettings();
    const QString patternProblem = Production::serialPatternProblem(settings.serialPattern);
    if (!patternProblem.isEmpty()) {
        setState(tr("Not running"), patternProblem, failStyle);
        ui->serialPatternEdit->setFocus(Qt::OtherFocusReason);
        return;
    }

    // The table reads the store on this thread with a connection of its own.
    units->clear();
    store.reset(new RecordStore);
    const StoreResult opened =
        store->open(settings.storeUrl.isEmpty() ? defaultStorePath() : settings.storeUrl);
    if (!opened.ok()) {
        store.reset();
        setState(tr("FAIL"), tr("The record store cannot be used: %1").arg(opened.error),
                 failStyle);
        return;
    }
    station = settings.stationName.isEmpty() ? StoreActor::fromEnvironment().station
                                             : settings.stationName;
    passed = failed = alreadyInstalled = 0;
    lastWarning.clear();
    showCounters();
    refreshTable();
    qDebug() << "station: starting at" << settings.address << settings.port;
    runner->start(settings);
    setRunning(true);
    setState(tr("Starting"), QString(), busyStyle);
}

void StationWindow::on_stopButton_clicked()
{
    runner->requestStop();
    ui->stopButton->setEnabled(false);
    ui->serialEdit->setEnabled(false);
    if (phase == StationPhase::Writing)
        ui->reasonLabel->setText(tr("Stopping after the unit under way…"));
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
        ui->serialEdit->clear();
        setState(tr("Waiting for a unit"), tr("Insert the next unit into the fixture."), idleStyle);
        break;
    case StationPhase::AskingSerial:
        setState(tr("Scan the unit's serial"), tr("Scan the barcode, or type it and press Enter."),
                 busyStyle);
        break;
    case StationPhase::Writing:
        setState(tr("Writing…"), tr("Do not remove the unit."), busyStyle);
        break;
    case StationPhase::Pass:
        setState(tr("PASS"), ui->reasonLabel->text(), passStyle);
        break;
    case StationPhase::Fail:
        setState(tr("FAIL"), ui->reasonLabel->text(), failStyle);
        break;
    case StationPhase::Removing:
        ui->reasonLabel->setText(ui->reasonLabel->text() + QLatin1Char('\n') +
                                 tr("Remove the unit."));
        break;
    case StationPhase::Stopped:
        break;
    }
}

void StationWindow::showPool(const QMap<QString, int> &available, bool low)
{
    QStringList parts;
    for (auto it = available.cbegin(); it != available.cend(); ++it) {
        const QString family = it.key() == QLatin1String("xg") ? tr("XG") : tr("Gigabit");
        parts << tr("%1: %n left", nullptr, it.value()).arg(family);
    }
    QString text = tr("Records left: %1").arg(parts.join(QStringLiteral(", ")));
    // The loop tells whether the unit's family is below the threshold.
    if (low) {
        text += QLatin1Char('\n') +
                tr("Warning: fewer than %n records of this family left; import more.", nullptr,
                   warnBelow);
        ui->poolLabel->setStyleSheet(QString::fromLatin1(warnStyle));
    } else {
        ui->poolLabel->setStyleSheet(QString());
    }
    ui->poolLabel->setText(text);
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
    setState(tr("Scan the unit's serial"), tr("%1. Scan again.").arg(why), busyStyle);
}

void StationWindow::showUnit(const Production::UnitResult &result)
{
    QString reason;
    if (result.pass && result.alreadyInstalled) {
        ++alreadyInstalled;
        reason = tr("%1 already holds its record (%2); nothing written.")
                     .arg(result.unit, result.product);
    } else if (result.pass) {
        ++passed;
        reason = tr("%1: record %2 installed.").arg(result.unit, result.product);
    } else {
        ++failed;
        // The loop's reason already says what to do with the unit.
        reason = tr("%1: %2").arg(result.unit, result.reason);
    }
    setState(result.pass ? tr("PASS") : tr("FAIL"), reason, result.pass ? passStyle : failStyle);
    showCounters();
    refreshTable();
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
    refreshTable();
    // Exit code 3: the store cannot be used or no record is left; the loop
    // said why in its last warning.
    const QString why = exitCode == 3 && !lastWarning.isEmpty()
                            ? tr("Stopped: %1.").arg(lastWarning)
                            : tr("Stopped.");
    if (phase == StationPhase::Pass || phase == StationPhase::Fail ||
        phase == StationPhase::Removing) {
        // The last unit's result stays readable.
        ui->reasonLabel->setText(ui->reasonLabel->text() + QLatin1Char('\n') + why);
    } else if (exitCode == 3) {
        setState(tr("Stopped"), why, failStyle);
    } else {
        setState(tr("Stopped"), tr("Press Start to go on."), idleStyle);
    }
    phase = StationPhase::Stopped;
    if (closeWhenStopped)
        close();
}

void StationWindow::setState(const QString &text, const QString &reason, const QString &style)
{
    ui->stateLabel->setText(text);
    ui->stateLabel->setStyleSheet(style);
    ui->reasonLabel->setText(reason);
}

void StationWindow::setRunning(bool running)
{
    ui->settingsBox->setEnabled(!running);
    ui->stopButton->setEnabled(running);
    ui->startButton->setEnabled(!running);
    if (!running)
        ui->serialEdit->setEnabled(false);
    ui->exportButton->setEnabled(static_cast<bool>(store));
}

void StationWindow::refreshTable()
{
    if (!store)
        return;
    units->setQuery(store->recentUnits(station, TableRows));
    if (units->lastError().isValid())
        qDebug() << "station: the table cannot be read:" << units->lastError().text();
    const QStringList headers = {tr("Time"), tr("Unit"), tr("Product"), tr("SHA-256"),
                                 tr("Result")};
    for (int i = 0; i < headers.size(); ++i)
        units->setHeaderData(i, Qt::Horizontal, headers.at(i));
    // The columns fit their contents; the result takes the rest of the width.
    QHeaderView *header = ui->unitsTable->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(headers.size() - 1, QHeaderView::Stretch);
}

void StationWindow::showCounters()
{
    ui->passedLabel->setText(tr("Passed: %1").arg(passed));
    ui->failedLabel->setText(tr("Failed: %1").arg(failed));
    ui->installedLabel->setText(tr("Already installed: %1").arg(alreadyInstalled));
}

QString StationWindow::storeUrlWithPassword() const
{
    const QString text = ui->storeEdit->text().trimmed();
    const auto match = withoutPassword.match(text);
    if (pgPassword.isEmpty() || !match.hasMatch())
        return text;
    return match.captured(1) + QLatin1Char(':') +
           QString::fromLatin1(QUrl::toPercentEncoding(pgPassword)) + QLatin1Char('@') +
           text.mid(match.capturedEnd());
}

void StationWindow::takePasswordFromField()
{
    const QString text = ui->storeEdit->text().trimmed();
    const auto match = withPassword.match(text);
    if (!match.hasMatch())
        return;
    pgPassword = QUrl::fromPercentEncoding(match.captured(2).toUtf8());
    ui->storeEdit->setText(match.captured(1) + QLatin1Char('@') + text.mid(match.capturedEnd()));
}

void StationWindow::loadSettings()
{
    QSettings settings;
    ui->storeEdit->setText(settings.value(QStringLiteral("store")).toString());
    ui->addressEdit->setText(
        settings.value(QStringLiteral("address"), QStringLiteral("192.168.10.10")).toString());
    ui->portSpin->setValue(settings.value(QStringLiteral("port"), 4660).toInt());
    ui->productEdit->setText(settings.value(QStringLiteral("product")).toString());
    ui->initCheck->setChecked(settings.value(QStringLiteral("init"), false).toBool());
    ui->askSerialCheck->setChecked(settings.value(QStringLiteral("askSerial"), false).toBool());
    ui->serialPatternEdit->setText(settings.value(QStringLiteral("serialPattern")).toString());
    ui->lineEditOperator->setText(settings.value(QStringLiteral("operator")).toString());
}

void StationWindow::saveSettings() const
{
    QSettings settings;
    // The field never holds the password (takePasswordFromField).
    settings.setValue(QStringLiteral("store"), ui->storeEdit->text().trimmed());
    settings.setValue(QStringLiteral("address"), ui->addressEdit->text().trimmed());
    settings.setValue(QStringLiteral("port"), ui->portSpin->value());
    settings.setValue(QStringLiteral("product"), ui->productEdit->text().trimmed());
    settings.setValue(QStringLiteral("init"), ui->initCheck->isChecked());
    settings.setValue(QStringLiteral("askSerial"), ui->askSerialCheck->isChecked());
    settings.setValue(QStringLiteral("serialPattern"), ui->serialPatternEdit->text().trimmed());
    settings.setValue(QStringLiteral("operator"), ui->lineEditOperator->text().trimmed());
}
