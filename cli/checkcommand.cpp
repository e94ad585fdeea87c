// vorla-mpc check: the record file, the device, whether they match. Reads only.

#include "check.h"
#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "output.h"
#include "recordinput.h"
#include "run.h"
#include "unitjob.h"

using namespace Cli;

// Loads the record named by the first argument, asks the device over d.link for its family and
// EEPROM state, puts those facts into the run's result, prints a short summary on the terminal
// unless --json or --quiet, and leaves the final outcome and exit to finishLook.
int runCheck(Run &run)
{
    const Options &o = run.o;
    RecordInput input = loadRecordInput(o.args.at(0));
    // The run takes the input as loadRecordInput left it, before the fallback load below replaces
    // input.file.
    run.takeRecord(input);
    if (!input.file.loaded)
        input.file = RecordFile::load(o.args.at(0)); // the report still tells why
    run.start();
    Device d(o);
    const CheckResult check = checkMpcAndDevice(d.link, input.file, o.init);
    // The progress display is ended before results are set and the summary is printed, so the two
    // do not interleave on the terminal.
    d.op.endProgress();
    run.set("transactions", d.link.transactions());
    run.set("device", deviceJson(!check.commError, check.deviceIsXg));
    run.set("eeprom", stateJson(!check.commError, check.needsInit));
    run.set("verdict", check.verdict);
    const QString report = terminalText(check.report).trimmed();
    run.set("report", report);
    // The window's report stays in the JSON result as it always was; the
    // terminal gets the same facts in the command line's words.
    if (!o.json && !o.quiet) {
        // An empty sha256 is taken as a record that did not load, so the line shows input.error in
        // place of the product and kind.
        QString lines =
            QStringLiteral("record: %1\n")
                .arg(input.sha256.isEmpty()
                         ? input.error
                         : QStringLiteral("%1 (%2)").arg(input.product, kindName(input.kind)));
        lines += QStringLiteral("device: %1\n")
                     .arg(check.commError    ? QStringLiteral("no answer")
                          : check.deviceIsXg ? QStringLiteral("xg")
                                             : QStringLiteral("gigabit"));
        // Without an answer from the device its EEPROM state is unknown, so the eeprom line is
        // left out; with --init an initialized EEPROM is still reported as to be initialized
        // again.
        if (!check.commError)
            lines += QStringLiteral("eeprom: %1\n")
                         .arg(check.needsInit ? QStringLiteral("blank, to be initialized")
                              : o.init        ? QStringLiteral("initialized, to be initialized "
                                                                      "again (--init)")
                                              : QStringLiteral("initialized"));
        printText(lines);
    }
    // The outcome is not decided here: lookVerdict weighs these facts, the record's usability
    // against the link's state and the family match, together with the timeout.
    Production::LookFacts facts;
    facts.interrupted = d.link.interrupted();
    facts.recordUsable = input.usable();
    facts.recordProblem = input.error;
    facts.reached = !check.commError;
    facts.portUnreachable = d.link.portUnreachable();
    facts.familyMatches = check.verdict;
    facts.recordIsXg = input.kind == InterfaceXg;
    facts.deviceIsXg = check.deviceIsXg;
    return finishLook(run, Production::lookVerdict(facts, o.timeoutMs));
}
