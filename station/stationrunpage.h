#ifndef STATIONRUNPAGE_H
#define STATIONRUNPAGE_H

#include "station.h"
#include "stationview.h"

#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVector>

class QLabel;
class RecordStore;
struct StoreStatus;

namespace Ui
{
class StationWindow;
}

// What the station window shows of a run: the header line, the large result
// field (a word, a few short lines and a hint below them), the shift's
// counters and the records left. Long texts are cut to their labels' width,
// never widening the window; the labels' tooltips hold them whole.
class StationRunPage : public QObject
{
    Q_OBJECT
public:
    // The result field's colours.
    enum class Look { Idle, Busy, Pass, Fail };

    // ui: the window's form, whose run page this fills; it outlives this.
    explicit StationRunPage(Ui::StationWindow *ui, QObject *parent = nullptr);

    void setState(const QString &word, const QStringList &lines, Look look);
    // The field of a phase that shows no unit's result: waiting for a unit or
    // the store, asking for the serial, writing.
    void showPhase(Production::StationPhase phase);
    // The loop's own words; it asks again for the same unit.
    void showSerialRefused(const QString &why);
    void showSerialWithdrawn();
    // A line below the state's own, replacing the last hint.
    void setHint(const QString &hint);
    // PASS or FAIL for the unit, with its record and reason in a few words.
    void showUnit(const Production::UnitResult &result);
    // Stopped, in neutral colours: a unit put in now is not written. The last
    // result, when there is one, in words only.
    void showStopped(const Production::UnitResult *last);
    // The run's settings on one line after its status.
    void showHeader(const QString &status, const QString &station,
                    const Production::StationSettings &settings);
    void showCounts(const Production::ShiftCounts &counts);
    // The station's counters since the shift's start, from the store; false
    // with error set when it cannot be read.
    bool readCounts(RecordStore &store, const QString &station, QString *error);
    // Records left per family, as the loop tells them.
    void showPool(const QMap<QString, int> &available, bool low, int warnBelow);
    // Records left per product, as the store holds them.
    void showProducts(const QVector<Production::ProductCount> &products, int warnBelow);
    // Records left as the loop counts them (per family, or of the product
    // when one is set), read from the store while the station runs.
    void showStorePool(const StoreStatus &status, const QString &product, int warnBelow);
    // The store is lost (since when, in the records' line: the counters and
    // records left are not current), or read again.
    void showStoreLost(bool lost);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setElided(QLabel *label, const QString &text);
    void elide(QLabel *label);
    void showLow(const QString &text, bool low);

    Ui::StationWindow *ui;
    QStringList shownLines; // the result's lines, without the hint
    QString poolText;       // the records left, shown unless the store is lost
    bool poolLow = false;
    bool storeProblem = false;
};

#endif // STATIONRUNPAGE_H
