/*
 * Drives the Line tab: one item model for the stations and one for the products, a refresh timer
 * and a notice timer. The signals only ask the owner to read; the reading itself comes back
 * through showLine() and takeNotice(). showLine() takes the notices already waiting, reads the
 * line view, refills both tables and, while the tab is shown, starts following the store's event
 * connection. While following, the refresh timer slows to half a minute and noticeWanted fires
 * each second; stopListening() returns to five-second polling. listenedSocket, -1 when not
 * following, is the state these steps share.
 */
#include "stationlineview.h"
#include "ui_stationwindow.h"

#include "stationrows.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTime>
#include <QTimer>

using Production::AttemptVerdict;

namespace
{

// Polling interval when no event connection is followed; the label shows it in seconds.
constexpr int LineRefreshMs = 5000;
// Where the store tells of new events, the timer is only the safety net;
// what it told is looked for in the connection (no round trip) each second.
constexpr int NotifiedRefreshMs = 30000;
constexpr int NoticeCheckMs = 1000;

} // namespace

// The models and timers are children of this object and go with it; ui is only borrowed.
StationLineView::StationLineView(Ui::StationWindow *ui, QObject *parent)
    : QObject(parent), ui(ui), stations(new QStandardItemModel(this)),
      products(new QStandardItemModel(this)), timer(new QTimer(this)), noticeTimer(new QTimer(this))
{
    ui->lineStationsTable->setModel(stations);
    ui->lineProductsTable->setModel(products);
    // Row numbers mean nothing in these tables, so the vertical headers are hidden.
    for (QTableView *view : {ui->lineStationsTable, ui->lineProductsTable})
        view->verticalHeader()->hide();
    // An ignored horizontal policy lets a long status text be cut instead of widening the window.
    ui->lineUpdatedLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Labels that never widen the window take their row's width by stretch.
    ui->lineHeadLayout->setStretch(0, 1);

    connect(timer, &QTimer::timeout, this, &StationLineView::refreshWanted);
    timer->setInterval(LineRefreshMs);
    connect(noticeTimer, &QTimer::timeout, this, &StationLineView::noticeWanted);
    noticeTimer->setInterval(NoticeCheckMs);
    // The Line tab refreshes by itself while it is shown.
    connect(ui->tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (this->ui->tabs->widget(index) == this->ui->lineTab) {
            emit refreshWanted();
            timer->start();
        } else {
            timer->stop();
            // The notifications wait in the connection until the next look.
            stopListening();
        }
    });
    connect(ui->lineRefreshButton, &QPushButton::clicked, this, &StationLineView::refreshWanted);
}

bool StationLineView::showLine(RecordStore &store, const QDateTime &since, int warnBelow,
                               QString *error)
{
    // What the store told so far is read now.
    bool told = false;
    // A zero timeout with a predicate that never stops only takes what is already waiting; told is
    // dropped because the read below covers whatever those notices announced.
    if (listenedSocket >= 0)
        store.waitForEvents(
            0, [] { return false; }, &told);
    const Production::LineView view = Production::lineView(store, since);
    if (!view.ok()) {
        // A connection that failed is no longer listened to.
        stopListening();
        *error = view.error;
        return false;
    }
    showStations(view.stations);
    showProducts(view.products, warnBelow);
    // Following starts only while the tab is shown, matching the tab switch that stops it.
    if (ui->tabs->currentWidget() == ui->lineTab)
        follow(store);
    // The label tells the operator which mode is in force: event-driven or fixed polling.
    ui->lineUpdatedLabel->setText(
        listenedSocket >= 0 ? tr("Read at %1; refreshed as the store changes.")
                                  .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
                            : tr("Read at %1; refreshed every %2 s.")
                                  .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
                                  .arg(LineRefreshMs / 1000));
    return true;
}

void StationLineView::follow(RecordStore &store)
{
    const int socket = store.eventsSocket();
    // A negative socket means the store offers no event connection, and the line stays on plain
    // polling.
    if (socket >= 0 && socket == listenedSocket)
        return;
    stopListening();
    // A connection opened again is listened to anew.
    if (socket < 0 || !store.listenForEvents().ok())
        return;
    listenedSocket = socket;
    // The timer stays on as a slower safety net in case a notice is missed.
    timer->setInterval(NotifiedRefreshMs);
    noticeTimer->start();
}

bool StationLineView::takeNotice(RecordStore &store)
{
    bool told = false;
    // After the connection is opened again its socket differs, so nothing is looked for until
    // showLine() follows the new one.
    if (listenedSocket >= 0 && store.eventsSocket() == listenedSocket)
        store.waitForEvents(
            0, [] { return false; }, &told);
    return told;
}

void StationLineView::showProblem(const QString &text)
{
    ui->lineUpdatedLabel->setText(text);
}

void StationLineView::showStations(const QVector<Production::LineStation> &lineStations)
{
    stations->clear();
    stations->setHorizontalHeaderLabels({tr("Station"), tr("State"), tr("Passed"), tr("Failed"),
                                         tr("Yield"), tr("Last unit"), tr("Last seen"),
                                         tr("Last result")});
    for (const Production::LineStation &s : lineStations) {
        // Writing is shown in preference to Running when both hold.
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
        // A negative yield is shown as a dash instead of a number.
        const double yield = s.shift.yieldPercent();
        stations->appendRow(StationRows::row(
            {s.station, state, QString::number(s.shift.passed), QString::number(s.shift.failed),
             yield < 0 ? tr("–") : tr("%1 %").arg(yield, 0, 'f', 1),
             StationRows::unitShown(s.lastUnit), StationRows::localTime(s.lastSeen), last},
            StationRows::verdictColour(s.lastVerdict)));
    }
    StationRows::fitColumns(ui->lineStationsTable);
}

void StationLineView::showProducts(const QVector<Production::ProductCount> &lineProducts,
                                   int warnBelow)
{
    products->clear();
    products->setHorizontalHeaderLabels(
        {tr("Product"), tr("Family"), tr("Left"), tr("Of"), tr("Note")});
    for (const Production::ProductCount &p : lineProducts) {
        // A product at zero is low as well; its note says "none left" instead of "low".
        const bool low = p.available < warnBelow;
        products->appendRow(
            StationRows::row({p.product, p.family == QLatin1String("xg") ? tr("XG") : tr("Gigabit"),
                              QString::number(p.available), QString::number(p.total),
                              p.available == 0 ? tr("none left")
                              : low            ? tr("low")
                                               : QString()},
                             low ? QColor(0xff, 0xef, 0xc2) : QColor()));
    }
    StationRows::fitColumns(ui->lineProductsTable);
}

void StationLineView::stopListening()
{
    // Only the notice timer stops; the refresh timer keeps running at the short interval if it was
    // running.
    listenedSocket = -1;
    noticeTimer->stop();
    timer->setInterval(LineRefreshMs);
}
