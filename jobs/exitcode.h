#ifndef EXITCODE_H
#define EXITCODE_H

// The exit codes vorla-mpc documents. The production layer reports a unit's
// result in them too, so that the command line, the station and the station
// window tell one story.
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
    ExitInterrupted = 130,
};

#endif // EXITCODE_H
