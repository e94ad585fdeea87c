/*
 * Sends everything the command line prints through writeNow, with human text escaped by safeLines,
 * and routes Qt's messages to standard error. Debug messages pass only while the shared
 * verboseMessages flag is set: first from the environment in installMessageHandler, then by
 * setVerboseMessages.
 */
#include "output.h"

#include "clitext.h"
#include "commandline.h"
#include "safetext.h"

#include <atomic>

using namespace Cli;

namespace
{

std::atomic<bool> verboseMessages{false};

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !verboseMessages)
        return;
    writeNow(stderr, (message + QLatin1Char('\n')).toLocal8Bit());
}

} // namespace

void printStdout(const QByteArray &bytes)
{
    writeNow(stdout, bytes);
}

void printError(const QString &text)
{
    writeNow(stderr, QStringLiteral("vorla-mpc: %1\n").arg(safeLines(text)).toLocal8Bit());
}

void printText(const QString &text)
{
    writeNow(stdout, safeLines(text).toLocal8Bit());
}

void printResult(const Options &o, const QJsonObject &result)
{
    if (o.json) {
        printStdout(jsonLine(result));
        return;
    }
    // A result without exit_code reads as ExitInternal, so it is shown as failed.
    const bool done = result.value(QStringLiteral("exit_code")).toInt(ExitInternal) == ExitDone;
    if (done && !o.quiet)
        printText(outcomeLine(result) + QLatin1Char('\n'));
    else if (!done)
        printError(outcomeLine(result));
    const QString next = result.value(QStringLiteral("next_step")).toString();
    if (!done && !next.isEmpty())
        printError(QStringLiteral("next: ") + next);
}

void installMessageHandler()
{
    verboseMessages = qEnvironmentVariableIsSet("VORLA_MPC_DEBUG");
    qInstallMessageHandler(messageHandler);
}

void setVerboseMessages(bool verbose)
{
    // The flag is only ever turned on here, so VORLA_MPC_DEBUG keeps debug lines even without
    // --verbose.
    if (verbose)
        verboseMessages = true;
}
