#include "stationattemptsmodel.h"

#include "stationrows.h"
#include "stationview.h"

using Production::AttemptVerdict;

namespace
{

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
    clear();
    setHorizontalHeaderLabels(
        {tr("Time"), tr("Result"), tr("Unit"), tr("Product"), tr("SHA-256"), tr("Reason")});
    for (const Production::StationAttempt &a : list.rows) {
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
        case AttemptVerdict::NotCounted:
            word = a.word;
            break;
        }
        const bool withReason =
            a.verdict == AttemptVerdict::Fail || a.verdict == AttemptVerdict::SerialRefused;
        appendRow(
            StationRows::row({StationRows::localTime(a.time), word, StationRows::unitShown(a.unit),
                              a.product, a.sha256.left(12), withReason ? a.reason : QString()},
                             StationRows::verdictColour(a.verdict)));
    }
    return true;
}
