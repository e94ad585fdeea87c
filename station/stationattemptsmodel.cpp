/*
 * Fills a table model with the newest attempts of one station, read from the record store through
 * Production::stationAttempts. read() turns each attempt into its row texts with rowTexts(),
 * compares them with the texts last shown, and rebuilds the rows only when they differ, each in
 * its verdict's colour from StationRows.
 */
#include "stationattemptsmodel.h"

#include "stationrows.h"
#include "stationview.h"

using Production::AttemptVerdict;

namespace
{

// The most attempts read and shown at once.
constexpr int TableRows = 200;

} // namespace

StationAttemptsModel::StationAttemptsModel(QObject *parent) : QStandardItemModel(parent) {}

bool StationAttemptsModel::read(RecordStore &store, const QString &station, QString *error)
{
    const Production::StationAttempts list = Production::stationAttempts(store, station, TableRows);
    if (!list.ok()) {
        if (error)
            *error = list.error;
        return false;
    }
    // Rebuilt only when something changed: a refresh keeps the operator's
    // place in the table.
    QVector<QStringList> texts;
    for (const Production::StationAttempt &a : list.rows)
        texts << rowTexts(a);
    // columnCount() is zero before the first successful read, so even an empty first list still
    // gets its header row.
    if (texts == shown && columnCount() > 0)
        return true;
    shown = texts;
    // clear() drops the header labels too, which is why they are set again each time.
    clear();
    setHorizontalHeaderLabels(
        {tr("Time"), tr("Result"), tr("Unit"), tr("Product"), tr("SHA-256"), tr("Reason")});
    for (int i = 0; i < texts.size(); ++i)
        appendRow(
            StationRows::row(texts.at(i), StationRows::verdictColour(list.rows.at(i).verdict)));
    return true;
}

QStringList StationAttemptsModel::rowTexts(const Production::StationAttempt &a) const
{
    QString word;
    switch (a.verdict) {
    case AttemptVerdict::Pass:
        word = tr("PASS");
        break;
    case AttemptVerdict::Fail:
        word = tr("FAIL");
        break;
    case AttemptVerdict::AlreadyInstalled:
        word = tr("Already installed");
        break;
    case AttemptVerdict::SerialRefused:
        word = tr("Serial refused");
        break;
    // An attempt that is not counted shows the word the store gave it, and its row gets no colour.
    case AttemptVerdict::NotCounted:
        word = a.word;
        break;
    }
    const bool withReason =
        a.verdict == AttemptVerdict::Fail || a.verdict == AttemptVerdict::SerialRefused;
    // Only the first 12 characters of the SHA-256 are shown.
    return {StationRows::localTime(a.time),
            word,
            StationRows::unitShown(a.unit),
            a.product,
            a.sha256.left(12),
            withReason ? a.reason : QString()};
}
