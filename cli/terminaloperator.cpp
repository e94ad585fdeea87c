/*
 * Connects the device operations to the command line. A handler only records the stop signal in
 * cliStopSignal, which stopRequested and confirm read between steps. TerminalOperator answers the
 * operation's callbacks: it asks the confirmation on standard input, writes progress as JSON
 * events on standard output and as one rewritten line on a terminal's standard error, and prints
 * each transaction with verbose. endProgress closes an open progress line before other output
 * starts.
 */
#include "terminaloperator.h"

#include "clitext.h"
#include "safetext.h"

#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <unistd.h>

volatile std::sig_atomic_t cliStopSignal = 0;

namespace
{

extern "C" void onStopSignal(int signal)
{
    // The handler only stores the number; everything else reads it later, between transactions.
    cliStopSignal = signal;
}

void printTo(FILE *stream, const QString &text)
{
    Cli::writeNow(stream, text.toLocal8Bit());
}

// The signals whose default action ends the process and that come from
// outside (not a fault of this process's own code, whose handler could not
// return): each would end it with write enable on.
struct NamedSignal {
    int number;
    const char *name;
};

// stopSignalName searches this table for the name, so each entry pairs a handled signal with its
// printed name.
const NamedSignal stopSignals[] = {
    {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},
#ifdef SIGIO
    {SIGIO, "SIGIO"}, // SIGPOLL on Linux
#elif defined(SIGPOLL)
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGLOST
    {SIGLOST, "SIGLOST"},
#endif
};

} // namespace

void installStopHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a prompt's read returns at once
    for (const NamedSignal &s : stopSignals)
        sigaction(s.number, &action, nullptr);
    // The real-time signals end a process by default too.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

QString stopSignalName()
{
    const int signal = cliStopSignal;
    for (const NamedSignal &s : stopSignals)
        if (s.number == signal)
            return QString::fromLatin1(s.name);
    // A real-time signal is named by its offset, so SIGRTMIN+2 prints as "SIGRTMIN+2".
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return QStringLiteral("SIGRTMIN+%1").arg(signal - SIGRTMIN);
    return QStringLiteral("SIGINT");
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
    // Reached only for a value outside the four phases; it gives an empty name.
    return QString();
}

// Decided once: the progress line appears only when standard error is a terminal and quiet is off.
TerminalOperator::TerminalOperator(const Settings &settings)
    : s(settings), progressTerminal(isatty(STDERR_FILENO) != 0 && !settings.quiet)
{
}

bool TerminalOperator::confirm(const QString &title, const QString &text, MessageIcon icon)
{
    Q_UNUSED(title)
    Q_UNUSED(icon)
    if (s.dryRun) {
        // A dry run declines so nothing is written, and records that it got this far for
        // reachedConfirmation.
        confirmationReached = true;
        return false;
    }
    if (s.yes)
        return true;
    // A stop that came before the question declines it without reading an answer.
    if (cliStopSignal)
        return false;
    // Closes any progress line first, so the question starts at the beginning of a line.
    endProgress();
    printTo(stderr,
            QStringLiteral("%1 [y/N] ")
                .arg(safeLines(question.isEmpty() ? Cli::terminalText(text).trimmed() : question)));
    char answer[64] = {};
    // End of input or a read error declines. Only an answer that starts with y or Y accepts, so
    // Enter alone means no. At most 63 characters are read, and any rest stays in standard input.
    if (!std::fgets(answer, sizeof answer, stdin))
        return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

void TerminalOperator::tell(const QString &title, const QString &text, MessageIcon icon)
{
    // The window's boxes; the command line words its results itself.
    Q_UNUSED(title)
    Q_UNUSED(text)
    Q_UNUSED(icon)
}

void TerminalOperator::progress(Phase phase, int transactions)
{
    // One JSON event per phase: the first call and each change of phase. For example, Write,
    // Write, Verify gives two events, and the counts within a phase are not sent.
    if (s.json && (!anyPhase || phase != lastPhase)) {
        QJsonObject event;
        event.insert(QStringLiteral("event"), QStringLiteral("progress"));
        event.insert(QStringLiteral("phase"), phaseName(phase));
        event.insert(QStringLiteral("transactions"), transactions);
        Cli::writeNow(stdout, Cli::jsonLine(event));
    }
    anyPhase = true;
    lastPhase = phase;
    // With verbose, each transaction prints its own line, so the rewritten progress line is left
    // out.
    if (!progressTerminal || s.verbose)
        return;
    // The carriage return makes each call overwrite the last count; progressShown tells
    // endProgress that a newline is owed.
    printTo(stderr,
            QStringLiteral("\r%1: %2 transactions").arg(phaseName(phase)).arg(transactions));
    progressShown = true;
}

void TerminalOperator::transaction(const char *what, quint32 address, int length, int result)
{
    if (!s.verbose)
        return;
    // The address is printed as eight zero-padded hex digits, so 0x1F0 shows as 0x000001f0.
    printTo(stderr, QStringLiteral("vorla-mpc: %1 0x%2 %3 -> %4\n")
                        .arg(QLatin1String(what))
                        .arg(address, 8, 16, QLatin1Char('0'))
                        .arg(length)
                        .arg(result));
}

bool TerminalOperator::stopRequested()
{
    return cliStopSignal != 0;
}

void TerminalOperator::endProgress()
{
    if (!progressShown)
        return;
    // Cleared before printing, so a second call adds no extra newline.
    progressShown = false;
    printTo(stderr, QStringLiteral("\n"));
}
