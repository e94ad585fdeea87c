/*
 * Fills the run page of the station window from the runner's signals and the store's counts.
 * setState() sets the large word and the result frame's colour, and keeps the lines; setHint()
 * then builds the field from those lines and an optional hint, eliding each one to the label's
 * width and keeping at most ReasonLines of them. The header and records-left labels hold their
 * full text in the tooltip, and elide() cuts it again whenever the event filter sees them resized.
 * Records-left text passes through showLow(), which remembers it while a lost store's message
 * takes its place and puts it back once the store is read again.
 */
#include "stationrunpage.h"
#include "ui_stationwindow.h"

#include "recordstore.h"

#include <QEvent>
#include <QTime>

namespace
{

// The reason field's fixed height holds this many lines, and setHint() drops lines beyond it.
constexpr int ReasonLines = 4;

// Colour is never the only sign: the words say the same.
const char passStyle[] = "#resultFrame { background-color: #1a7f37; } QLabel { color: white; }";
const char failStyle[] = "#resultFrame { background-color: #c62828; } QLabel { color: white; }";
const char busyStyle[] = "#resultFrame { background-color: #fff3c4; } QLabel { color: black; }";
// An empty sheet clears whatever colour the frame had before.
const char idleStyle[] = "";
// Used on poolLabel, not on the result frame.
const char warnStyle[] = "color: #b45309; font-weight: bold;";

// Idle falls through to the empty sheet.
QString styleOf(StationRunPage::Look look)
{
    switch (look) {
    case StationRunPage::Look::Busy:
        return QString::fromLatin1(busyStyle);
    case StationRunPage::Look::Pass:
        return QString::fromLatin1(passStyle);
    case StationRunPage::Look::Fail:
        return QString::fromLatin1(failStyle);
    case StationRunPage::Look::Idle:
        break;
    }
    return QString::fromLatin1(idleStyle);
}

} // namespace

StationRunPage::StationRunPage(Ui::StationWindow *ui, QObject *parent) : QObject(parent), ui(ui)
{
    // The result field never asks for more room than it has: long texts wrap
    // or are cut, the window keeps its size.
    ui->stateLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // One text line plus a margin, and Ignored horizontally: the label takes the width the layout
    // gives it and never widens the window.
    ui->stateLabel->setFixedHeight(ui->stateLabel->fontMetrics().height() + 8);
    ui->reasonLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Room for exactly ReasonLines lines: with a line spacing of 16 px, that is 16 × 4 + 4 = 68
    // px.
    ui->reasonLabel->setFixedHeight(ui->reasonLabel->fontMetrics().lineSpacing() * ReasonLines + 4);
    ui->headerLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Only the header and pool labels are filtered; eventFilter() cuts them again on each resize.
    ui->headerLabel->installEventFilter(this);
    ui->poolLabel->installEventFilter(this);
    ui->poolLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->poolLabel->setFixedHeight(ui->poolLabel->fontMetrics().height() + 4);
    // The page not shown reckons its frame's hint only once shown: the
    // frame's least height is set outright.
    ui->resultLayout->activate();
    ui->resultFrame->setMinimumHeight(ui->resultFrame->minimumSizeHint().height());
}

void StationRunPage::setState(const QString &word, const QStringList &lines, Look look)
{
    ui->stateLabel->setText(word);
    // Screen readers say the word itself.
    ui->stateLabel->setAccessibleName(word);
    ui->resultFrame->setStyleSheet(styleOf(look));
    // The previous unit's tooltip is cleared here; showUnit() sets its own after calling
    // setState().
    ui->reasonLabel->setToolTip(QString());
    // Kept so that a later setHint() can rebuild the field without losing them.
    shownLines = lines;
    // A new state starts without a hint.
    setHint(QString());
}

void StationRunPage::showPhase(Production::StationPhase phase)
{
    using Production::StationPhase;
    switch (phase) {
    case StationPhase::StoreWaiting:
        setState(tr("Store unreachable"),
                 // Two short lines: one long line is cut to the field's width.
                 {tr("Waiting for the record store."), tr("No unit is taken until it is back.")},
                 Look::Idle);
        break;
    case StationPhase::AskingSerial:
        setState(tr("Scan the serial"), {tr("Scan the barcode, or type it and press Enter.")},
                 Look::Busy);
        break;
    case StationPhase::Writing:
        setState(tr("Writing…"), {tr("Do not remove the unit.")}, Look::Busy);
        break;
    // Every other phase shows the waiting text.
    default:
        setState(tr("Waiting for a unit"), {tr("Insert the next unit into the fixture.")},
                 Look::Idle);
        break;
    }
}

void StationRunPage::showSerialRefused(const QString &why)
{
    // why is placed before the request: "Wrong format" becomes "Wrong format. Scan again."
    setState(tr("Scan the serial"), {tr("%1. Scan again.").arg(why)}, Look::Busy);
}

void StationRunPage::showSerialWithdrawn()
{
    setState(tr("Waiting for a unit"),
             {tr("Unit removed; its serial was not taken."),
              tr("Insert the next unit into the fixture.")},
             Look::Idle);
}

void StationRunPage::setHint(const QString &hint)
{
    // The hint always goes after the state's own lines.
    QStringList lines = shownLines;
    if (!hint.isEmpty())
        lines << hint;
    // Each line cut to the field's width: a long unit name never wraps the
    // hint out of sight.
    const QFontMetrics metrics(ui->reasonLabel->font());
    const int width = ui->reasonLabel->contentsRect().width();
    // While the label is 50 px wide or less, as before it is laid out, lines are kept whole.
    if (width > 50)
        for (QString &line : lines)
            line = metrics.elidedText(line, Qt::ElideMiddle, width);
    // The line before the last is removed each time, so the hint survives: [a, b, c, d, h] becomes
    // [a, b, c, h].
    while (lines.size() > ReasonLines)
        lines.removeAt(lines.size() - 2);
    ui->reasonLabel->setText(lines.join(QLatin1Char('\n')));
}

void StationRunPage::showUnit(const Production::UnitResult &result)
{
    // Short lines: the unit, its record, the reason in a few words.
    QStringList lines;
    // The unit, then its product and the first 12 characters of its sha256 when they are given,
    // joined by " · ".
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
        // A FAIL shows its short reason, then the next step when there is one.
        lines << result.shortReason;
        if (!result.nextStep.isEmpty())
            lines << tr("Next: %1").arg(result.nextStep);
    }
    setState(result.pass ? tr("PASS") : tr("FAIL"), lines, result.pass ? Look::Pass : Look::Fail);
    // The whole account, for whoever looks closer.
    ui->reasonLabel->setToolTip(result.reason);
}

void StationRunPage::showStopped(const Production::UnitResult *last)
{
    QStringList lines;
    // The unit and its result each on a line: a long unit name cuts neither.
    if (last)
        lines << tr("Last unit: %1").arg(last->unit)
              << (last->pass ? tr("PASS") : tr("FAIL: %1").arg(last->shortReason));
    lines << tr("Press Start to go on.");
    setState(tr("Stopped"), lines, Look::Idle);
}

void StationRunPage::showHeader(const QString &status, const QString &station,
                                const Production::StationSettings &settings)
{
    // An empty setting shows "default store"; otherwise the field's text is shown, not
    // settings.storeUrl.
    const QString store =
        settings.storeUrl.isEmpty() ? tr("default store") : ui->storeEdit->text().trimmed();
    // The long store path last: it is what a narrow window cuts.
    const QStringList parts = {
        status,
        tr("Station: %1").arg(station),
        tr("Product: %1").arg(settings.product.isEmpty() ? tr("any") : settings.product),
        tr("Operator: %1")
            .arg(settings.operatorName.isEmpty() ? tr("not given") : settings.operatorName),
        tr("Initialize: %1").arg(settings.init ? tr("yes") : tr("no")),
        tr("Shift from %1")
            .arg(ui->shiftStartEdit->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
        tr("Store: %1").arg(store)};
    // Through setElided(), so the whole header stays in the tooltip.
    setElided(ui->headerLabel, parts.join(QStringLiteral("  ·  ")));
}

void StationRunPage::showCounts(const Production::ShiftCounts &counts)
{
    ui->passedLabel->setText(tr("Passed: %1").arg(counts.passed));
    ui->failedLabel->setText(tr("Failed: %1").arg(counts.failed));
    ui->installedLabel->setText(tr("Already installed: %1").arg(counts.alreadyInstalled));
    ui->refusedLabel->setText(tr("Serials refused: %1").arg(counts.serialRefused));
    const double yield = counts.yieldPercent();
    // A negative yield shows a dash; otherwise it is shown with one decimal, so 97.26 becomes
    // "97.3 %".
    ui->yieldLabel->setText(yield < 0 ? tr("Yield: –") : tr("Yield: %1 %").arg(yield, 0, 'f', 1));
}

bool StationRunPage::readCounts(RecordStore &store, const QString &station, QString *error)
{
    // Counted from the store since the moment in the shift field.
    const Production::ShiftCountsResult counted =
        Production::shiftCounts(store, station, ui->shiftStartEdit->dateTime());
    // On failure the counters shown stay as they were.
    if (!counted.ok()) {
        *error = counted.error;
        return false;
    }
    showCounts(counted.counts);
    return true;
}

void StationRunPage::showPool(const QMap<QString, int> &available, bool low, int warnBelow)
{
    QStringList parts;
    QStringList lowFamilies;
    for (auto it = available.cbegin(); it != available.cend(); ++it) {
        // The key "xg" reads as XG; any other key reads as Gigabit.
        const QString family = it.key() == QLatin1String("xg") ? tr("XG") : tr("Gigabit");
        // %n picks the plural form from the count.
        parts << tr("%1: %n left", nullptr, it.value()).arg(family);
        // The families below warnBelow are gathered here, but a warning is shown only when the
        // loop also reports low.
        if (it.value() < warnBelow)
            lowFamilies << family;
    }
    QString text = tr("Records left: %1").arg(parts.join(QStringLiteral(", ")));
    // The loop tells whether a family shown is below the threshold.
    const bool warn = low && !lowFamilies.isEmpty();
    if (warn)
        text += QStringLiteral("  —  ") + tr("Warning: %1 below %2 records; import more.")
                                              .arg(lowFamilies.join(QStringLiteral(", ")))
                                              .arg(warnBelow);
    showLow(text, warn);
}

void StationRunPage::showProducts(const QVector<Production::ProductCount> &products, int warnBelow)
{
    QStringList parts;
    QStringList low;
    // Unlike showPool(), the warning rests only on this threshold.
    for (const Production::ProductCount &p : products) {
        parts << tr("%1: %2").arg(p.product).arg(p.available);
        if (p.available < warnBelow)
            low << p.product;
    }
    QString text =
        tr("Records left: %1").arg(parts.isEmpty() ? tr("none") : parts.join(QStringLiteral(", ")));
    if (!low.isEmpty())
        text += QStringLiteral("  —  ") + tr("Warning: %1 below %2 records; import more.")
                                              .arg(low.join(QStringLiteral(", ")))
                                              .arg(warnBelow);
    showLow(text, !low.isEmpty());
}

void StationRunPage::showStorePool(const StoreStatus &status, const QString &product, int warnBelow)
{
    // With no product, the loop's map per family is used as it is. With one, the Available counts
    // of that product are summed per family; other states add 0 but still list the family. For
    // example, 5 Available and 3 in another state in xg gives xg: 5.
    QMap<QString, int> available;
    if (product.isEmpty()) {
        available = status.available;
    } else {
        for (const StateCount &c : status.counts)
            if (c.product == product)
                available[c.family] += c.state == RecordState::Available ? c.count : 0;
    }
    bool low = false;
    // Low when any family is below warnBelow; an empty map is never low.
    for (const int left : available)
        low = low || left < warnBelow;
    showPool(available, low, warnBelow);
}

void StationRunPage::showStoreLost(bool lost)
{
    // Only a change acts, so a repeated loss keeps the first time it was seen.
    if (lost && !storeProblem) {
        // The time it was lost stays while it is lost.
        storeProblem = true;
        ui->poolLabel->setStyleSheet(QString::fromLatin1(warnStyle));
        setElided(ui->poolLabel,
                  tr("Store unreachable since %1: counters and records left are as read then.")
                      .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    } else if (!lost && storeProblem) {
        storeProblem = false;
        // Shows the last records-left text that showLow() remembered while it was hidden.
        showLow(poolText, poolLow);
    }
}

void StationRunPage::showLow(const QString &text, bool low)
{
    // Stored even while hidden, so it can be restored when the store is back.
    poolText = text;
    poolLow = low;
    if (storeProblem)
        return; // shown once the store is read again
    ui->poolLabel->setStyleSheet(low ? QString::fromLatin1(warnStyle) : QString());
    setElided(ui->poolLabel, text);
}

void StationRunPage::setElided(QLabel *label, const QString &text)
{
    // The tooltip keeps the whole text; the label shows what its width takes.
    label->setToolTip(text);
    elide(label);
}

void StationRunPage::elide(QLabel *label)
{
    // The tooltip holds the full text, so the label can be cut again from it at any width.
    const QString text = label->toolTip();
    const int width = label->contentsRect().width();
    // At 50 px or less the text is left whole.
    label->setText(width > 50 ? label->fontMetrics().elidedText(text, Qt::ElideRight, width)
                              : text);
}

bool StationRunPage::eventFilter(QObject *watched, QEvent *event)
{
    // One-line labels are cut to their width whenever that changes.
    if ((watched == ui->headerLabel || watched == ui->poolLabel) && event->type() == QEvent::Resize)
        elide(static_cast<QLabel *>(watched));
    // The event is never consumed; the labels still get their resize.
    return QObject::eventFilter(watched, event);
}
