/*
 * Maps exit codes and unit-job ends to their words, meanings, help text and pass flags, using two
 * constant tables searched in order. The exit-code functions look codes up in exitCodes. The
 * Production functions look ends up in endTable, and unitEndWord falls back to the exit-code table
 * for an end without a word of its own. A lookup of anything absent lands on the internal-error
 * entry of either table, so every caller gets text.
 */
#include "unitend.h"

namespace
{

// Kept in ascending order of code, as the header promises, with the internal error second, because
// exitCodeInfo's fallback takes index 1. Help strings carry their own line breaks, and
// exitCodesHelp indents them.
constexpr ExitCodeInfo exitCodes[] = {
    {ExitDone, "done", "done", "done (an already installed record included)"},
    {ExitInternal, "internal-error", "internal error", "internal error"},
    {ExitUsage, "invalid-input", "usage error", "usage error (nothing was sent)"},
    {ExitFile, "file-error", "file error",
     "file error: a file cannot be read or written, is not a regular file, has\n"
     "the wrong size or an unknown product; an output file exists (batch\n"
     "--report without --overwrite), is an input, a file of the record store\n"
     "or a symbolic link; the journal could not be appended after the device\n"
     "work; the record store cannot be used, refuses the record or has none\n"
     "left"},
    {ExitUnreachable, "unreachable", "device not reachable",
     "device not reachable (nothing was written); scan: no address answered"},
    {ExitMismatch, "mismatch", "file and device do not match",
     "file and device do not match: another family (also when it changes\n"
     "before the enable), a different record on the device (see --replace),\n"
     "a backup not of the device's family (see --force)"},
    {ExitRefused, "refused", "device refused",
     "device refused: an enable, a write or an extension-area chunk was not\n"
     "acknowledged, or write enable could not be switched off afterwards"},
    {ExitVerifyFailed, "verify-failed", "verification failed",
     "verification failed, or the read-back got no or a short reply"},
    {ExitAnsweredNo, "cancelled", "answered no", "the operator answered no"},
    {ExitBatchFailed, "internal-error", "batch rows failed",
     "one or more batch rows failed; scan: a unit disagrees with the store"},
    {ExitHistoryBroken, "history-broken", "the store's history is broken",
     "pool verify: an event of the store's history or a record's bytes were\n"
     "changed or removed after the fact; the error names the first"},
    {ExitInterrupted, "interrupted", "interrupted",
     "interrupted by a signal that would end it (SIGINT, SIGTERM, SIGHUP,\n"
     "SIGUSR1, ...); write enable was switched off"},
};

} // namespace

// The count comes from the array's size (twelve entries here), so adding an entry needs no other
// change.
const ExitCodeInfo *exitCodeTable(int *count)
{
    *count = int(sizeof exitCodes / sizeof exitCodes[0]);
    return exitCodes;
}

const ExitCodeInfo &exitCodeInfo(int code)
{
    for (const ExitCodeInfo &info : exitCodes)
        if (info.code == code)
            return info;
    // A code not in the table, such as 139 from a crash, gets the internal error's entry, so
    // documentedExitCode(139) gives 1.
    return exitCodes[1];
}

int documentedExitCode(int code)
{
    return exitCodeInfo(code).code;
}

QString exitCodeWord(int code)
{
    return QString::fromLatin1(exitCodeInfo(code).word);
}

QString exitCodeMeaning(int code)
{
    return QString::fromLatin1(exitCodeInfo(code).meaning);
}

QString exitCodesHelp()
{
    QString text = QStringLiteral("\nExit codes:\n");
    for (const ExitCodeInfo &info : exitCodes) {
        const QString number = QString::number(info.code);
        QString help = QString::fromLatin1(info.help);
        // Continuation lines are indented by seven spaces: the two of the margin plus the five of
        // the number column. For code 3 the first line is two spaces, "3" padded to five, then the
        // text, and each wrapped line starts under that text.
        help.replace(QLatin1Char('\n'), QStringLiteral("\n       "));
        text += QStringLiteral("  ") + number.leftJustified(5) + help + QLatin1Char('\n');
    }
    return text;
}

namespace Production
{

namespace
{

// passes is true only for Written, AlreadyInstalled, Recovered and SkippedDone, which is why
// DryRun and Checked exit 0 yet do not pass.
struct EndInfo {
    UnitEnd end;
    ExitCode exitCode;
    bool passes;
    const char *word; // nullptr: the exit code's word
    const char *next; // what the operator does with the unit now; nullptr: nothing
};

// How a unit's job ends. Most ends take the word of their exit code; those
// that pass without a write, a job that never ran, and the record store's
// ends (all exit 3, which a file error shares) have their own. Each
// failure says what to do with the unit, in words that fit a station and the
// command line alike.
constexpr EndInfo endTable[] = {
    {UnitEnd::NotRun, ExitInternal, false, "not-run", "run it again; nothing was sent to the unit"},
    {UnitEnd::Written, ExitDone, true, nullptr, nullptr},
    {UnitEnd::AlreadyInstalled, ExitDone, true, nullptr, nullptr},
    {UnitEnd::Recovered, ExitDone, true, nullptr, nullptr},
    {UnitEnd::SkippedDone, ExitDone, true, "skipped", nullptr},
    {UnitEnd::DryRun, ExitDone, false, "dry-run", nullptr},
    {UnitEnd::Unreachable, ExitUnreachable, false, nullptr,
     "check the unit's power and cable, then try again"},
    {UnitEnd::WrongFamily, ExitMismatch, false, nullptr,
     "set the unit aside for a line of its family"},
    {UnitEnd::HoldsOtherRecord, ExitMismatch, false, nullptr,
     "set the unit aside for rework (a supervisor decides)"},
    {UnitEnd::InstalledForOther, ExitMismatch, false, nullptr,
     "set the unit aside for a supervisor (pool history)"},
    {UnitEnd::DeviceRefused, ExitRefused, false, nullptr,
     "try once more; if it fails again, set it aside for rework"},
    {UnitEnd::LeftWritable, ExitRefused, false, nullptr, "power-cycle the unit, then try again"},
    {UnitEnd::VerifyFailed, ExitVerifyFailed, false, nullptr,
     "try once more; if it fails again, set it aside for rework"},
    {UnitEnd::AnsweredNo, ExitAnsweredNo, false, nullptr, nullptr},
    {UnitEnd::Checked, ExitDone, false, nullptr, nullptr},
    {UnitEnd::Interrupted, ExitInterrupted, false, nullptr, "try again to finish the unit"},
    {UnitEnd::RecordUnusable, ExitFile, false, nullptr,
     "tell a supervisor; try again with another record"},
    {UnitEnd::OutputFailed, ExitFile, false, nullptr,
     "make room or choose another file, then try again"},
    {UnitEnd::StoreRefused, ExitFile, false, "store-refused",
     "set the unit aside for a supervisor (pool history)"},
    {UnitEnd::FixtureHeld, ExitFile, false, "fixture-held",
     "stop the other station at this fixture"},
    {UnitEnd::NoneLeft, ExitFile, false, "none-left",
     "import records of its family, then try again"},
    {UnitEnd::StoreFailed, ExitFile, false, "store-unavailable",
     "try again once the record store is back"},
    {UnitEnd::NotRecorded, ExitFile, false, "not-recorded",
     "set the unit aside for a supervisor (pool history)"},
    {UnitEnd::ClaimReleased, ExitFile, false, "claim-released",
     "set the unit aside for a supervisor (pool history)"},
    {UnitEnd::BadTarget, ExitUsage, false, nullptr, "check the device's address and port"},
    {UnitEnd::Internal, ExitInternal, false, nullptr,
     "set the unit aside; send the journal to the maintainers"},
};

const EndInfo &infoOf(UnitEnd end)
{
    for (const EndInfo &info : endTable)
        if (info.end == end)
            return info;
    // An end missing from the table falls back to the last row, Internal (exit 1, send the
    // journal), so Internal must stay last.
    return endTable[sizeof endTable / sizeof endTable[0] - 1];
}

} // namespace

int unitEndExitCode(UnitEnd end)
{
    return infoOf(end).exitCode;
}

QString unitEndWord(UnitEnd end)
{
    const EndInfo &info = infoOf(end);
    // A row with a null word borrows its exit code's word: Unreachable gives "unreachable".
    // StoreRefused exits 3 but gives "store-refused" rather than "file-error".
    return info.word ? QString::fromLatin1(info.word) : exitCodeWord(info.exitCode);
}

QString unitEndNextStep(UnitEnd end)
{
    const char *next = infoOf(end).next;
    // A null next step becomes an empty string, which the header reads as nothing asked of the
    // operator.
    return next ? QString::fromLatin1(next) : QString();
}

bool unitEndPasses(UnitEnd end)
{
    return infoOf(end).passes;
}

bool unitEndHasExitCode(UnitEnd end)
{
    // Only NotRun lacks an exit code, although its row carries ExitInternal, which unitEndExitCode
    // still returns.
    return end != UnitEnd::NotRun;
}

} // namespace Production
