#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QString>
#include <QStringList>

// What vorla-mpc was asked to do, parsed and checked: the command, its
// files and every option's value.
struct Options {
    QString command;
    QStringList args;
    QString address;
    int port = 4660;
    int timeoutMs = 5000;
    bool yes = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool init = false;
    bool noVerify = false;
    bool force = false;
    bool replace = false;
    QString journal;
    QString backup;
    QString output;
    int jobs = 1;
    // station
    QString store; // --store, else VORLA_MPC_STORE; empty: the default store
    QString product;
    bool unitPrompt = false;
    bool once = false;
    int pollMs = 250;
    int warnBelow = 10;
};

// One command: its name, how many files it takes, whether it writes (and so
// asks), its own options (long names) and its help.
struct CommandInfo {
    QString name;
    int files;
    bool confirms;
    QStringList options;
    QString synopsis;
    QString summary;
};

const QList<CommandInfo> &commands();
const CommandInfo *findCommand(const QString &name);

// The outcome of parsing: Run with the options, or Print with a text for
// standard output (help, version), or Usage with the error.
struct ParsedCommandLine {
    enum Kind { Run, Print, Usage } kind = Usage;
    Options options;
    QString text;
};

ParsedCommandLine parseCommandLine(const QStringList &arguments, bool stdinIsTerminal);

#endif // COMMANDLINE_H
