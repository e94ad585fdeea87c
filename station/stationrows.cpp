/*
 * Helpers shared by the station's tables: a pastel background per verdict, a local timestamp text,
 * a short form of a loop-made unit name, a row of items that each carry their text as tooltip, and
 * column sizing in which the last column takes the width left.
 */
#include "stationrows.h"

#include <QDateTime>
#include <QHeaderView>
#include <QRegularExpression>
#include <QStandardItem>
#include <QTableView>

namespace StationRows
{

QColor verdictColour(Production::AttemptVerdict verdict)
{
    switch (verdict) {
    case Production::AttemptVerdict::Pass:
        return QColor(0xd4, 0xf0, 0xda);
    case Production::AttemptVerdict::Fail:
        return QColor(0xf8, 0xd3, 0xd1);
    case Production::AttemptVerdict::AlreadyInstalled:
        return QColor(0xd9, 0xe7, 0xf7);
    case Production::AttemptVerdict::SerialRefused:
        return QColor(0xff, 0xef, 0xc2);
    case Production::AttemptVerdict::NotCounted:
        break;
    }
    return QColor();
}

QString localTime(const QDateTime &time)
{
    // Converted to local time first, so every time shows in the station's own zone whatever zone
    // it carries.
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QString();
}

QString unitShown(const QString &unit)
{
    // Compiled once; a name ending in a space, 8 digits, "T", 6 digits, "Z", a space, 8 lowercase
    // hex digits and " unit 3" gives "unit 3", and any other text is returned as it is.
    static const QRegularExpression runUnit(
        QStringLiteral("^.+ \\d{8}T\\d{6}Z [0-9a-f]{8} (unit \\d+)$"));
    const auto match = runUnit.match(unit);
    return match.hasMatch() ? match.captured(1) : unit;
}

QList<QStandardItem *> row(const QStringList &texts, const QColor &colour)
{
    QList<QStandardItem *> items;
    for (const QString &text : texts) {
        auto *item = new QStandardItem(text);
        item->setToolTip(text);
        if (colour.isValid()) {
            item->setBackground(colour);
            // Black text keeps a coloured row readable when the palette's own text colour is
            // light.
            item->setForeground(QColor(Qt::black));
        }
        items << item;
    }
    return items;
}

void fitColumns(QTableView *view)
{
    QHeaderView *header = view->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // A view without a model has no last column to stretch.
    const int columns = view->model() ? view->model()->columnCount() : 0;
    if (columns > 0)
        header->setSectionResizeMode(columns - 1, QHeaderView::Stretch);
}

} // namespace StationRows
