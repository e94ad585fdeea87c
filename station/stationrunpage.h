#ifndef STATIONRUNPAGE_H
#define STATIONRUNPAGE_H

#include "station.h"
#include "stationview.h"

#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVector>

class QLabel;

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
    // A line below the state's own, replacing the last hint.
    void setHint(const QString &hint);
    // PASS or FAIL for the unit, with its record and reason in a few words.
    void showUnit(const Production::UnitResult &result);
    // The run's settings on one line after its status.
    void showHeader(const QString &status, const QString &station,
                    const Production::StationSettings &settings);
    void showCounts(const Production::ShiftCounts &counts);
    // Records left per family, as the loop tells them.
    void showPool(const QMap<QString, int> &available, bool low, int warnBelow);
    // Records left per product, as the store holds them.
    void showProducts(const QVector<Production::ProductCount> &products, int warnBelow);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setElided(QLabel *label, const QString &text);
    void elide(QLabel *label);
    void showLow(const QString &text, bool low);

    Ui::StationWindow *ui;
    QStringList shownLines; // the result's lines, without the hint
};

#endif // STATIONRUNPAGE_H
