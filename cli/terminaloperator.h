#ifndef TERMINALOPERATOR_H
#define TERMINALOPERATOR_H

#include "operatorinterface.h"

#include <csignal>

// The number of the stop signal once one came; read between transactions.
extern volatile std::sig_atomic_t cliStopSignal;

// Installs, for every signal that would end the process from outside
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGIO, SIGSTKFLT, SIGPWR and the real-time signals), the
// handler that only records the signal: the transaction under way finishes
// and write enable is switched off. SIGPIPE and SIGXFSZ are ignored: a closed
// output or a full file becomes a failed write, never the end of a device
// command.
void installStopHandler();

// The stop signal's name, "SIGINT" when none came.
QString stopSignalName();

// The operator of the command line: its own question on the terminal (or
// taken as given with --yes), progress on a terminal's standard error, every
// transaction with --verbose, and the stop signal. The operations' result
// boxes are the window's texts; the command line prints its own result.
class TerminalOperator : public Operator
{
public:
    struct Settings {
        bool yes = false;
        bool json = false;
        bool quiet = false;
        bool verbose = false;
        bool dryRun = false; // every confirmation is declined, and remembered
    };
    explicit TerminalOperator(const Settings &settings);

    // What the terminal asks before writing; the operation's own text when unset.
    void setQuestion(const QString &text) { question = text; }

    bool confirm(const QString &title, const QString &text, MessageIcon icon) override;
    void tell(const QString &title, const QString &text, MessageIcon icon) override;
    void progress(Phase phase, int transactions) override;
    void transaction(const char *what, quint32 address, int length, int result) override;
    bool stopRequested() override;

    // Ends a progress line on the terminal, before other output.
    void endProgress();
    // A dry run reached the confirmation: everything before it went well.
    bool reachedConfirmation() const { return confirmationReached; }

private:
    Settings s;
    bool progressTerminal;
    bool progressShown = false;
    bool anyPhase = false;
    Phase lastPhase = Phase::Check;
    QString question;
    bool confirmationReached = false;
};

QString phaseName(Phase phase);

#endif // TERMINALOPERATOR_H
