#ifndef STATIONLINEVIEW_H
#define STATIONLINEVIEW_H

#include "stationview.h"

#include <QObject>
#include <QVector>

class QDateTime;
class QStandardItemModel;
class QTimer;
class RecordStore;

namespace Ui
{
class StationWindow;
}

// The Line tab of the station window: every station on the store with its
// shift's counts and last unit, and the records left per product. While the
// tab is shown it asks to be read again every few seconds; on PostgreSQL
// within a second of the store telling of new events, and every half minute
// besides.
class StationLineView : public QObject
{
    Q_OBJECT
public:
    // ui: the window's form, whose Line tab this fills; it outlives this.
    explicit StationLineView(Ui::StationWindow *ui, QObject *parent = nullptr);

    // Reads the line from the store, counting since the shift's start; a
    // product below warnBelow records is marked low. False, with error set
    // and the tables as they were, when the store cannot be read.
    bool showLine(RecordStore &store, const QDateTime &since, int warnBelow, QString *error);
    // The line could not be read, and why.
    void showProblem(const QString &text);
    // Whether the store told of new events since the last look (PostgreSQL,
    // while the tab is shown): a look into the connection, no round trip.
    // The window's other reads on the same connection take the store's
    // notices with their replies, so they are looked for, not waited for.
    bool takeNotice(RecordStore &store);

signals:
    // The tab was shown, its timer ran out or Refresh was pressed.
    void refreshWanted();
    // Time to look whether the store told of new events (takeNotice()).
    void noticeWanted();

private:
    // Listens on store's connection while the tab is shown (PostgreSQL).
    void follow(RecordStore &store);
    void stopListening();
    void showStations(const QVector<Production::LineStation> &lineStations);
    void showProducts(const QVector<Production::ProductCount> &lineProducts, int warnBelow);

    Ui::StationWindow *ui;
    QStandardItemModel *stations;
    QStandardItemModel *products;
    QTimer *timer;
    QTimer *noticeTimer;
    int listenedSocket = -1; // the connection listened to, while it is
};

#endif // STATIONLINEVIEW_H
