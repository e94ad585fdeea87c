#ifndef STATIONROWS_H
#define STATIONROWS_H

#include "stationview.h"

#include <QColor>
#include <QList>
#include <QString>

class QDateTime;
class QStandardItem;
class QTableView;

// The rows of the station window's tables, the same in the attempts table
// and on the Line tab.
namespace StationRows
{

// A verdict's row colour; invalid for an attempt that is not counted.
// Colour is never the only sign: the row's word says the same.
QColor verdictColour(Production::AttemptVerdict verdict);

// Local time to the second; empty for an invalid time.
QString localTime(const QDateTime &time);

// "unit 3" for the name the loop gives an unnamed unit in the store
// ("<station> <start> <run> unit 3"); a serial as it is.
QString unitShown(const QString &unit);

// One row of texts, each with its tooltip, on the colour when it is valid.
QList<QStandardItem *> row(const QStringList &texts, const QColor &colour);

// The columns fit their contents; the last, the longest text, takes the
// width that is left and is cut there (its tooltip holds it whole).
void fitColumns(QTableView *view);

} // namespace StationRows

#endif // STATIONROWS_H
