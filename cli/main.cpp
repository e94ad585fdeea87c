// vorla-mpc: installs, checks, reads, clears and restores MPC records from
// the command line. This file parses and dispatches; each command is in the
// file of its name.

#include "clitext.h"
#include "commandhelp.h"
#include "commandline.h"
#include "commands.h"
#include "output.h"
#include "outputpaths.h"
#include "qvoamo.h"
#include "run.h"
#include "terminaloperator.h"

#include <QCoreApplication>

#include <unistd.h>

using namespace Cli;

int main(int argc, char *argv[])
{
    installMessageHandler();
    // Before anything can be sent: a signal only records itself.
    installStopHandler();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorla-mpc"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORLA_VERSION));

    const ParsedCommandLine parsed =
        parseCommandLine(QCoreApplication::arguments(), isatty(STDIN_FILENO) != 0);
    if (parsed.kind == ParsedCommandLine::Print) {
        printStdout(parsed.text.toLocal8Bit());
        return ExitDone;
    }
    if (parsed.kind == ParsedCommandLine::Usage) {
        printError(QStringLiteral("%1\nTry '%2'.").arg(parsed.text, parsed.help));
        return ExitUsage;
    }
    const Options &o = parsed.options;
    setVerboseMessages(o.verbose);
    // The result line tells of a failed transaction; its raw lines only with --verbose.
    QVoAmo::setErrorStreamDiagnostics(o.verbose);
    // Every store object of this process reads its operator from here
    // (StoreActor::fromEnvironment), the station's included.
    if (!o.operatorName.isEmpty())
        qputenv("VORLA_MPC_OPERATOR", o.operatorName.toLocal8Bit());
    // Every file a command writes is checked here, before anything is sent;
    // batch checks its report itself, once it knows the rows' record files.
    const QString journalProblem = journalPathProblem(o);
    const bool ownRun = o.command == QLatin1String("batch") || o.command == QLatin1String("pool") ||
                        o.command == QLatin1String("station");
    if (!journalProblem.isEmpty() && ownRun) {
        printError(journalProblem);
        return ExitFile;
    }
    if (o.command == QLatin1String("batch"))
        return runBatch(o);
    if (o.command == QLatin1String("pool")) {
        const int code = runPool(o);
        if (code == ExitUsage)
            writeNow(stderr, QStringLiteral("Try '%1'.\n")
                                 .arg(helpPointer(QStringList{o.command} + o.args))
                                 .toLocal8Bit());
        return code;
    }
    if (o.command == QLatin1String("station"))
        return runStation(o);
    if (o.command == QLatin1String("scan"))
        return runScan(o);

    Run run(o);
    if (!journalProblem.isEmpty())
        return run.finish(ExitFile, journalProblem, Outcome::FileError);
    QString error;
    if (!run.openJournal(&error))
        return run.finish(ExitFile, error, Outcome::FileError);
    const QString outputProblem = outputPathsProblem(o);
    if (!outputProblem.isEmpty())
        return run.finish(ExitFile, outputProblem, Outcome::FileError);
    static const struct {
        const char *name;
        int (*run)(Run &);
    } table[] = {{"check", runCheck},
                 {"write", runWrite},
                 {"clear", runClear},
                 {"read", runRead},
                 {"restore", runRestore}};
    for (const auto &entry : table)
        if (o.command == QLatin1String(entry.name))
            return entry.run(run);
    return ExitInternal;
}
