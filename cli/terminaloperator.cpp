#include "terminaloperator.h"

#include "clitext.h"

#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <unistd.h>

volatile std::sig_atomic_t cliStopSignal = 0;

namespace
{

extern "C" void onStopSignal(int)
{
    cliStopSignal = 1;
}

void printTo(FILE *stream, const QString &text)
{
    Cli::writeNow(stream, text.toLocal8Bit());
}

} // namespace

void installStopHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a prompt's read returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QString phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Check:
        return QStringLiteral("check");
    case Phase::Read:
        return QStringLiteral("read");
    case Phase::Write:
        return QStringLiteral("write");
    case Phase::Verify:
        return QStringLiteral("verify");
    }
    return QString();
}

TerminalOperator::TerminalOperator(bool assumeYes, bool json)
    : yes(assumeYes), jsonOutput(json), progressTerminal(isatty(STDERR_FILENO) != 0)
{
}

bool TerminalOperator::confirm(const QString &title, const QString &text, MessageIcon icon)
{
    Q_UNUSED(icon)
    if (yes)
        return true;
    if (cliStopSignal)
        return false;
    endProgress();
    printTo(stderr, QStringLiteral("%1\n%2\n[y/N] ").arg(title, Cli::terminalText(text)));
    char answer[64] = {};
    if (!std::fgets(answer, sizeof answer, stdin))
        return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

void TerminalOperator::tell(const QString &title, const QString &text, MessageIcon icon)
{
    endProgress();
    const QString line = QStringLiteral("%1: %2\n").arg(title, Cli::terminalText(text));
    const bool problem = icon == MessageIcon::Warning || icon == MessageIcon::Critical;
    printTo(problem || jsonOutput ? stderr : stdout, line);
}

void TerminalOperator::progress(Phase phase, int transactions)
{
    if (jsonOutput && (!anyPhase || phase != lastPhase)) {
        QJsonObject event;
        event.insert(QStringLiteral("event"), QStringLiteral("progress"));
        event.insert(QStringLiteral("phase"), phaseName(phase));
        event.insert(QStringLiteral("transactions"), transactions);
        Cli::writeNow(stdout, Cli::jsonLine(event));
    }
    anyPhase = true;
    lastPhase = phase;
    if (!progressTerminal)
        return;
    printTo(stderr,
            QStringLiteral("\r%1: %2 transactions").arg(phaseName(phase)).arg(transactions));
    progressShown = true;
}

bool TerminalOperator::stopRequested()
{
    return cliStopSignal != 0;
}

void TerminalOperator::endProgress()
{
    if (!progressShown)
        return;
    progressShown = false;
    printTo(stderr, QStringLiteral("\n"));
}
