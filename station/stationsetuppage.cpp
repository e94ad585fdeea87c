/*
 * Links the set-up fields to QSettings and turns them into a run's StationSettings and a StoreUrl.
 * It also owns the window's RecordStore connection, with a backoff after a loss. storeLost()
 * closes the connection and sets a deadline, readableStore() opens it again only once the deadline
 * has passed, and storeRead() clears the backoff. A password typed into a PostgreSQL URL is moved
 * into pgPassword when editing finishes, and is only attached to the URL in storeUrl() and
 * settings(). listProducts() rebuilds the product list and keeps the choice; savedProduct supplies
 * that choice before the list is first filled.
 */
#include "stationsetuppage.h"
#include "ui_stationwindow.h"

#include "recordstore.h"

#include <QDateTime>
#include <QFileDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QUrl>

namespace
{

// A lost store is opened again after a short wait, longer while it stays lost.
constexpr int FirstBackoffMs = 1000;
// The wait doubles after each loss, from FirstBackoffMs up to this limit.
constexpr int LongestBackoffMs = 8000;

// The user and the password of a PostgreSQL store URL.
const QRegularExpression withPassword(QStringLiteral("^(postgres(?:ql)?://[^:@/]*):([^@/]*)@"));

// The start of today, local time: the shift's default.
QDateTime startOfToday()
{
    return QDateTime(QDate::currentDate(), QTime(0, 0));
}

} // namespace

StationSetupPage::StationSetupPage(Ui::StationWindow *ui, QObject *parent) : QObject(parent), ui(ui)
{
    // Ignored width, so a long message never widens the window.
    ui->setupMessageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    connect(ui->storeEdit, &QLineEdit::editingFinished, this, [this] {
        // The password leaves the field before anyone connected to storeEdited() reads it.
        takePasswordFromField();
        emit storeEdited();
    });
    connect(ui->chooseStore, &QPushButton::clicked, this, &StationSetupPage::chooseStore);
    // The pattern field is editable only while serials are asked; loadSettings() sets its first
    // state.
    connect(ui->askSerialCheck, &QCheckBox::toggled, ui->serialPatternEdit, &QWidget::setEnabled);
    // The name an empty field stands for follows the fixture typed.
    connect(ui->addressEdit, &QLineEdit::textChanged, this, &StationSetupPage::showDefaultName);
    connect(ui->portSpin, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &StationSetupPage::showDefaultName);
    // Set once here as well: the signals above fire only on a change.
    showDefaultName();
}

QString StationSetupPage::stationName() const
{
    const QString typed = ui->stationNameEdit->text().trimmed();
    // An empty field falls back to the placeholder, which holds the default name for the current
    // address and port.
    return typed.isEmpty() ? ui->stationNameEdit->placeholderText() : typed;
}

void StationSetupPage::showDefaultName()
{
    ui->stationNameEdit->setPlaceholderText(
        Production::defaultStationName(ui->addressEdit->text().trimmed(), ui->portSpin->value()));
}

StoreUrl StationSetupPage::storeUrl() const
{
    const QString text = ui->storeEdit->text().trimmed();
    // An empty field means defaultStorePath().
    StoreUrl url = StoreUrl::parse(text.isEmpty() ? defaultStorePath() : text);
    // The password is attached after parsing; the field's text never carries it.
    url.password = pgPassword;
    return url;
}

StationSetupPage::~StationSetupPage() = default;

bool StationSetupPage::openStore(QString *error)
{
    // The password goes to the database client beside the URL, never into it.
    const StoreUrl url = storeUrl();
    // Reused only when it is open, the URL is valid, and both the redacted URL and the password
    // match; any difference opens a new connection.
    if (store && store->isOpen() && url.isValid() && store->url().redacted() == url.redacted() &&
        store->url().password == url.password)
        return true;
    // The old connection goes first; on failure store stays null, so openedStore() returns null.
    store.reset(new RecordStore);
    const StoreResult opened = store->open(url);
    if (!opened.ok()) {
        store.reset();
        if (error)
            *error = opened.error;
        return false;
    }
    return true;
}

RecordStore *StationSetupPage::openedStore() const
{
    return store && store->isOpen() ? store.get() : nullptr;
}

RecordStore *StationSetupPage::readableStore(QString *error)
{
    if (openedStore())
        return store.get();
    // With no backoff it is opened at once; while waiting, null is returned and error is left
    // untouched.
    if (storeBackoffMs > 0 && !storeRetry.hasExpired())
        return nullptr;
    return openStore(error) ? store.get() : nullptr;
}

void StationSetupPage::storeLost()
{
    store.reset();
    // 0 is raised to 1000, then 2000, 4000 and 8000, and it stays at 8000.
    storeBackoffMs = qBound(FirstBackoffMs, storeBackoffMs * 2, LongestBackoffMs);
    storeRetry.setRemainingTime(storeBackoffMs);
}

void StationSetupPage::storeRead()
{
    // The next loss starts again from FirstBackoffMs; storeRetry is not checked while the backoff
    // is 0.
    storeBackoffMs = 0;
}

Production::StationSettings StationSetupPage::settings() const
{
    Production::StationSettings settings;
    // The raw field text, possibly empty, unlike storeUrl(), which puts the default path in its
    // place.
    settings.storeUrl = ui->storeEdit->text().trimmed();
    settings.storePassword = pgPassword;
    settings.address = ui->addressEdit->text().trimmed();
    settings.port = ui->portSpin->value();
    // Empty for the "any product" item.
    settings.product = ui->productCombo->currentData().toString();
    settings.init = ui->initCheck->isChecked();
    settings.askSerial = ui->askSerialCheck->isChecked();
    // The pattern is given only when serials are asked.
    if (settings.askSerial)
        settings.serialPattern = ui->serialPatternEdit->text().trimmed();
    settings.operatorName = ui->lineEditOperator->text().trimmed();
    // Given even when it is the default: counters and events go by it.
    settings.stationName = stationName();
    return settings;
}

void StationSetupPage::takePasswordFromField()
{
    const QString text = ui->storeEdit->text().trimmed();
    const auto match = withPassword.match(text);
    if (!match.hasMatch())
        return;
    // The captured password is percent-decoded: "p%40ss" becomes "p@ss".
    pgPassword = QUrl::fromPercentEncoding(match.captured(2).toUtf8());
    ui->storeEdit->setText(match.captured(1) + QLatin1Char('@') + text.mid(match.capturedEnd()));
}

void StationSetupPage::listProducts(const Production::ProductCounts *known, const QString &error)
{
    // Before the first listing the combo is empty, so the product loaded by loadSettings() is
    // kept.
    const QString current =
        ui->productCombo->count() > 0 ? ui->productCombo->currentData().toString() : savedProduct;
    ui->productCombo->clear();
    ui->productCombo->addItem(tr("Any product of the unit's family"), QString());
    // An empty choice is always found, since the first item stands for it.
    bool found = current.isEmpty();
    if (known) {
        for (const Production::ProductCount &p : known->products) {
            ui->productCombo->addItem(
                tr("%1 (%2): %3 of %4 left")
                    .arg(p.product, p.family == QLatin1String("xg") ? tr("XG") : tr("Gigabit"))
                    .arg(p.available)
                    .arg(p.total),
                p.product);
            found = found || p.product == current;
        }
        // A list that is known but not ok still shows its products, with its error as the message.
        setMessage(known->ok() ? tr("Choose the product, then press Start.") : known->error);
    } else {
        setMessage(tr("The record store cannot be used: %1").arg(error));
    }
    // A product the store does not hold stays visible, and Start refuses it.
    if (!found)
        ui->productCombo->addItem(tr("%1 (not in this store)").arg(current), current);
    // When findData() returns -1, index 0 ("any product") is chosen.
    ui->productCombo->setCurrentIndex(qMax(0, ui->productCombo->findData(current)));
}

void StationSetupPage::setMessage(const QString &text)
{
    ui->setupMessageLabel->setText(text);
}

void StationSetupPage::chooseStore()
{
    // A save dialog that does not ask about overwriting, so either an existing store or a new file
    // name can be picked.
    const QString path = QFileDialog::getSaveFileName(
        ui->storeEdit->window(), tr("Record store"), ui->storeEdit->text(),
        tr("SQLite stores (*.sqlite *.db);;All files (*)"), nullptr,
        QFileDialog::DontConfirmOverwrite);
    // Cancelled: the field is left unchanged.
    if (path.isEmpty())
        return;
    ui->storeEdit->setText(path);
    emit storeEdited();
}

void StationSetupPage::loadSettings()
{
    QSettings settings;
    ui->storeEdit->setText(settings.value(QStringLiteral("store")).toString());
    ui->addressEdit->setText(
        settings.value(QStringLiteral("address"), QStringLiteral("192.168.10.10")).toString());
    ui->portSpin->setValue(settings.value(QStringLiteral("port"), 4660).toInt());
    ui->stationNameEdit->setText(settings.value(QStringLiteral("stationName")).toString());
    // Held until listProducts() can select it.
    savedProduct = settings.value(QStringLiteral("product")).toString();
    ui->initCheck->setChecked(settings.value(QStringLiteral("init"), false).toBool());
    ui->askSerialCheck->setChecked(settings.value(QStringLiteral("askSerial"), false).toBool());
    ui->serialPatternEdit->setText(settings.value(QStringLiteral("serialPattern")).toString());
    ui->lineEditOperator->setText(settings.value(QStringLiteral("operator")).toString());
    const QDateTime shift = settings.value(QStringLiteral("shiftStart")).toDateTime();
    // A missing or invalid value falls back to the start of today.
    ui->shiftStartEdit->setDateTime(shift.isValid() ? shift : startOfToday());
    // Set outright: setChecked() emits toggled only when the state changes.
    ui->serialPatternEdit->setEnabled(ui->askSerialCheck->isChecked());
}

void StationSetupPage::saveSettings() const
{
    QSettings settings;
    // The field never holds the password (takePasswordFromField).
    settings.setValue(QStringLiteral("store"), ui->storeEdit->text().trimmed());
    settings.setValue(QStringLiteral("address"), ui->addressEdit->text().trimmed());
    settings.setValue(QStringLiteral("port"), ui->portSpin->value());
    settings.setValue(QStringLiteral("stationName"), ui->stationNameEdit->text().trimmed());
    settings.setValue(QStringLiteral("product"), ui->productCombo->currentData().toString());
    settings.setValue(QStringLiteral("init"), ui->initCheck->isChecked());
    settings.setValue(QStringLiteral("askSerial"), ui->askSerialCheck->isChecked());
    settings.setValue(QStringLiteral("serialPattern"), ui->serialPatternEdit->text().trimmed());
    settings.setValue(QStringLiteral("operator"), ui->lineEditOperator->text().trimmed());
    settings.setValue(QStringLiteral("shiftStart"), ui->shiftStartEdit->dateTime());
}
