#ifndef STATIONVIEW_H
#define STATIONVIEW_H

#include "recordstore.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <functional>

// What the station window and the line's supervisor read from the store:
// a station's attempts, its counters since the shift began, the records
// left per product and every station of the line. Read on the caller's
// connection; nothing here writes.
namespace Production
{

// Event kinds the station loop records besides the unit job's attempts.
extern const char SerialRefusedKind[]; // a scanned serial was not taken
extern const char StationStartKind[];  // a station loop began
extern const char StationStopKind[];   // a station loop ended

// How an attempt ended, as the station shows it.
enum class AttemptVerdict {
    Pass,             // the record was written (or recovered) and verified
    AlreadyInstalled, // the unit held its record; nothing written
    Fail,             // the unit does not hold a record of this attempt
    SerialRefused,    // the scanned serial was not taken; the unit was not touched
    NotCounted,       // a dry run, or no attempt of a unit at all
};
AttemptVerdict attemptVerdict(const EventRow &event);

struct StationAttempt {
    QDateTime time;
    AttemptVerdict verdict = AttemptVerdict::NotCounted;
    QString unit;
    QString product;
    QString sha256;
    QString word;   // the unit job's result word ("done", "unreachable", ...)
    QString reason; // FAIL and serial refused: why, in the loop's words
    QString operatorName;
};

struct StationAttempts : StoreResult {
    QVector<StationAttempt> rows; // newest first
};
// The newest limit attempts of a station, serial refusals included.
StationAttempts stationAttempts(RecordStore &store, const QString &station, int limit);

struct ShiftCounts {
    int passed = 0;
    int failed = 0;
    int alreadyInstalled = 0;
    int serialRefused = 0;
    // Passes among the attempts that wrote or failed, in percent; -1 without any.
    double yieldPercent() const;
};
struct ShiftCountsResult : StoreResult {
    ShiftCounts counts;
};
// A station's attempts since the shift began (every one when since is invalid).
ShiftCountsResult shiftCounts(RecordStore &store, const QString &station, const QDateTime &since);

struct ProductCount {
    QString product;
    QString family;
    int available = 0;
    int total = 0; // in any state
};
struct ProductCounts : StoreResult {
    QVector<ProductCount> products; // by family, then product
};
ProductCounts productCounts(RecordStore &store);

// One station of the line.
struct LineStation {
    QString station;
    bool running = false; // its loop began and has not ended
    bool writing = false; // it holds a claim: a unit is being written
    QDateTime lastSeen;   // its newest event
    QString lastUnit;     // of its newest attempt
    AttemptVerdict lastVerdict = AttemptVerdict::NotCounted;
    QString lastReason;
    QDateTime lastUnitAt;
    ShiftCounts shift;
};
struct LineView : StoreResult {
    QVector<LineStation> stations; // by name
    QVector<ProductCount> products;
};
// Every station that ever recorded an attempt or ran its loop on the store.
LineView lineView(RecordStore &store, const QDateTime &shiftStart);

// The file name offered for a shift's attempts: "attempts-line-1-2026-12-13-0600.csv",
// the station's name with every character a file name should not carry
// (a path's slash, a colon, a space) made a hyphen.
QString shiftExportName(const QString &station, const QDateTime &shiftStart);
// A chosen path with ".csv" added when it has no suffix of its own.
QString withCsvSuffix(const QString &path);
// A station's attempts since the shift began, as CSV (attemptsCsvHeader()),
// each row handed to write as the store gives it; the rows written.
struct ShiftExport : StoreResult {
    int rows = 0;
};
ShiftExport eachShiftAttemptCsv(RecordStore &store, const QString &station,
                                const QDateTime &shiftStart,
                                const std::function<void(const QString &)> &write);

} // namespace Production

#endif // STATIONVIEW_H
