// vorla-mpc pool verify: the store's chain of events and every record's
// bytes checked, for an auditor; exit 10 names the first thing broken.

#include "clitext.h"
#include "commandline.h"
#include "commands.h"
#include "output.h"
#include "recordstore.h"
#include "storeaccess.h"

#include <QJsonObject>

using namespace Cli;

// The whole chain of events and every record's bytes, for an auditor.
int poolVerify(const Options &o, RecordStore &store, const QString &url)
{
    // Any args count other than one is a usage error, reported before the store is checked at all.
    if (o.args.size() != 1) {
        printError(QStringLiteral("pool verify takes no arguments"));
        return ExitUsage;
    }
    // The verdict has two levels: ok() false means the check itself could not run, which is a file
    // error; whole false means it ran and found a break, which is ExitHistoryBroken.
    const EventChain::Verdict v = store.verifyHistory();
    if (!v.ok()) {
        printError(v.error);
        return ExitFile;
    }
    const int code = v.whole ? int(ExitDone) : int(ExitHistoryBroken);
    if (o.json) {
        QJsonObject line;
        line.insert(QStringLiteral("event"), QStringLiteral("verify"));
        line.insert(QStringLiteral("store"), shownStoreUrl(url));
        line.insert(QStringLiteral("whole"), v.whole);
        line.insert(QStringLiteral("events"), double(v.events));
        line.insert(QStringLiteral("records"), double(v.records));
        // An event id of 0 or less reads as no broken event (null), and an empty record name as no
        // broken record.
        line.insert(QStringLiteral("broken_event"),
                    v.brokenEvent > 0 ? QJsonValue(double(v.brokenEvent)) : QJsonValue());
        line.insert(QStringLiteral("broken_record"),
                    v.brokenRecord.isEmpty() ? QJsonValue() : QJsonValue(v.brokenRecord));
        if (!v.whole)
            line.insert(QStringLiteral("error"), v.why);
        // The line carries the same code the process returns, so a reader of the JSON need not see
        // the exit status.
        line.insert(QStringLiteral("exit_code"), code);
        printStdout(jsonLine(line));
        return code;
    }
    // In text mode a break goes to standard error only, whatever --quiet says; --quiet silences
    // just the success line below.
    if (!v.whole) {
        printError(QStringLiteral("history broken: ") + v.why);
        return code;
    }
    if (!o.quiet)
        printStdout(QStringLiteral("history whole: %1 events chained, %2 records match their "
                                   "SHA-256\n")
                        .arg(v.events)
                        .arg(v.records)
                        .toLocal8Bit());
    return code;
}
