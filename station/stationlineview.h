#ifndef STATIONLINEVIEW_H
#define STATIONLINEVIEW_H

#include "stationview.h"

#include <QObject>
#include <QVector>

class QDateTime;
class QSocketNotifier;
class QStandardItemModel;
class QTimer;
class RecordStore;

namespace Ui
{
class StationWindow;
}

// The Line tab of the station window: every station on the store with its
// shift's counts and last unit, and the records left per product. While the
// tab is shown it asks to be read again every few seconds; on PostgreSQL as
// soon as the store tells of new events, and every half minute besides.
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

signals:
    // The tab was shown, its timer ran out or Refresh was pressed.
    void refreshWanted();

private:
    // Listens on store's connection while the tab is shown (PostgreSQL).
    void follow(RecordStore &store);
    void dropNotifier();
    void showStations(const QVector<Production::LineStation> &lineStations);
    void showProducts(const QVector<Production::ProductCount> &lineProducts, int warnBelow);

    Ui::StationWindow *ui;
    QStandardItemModel *stations;
    QStandardItemModel *products;
    QTimer *timer;
    QSocketNotifier *notifier = nullptr; // on the listening connection's socket
};

#endif // STATIONLINEVIEW_H
