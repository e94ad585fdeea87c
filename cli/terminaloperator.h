#ifndef TERMINALOPERATOR_H
#define TERMINALOPERATOR_H

#include "operatorinterface.h"

#include <csignal>

// Set by the SIGINT and SIGTERM handler; read between transactions.
extern volatile std::sig_atomic_t cliStopSignal;

// Installs the handler of SIGINT and SIGTERM that only sets cliStopSignal.
void installStopHandler();

// The operator of the command line: confirmations on the terminal (or taken
// as given with --yes), results as text, progress on a terminal's standard
// error, and the stop signal.
class TerminalOperator : public Operator
{
public:
    TerminalOperator(bool assumeYes, bool json);

    bool confirm(const QString &title, const QString &text, MessageIcon icon) override;
    void tell(const QString &title, const QString &text, MessageIcon icon) override;
    void progress(Phase phase, int transactions) override;
    bool stopRequested() override;

    // Ends a progress line on the terminal, before other output.
    void endProgress();

private:
    bool yes;
    bool jsonOutput;
    bool progressTerminal;
    bool progressShown = false;
    bool anyPhase = false;
    Phase lastPhase = Phase::Check;
};

QString phaseName(Phase phase);

#endif // TERMINALOPERATOR_H
