#ifndef UNITEND_H
#define UNITEND_H

#include "results.h"

#include <QString>

// The one table of how things end: every exit code vorla-mpc documents, with
// its result word, its meaning and its help text, and every way a unit's job
// ends, with its exit code and whether the unit passes. The command line's
// help and texts, the station, the windows, batch counts and reports read
// these tables and hold none of their own.

enum ExitCode {
    ExitDone = 0,
    ExitInternal = 1,
    ExitUsage = 2,
    ExitFile = 3, // also: the record store refuses, has none left, or cannot be used
    ExitUnreachable = 4,
    ExitMismatch = 5,
    ExitRefused = 6,
    ExitVerifyFailed = 7,
    ExitAnsweredNo = 8,
    ExitBatchFailed = 9,
    ExitHistoryBroken = 10, // pool verify: an event or a record was changed
    ExitInterrupted = 130,
};

struct ExitCodeInfo {
    ExitCode code;
    const char *word;    // the result word of a failure known only by its code
    const char *meaning; // in a failed outcome line: "failed (device not reachable)"
    const char *help;    // the help's entry, lines wrapped at 72 columns
};

// Every documented exit code, in ascending order.
const ExitCodeInfo *exitCodeTable(int *count);
// The entry of code; the internal error's for a code not in the table.
const ExitCodeInfo &exitCodeInfo(int code);
// Any code a command could end with that is not in the table (a crash, a
// code of another program) is reported as an internal error.
int documentedExitCode(int code);
QString exitCodeWord(int code);
QString exitCodeMeaning(int code);
// "Exit codes:" and the table, as the help prints it.
QString exitCodesHelp();

namespace Production
{

// Every way a unit's job can end. A result starts as NotRun, never as done;
// each end has its own exit code and result word (unitEndExitCode,
// unitEndWord).
enum class UnitEnd {
    NotRun,            // the job never started (a batch row after a stop)
    Written,           // written, and read back equal unless verification was off
    AlreadyInstalled,  // the unit held the record already; nothing written
    Recovered,         // the unit held its own claimed or uncertain record whole: now installed
    SkippedDone,       // the store shows this unit done; the device was not touched
    DryRun,            // everything up to the confirmation; nothing claimed or written
    Unreachable,       // a read the job needed was not answered; nothing written
    WrongFamily,       // the record is of the other family, or the unit changed before the write
    HoldsOtherRecord,  // the unit holds another valid record (and no replace was asked)
    InstalledForOther, // the unit holds a record the store shows installed for another unit
    DeviceRefused,     // an enable, a write or an extension chunk was not acknowledged
    LeftWritable,      // write enable could not be switched off afterwards
    VerifyFailed,      // read back differs, or the read-back went unanswered
    AnsweredNo,        // the operator did not confirm
    Checked,           // a check or a read found what it looked for; nothing written
    Interrupted,       // a stop ended it; write enable was switched off
    RecordUnusable,    // the record (or a backup of the unit) cannot be used
    OutputFailed,      // a file the job writes (a backup) could not be written; nothing written
    StoreRefused,      // the store's rules forbid it: record in use, retired, changed, unit taken
    FixtureHeld,       // a station holds the unit's address and port; nothing was sent
    NoneLeft,          // no record of the unit's family (and product) left in the pool
    StoreFailed,       // the store cannot be used; nothing written
    NotRecorded,       // the device work ended, the store could not record it
    ClaimReleased,     // the claim was released while the unit was written
    BadTarget,         // the device address or port cannot be used
    Internal,          // a fault of the program
};

// The end an operation's outcome alone gives.
UnitEnd unitEndFor(Outcome outcome);

int unitEndExitCode(UnitEnd end);
// The result word of the JSON result, the journal and the report ("done",
// "unreachable", ...).
QString unitEndWord(UnitEnd end);
// What the operator does with the unit after a failure; empty when the end
// asks nothing of them (a pass, a dry run, a check, an answer of no).
QString unitEndNextStep(UnitEnd end);
// Whether the unit holds its record now (a PASS).
bool unitEndPasses(UnitEnd end);
// A job that never started has no exit code: JSON and reports show null
// (a report row, -1 in memory).
bool unitEndHasExitCode(UnitEnd end);

} // namespace Production

#endif // UNITEND_H
