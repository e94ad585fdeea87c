#ifndef COMMANDHELP_H
#define COMMANDHELP_H

#include <QList>
#include <QString>
#include <QStringList>

struct CommandInfo;
struct Options;

// Every option: its names, value, help and whether every command takes it.
// The device options (-a, -p, --timeout) are parsed for every command; each
// command's help shows them only as that command takes them.
struct OptionInfo {
    QStringList names;
    QString valueName;
    QString description;
    bool shared;
};

const QList<OptionInfo> &optionTable();

// The help of vorla-mpc, of one command, or of a pool subcommand (sub names
// one; otherwise the pool's own help with its subcommands).
QString globalHelp();
QString commandHelp(const CommandInfo &c, const QString &sub = QString());

// "vorla-mpc pool history --help": the help a usage error points to, for the
// command (and pool subcommand) among words, the words after the program's
// name; the program's own help when they name no command.
QString helpPointer(const QStringList &words);

#endif // COMMANDHELP_H
