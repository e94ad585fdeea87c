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
    QString report;
    bool overwrite = false; // batch: an existing --report file is replaced
    int jobs = 1;
    // The record store: --store, or VORLA_MPC_STORE; empty when neither.
    QString store;
    QString product;
    QString unit; // the unit's serial (a batch row's unit column)
    // A batch row's stay, for its attempt event (no option sets it): the
    // batch's run name and the row's number.
    QString stay;
    QString order;
    bool skipBad = false;
    int need = -1;         // pool status --need; -1 when not asked
    QString format;        // pool report: csv or json
    bool isoTimes = false; // pool report: CSV times in ISO 8601 with their offset
    QString since;
    QString until;
    QString station;     // pool report: only this station; station: its name
    QString kind;        // pool report: installs, attempts or yield
    qint64 afterId = -1; // pool events: only events after this id; -1 when not given
    bool follow = false; // pool events: waits for new events
    // --operator, else VORLA_MPC_OPERATOR, else the login name
    QString operatorName;
    bool operatorGiven = false; // --operator was given (pool report narrows by it)
    QString reason;
    bool retire = false;
    bool dryRun = false;   // everything up to the confirmation, nothing written
    bool skipDone = false; // batch: rows the store shows done are not touched
    // station
    bool unitPrompt = false;
    QString serialPattern; // --unit-prompt: the whole serial must match
    bool once = false;
    int pollMs = 250;
    int warnBelow = 10;
    bool all = false; // scan: silent addresses listed too
};

class QCommandLineParser;

// A command's own check of its options (see commandchecks.h): the usage
// error, or an empty text.
using OptionsCheck = QString (*)(const QCommandLineParser &parser, Options &o);

// The words a command takes after its name.
enum class Words {
    None,
    File,         // exactly one file
    FileOrPool,   // one file, or none with a store: the pool's next record
    AddressRange, // one range of addresses
    Subcommand,   // a subcommand and its arguments
};

// One command: its name, its words, whether it writes (and so asks), its own
// options (long names), its help and the check of its options.
struct CommandInfo {
    QString name;
    Words words;
    bool confirms;
    QStringList options;
    QString synopsis;
    QString summary;
    OptionsCheck check;
};

const QList<CommandInfo> &commands();
const CommandInfo *findCommand(const QString &name);

// The outcome of parsing: Run with the options, or Print with a text for
// standard output (help, version), or Usage with the error.
struct ParsedCommandLine {
    enum Kind { Run, Print, Usage } kind = Usage;
    Options options;
    QString text;
    QString help = QStringLiteral("vorla-mpc --help"); // the help a usage error points to
};

ParsedCommandLine parseCommandLine(const QStringList &arguments, bool stdinIsTerminal);

#endif // COMMANDLINE_H
