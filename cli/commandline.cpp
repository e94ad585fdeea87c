/*
 * Turns the program's arguments into a ParsedCommandLine: Run with checked Options, Print with
 * help or version text, or Usage with an error and the help it points to. parseCommandLine
 * registers every option of optionTable on one QCommandLineParser, rejects an option given twice,
 * answers --version, --help and the help command, then looks the command up in commands().
 * commandOptions then runs one check after another: the words, options the command does not take,
 * the plain option values, port, timeout and operator, the command's own check, and last whether a
 * writing command can be confirmed. The first non-empty problem text ends the chain and becomes
 * the usage error.
 */
#include "commandline.h"

#include "clitext.h"
#include "commandchecks.h"
#include "commandhelp.h"
#include "recordstore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>

using namespace Cli;

namespace
{

// A Usage result whose help keeps its default pointer unless the caller sets one.
ParsedCommandLine usage(const QString &message)
{
    ParsedCommandLine parsed;
    parsed.kind = ParsedCommandLine::Usage;
    parsed.text = message;
    return parsed;
}

ParsedCommandLine print(const QString &text)
{
    ParsedCommandLine parsed;
    parsed.kind = ParsedCommandLine::Print;
    parsed.text = text;
    return parsed;
}

} // namespace

// The table is built once, on the first call. findCommand hands out pointers into it, which stay
// valid for the rest of the program. Each entry's options are compared in checkWords with an
// OptionInfo's last name, so they must be spelled as that name.
const QList<CommandInfo> &commands()
{
    static const QList<CommandInfo> list{
        {"check",
         Words::File,
         false,
         {"init"},
         "check FILE",
         "Which product FILE is for, which device answers, whether they match, the EEPROM "
         "state. Reads only.",
         OptionChecks::check},
        {"write",
         Words::FileOrPool,
         true,
         {"init", "backup", "no-verify", "force", "replace", "store", "product", "dry-run", "unit"},
         "write [FILE]",
         "Installs the record of FILE (.mpc or .mpcx), or with a store and no FILE the "
         "next record of the pool, and reads it back.",
         OptionChecks::write},
        {"clear",
         Words::None,
         true,
         {"backup", "no-verify", "store", "unit"},
         "clear",
         "Erases 0xFFFFFC00 to 0xFFFFFC7F and reads it back.",
         OptionChecks::clear},
        {"read",
         Words::None,
         false,
         {"output"},
         "read",
         "Device family, EEPROM state, the installed record and its product.",
         OptionChecks::read},
        {"restore",
         Words::File,
         true,
         {"no-verify", "force", "store", "unit"},
         "restore BACKUP",
         "Writes a 128-byte backup back and reads it back.",
         OptionChecks::restore},
        {"batch",
         Words::File,
         true,
         {"init", "no-verify", "force", "replace", "jobs", "report", "overwrite", "store",
          "product", "dry-run", "skip-done"},
         "batch MANIFEST",
         "Runs write for each row \"address,port,file[,init]\" of MANIFEST (relative files "
         "from the manifest's folder).",
         OptionChecks::batch},
        {"pool",
         Words::Subcommand,
         false,
         {"store", "order", "skip-bad", "need", "product", "format", "iso-times", "since", "until",
          "station", "kind", "reason", "retire", "force", "after", "follow"},
         "pool SUBCOMMAND",
         "The record store: init, import FILES|FOLDERS..., status, report, release SHA256, "
         "retire SHA256, history SERIAL|SHA256 (a SHA-256 may be shortened to 8 or more "
         "digits), events (JSON Lines, for other programs), verify (the history's chain and "
         "the records' bytes).",
         OptionChecks::pool},
        {"station",
         Words::None,
         true,
         {"init", "store", "product", "unit-prompt", "serial-pattern", "once", "poll-ms",
          "warn-below", "station"},
         "station",
         "Writes the next pool record into each unit that appears at one fixture (-a defaults "
         "to 192.168.10.10).",
         OptionChecks::station},
        {"scan",
         Words::AddressRange,
         false,
         {"jobs", "store", "all"},
         "scan RANGE",
         "Reads the record every unit of RANGE (A.B.C.D/N or A.B.C.D-E.F.G.H) holds and what "
         "the store says of it; exit 9 when a unit disagrees. Writes nothing.",
         OptionChecks::scan},
    };
    return list;
}

// An exact, case-sensitive linear search. "Write", an empty name or an unknown name all give
// nullptr, which callers turn into a usage error.
const CommandInfo *findCommand(const QString &name)
{
    for (const CommandInfo &c : commands())
        if (c.name == name)
            return &c;
    return nullptr;
}

namespace
{

// Every option's plain value, and the check of the options every command
// takes; numbers of one command's options are its own check's.
QString readOptions(const QCommandLineParser &parser, Options &o)
{
    o.yes = parser.isSet(QStringLiteral("yes"));
    o.json = parser.isSet(QStringLiteral("json"));
    o.quiet = parser.isSet(QStringLiteral("quiet"));
    o.verbose = parser.isSet(QStringLiteral("verbose"));
    // This is checked before the other fields are read, so they keep their defaults when it fails;
    // only the first problem is ever reported.
    if (o.quiet && o.verbose)
        return QStringLiteral("--quiet and --verbose exclude each other");
    o.init = parser.isSet(QStringLiteral("init"));
    o.noVerify = parser.isSet(QStringLiteral("no-verify"));
    o.force = parser.isSet(QStringLiteral("force"));
    o.replace = parser.isSet(QStringLiteral("replace"));
    o.journal = parser.value(QStringLiteral("journal"));
    o.backup = parser.value(QStringLiteral("backup"));
    o.output = parser.value(QStringLiteral("output"));
    o.report = parser.value(QStringLiteral("report"));
    // Only an option given with an empty value, such as --backup=, fails here. An absent option
    // also leaves the field empty, but it passes.
    for (const char *option : {"journal", "backup", "output", "report"})
        if (parser.isSet(QLatin1String(option)) && parser.value(QLatin1String(option)).isEmpty())
            return QStringLiteral("--%1 needs a path").arg(QLatin1String(option));
    o.overwrite = parser.isSet(QStringLiteral("overwrite"));
    o.all = parser.isSet(QStringLiteral("all"));
    o.product = parser.value(QStringLiteral("product"));
    // Only the unit is trimmed here; product, order and the other texts are kept exactly as given.
    o.unit = parser.value(QStringLiteral("unit")).trimmed();
    o.order = parser.value(QStringLiteral("order"));
    o.skipBad = parser.isSet(QStringLiteral("skip-bad"));
    o.retire = parser.isSet(QStringLiteral("retire"));
    o.dryRun = parser.isSet(QStringLiteral("dry-run"));
    o.skipDone = parser.isSet(QStringLiteral("skip-done"));
    o.reason = parser.value(QStringLiteral("reason"));
    o.since = parser.value(QStringLiteral("since"));
    o.until = parser.value(QStringLiteral("until"));
    o.station = parser.value(QStringLiteral("station"));
    // The trimmed text is only tested, not stored: " " is refused, while " A " is kept with its
    // spaces.
    if (parser.isSet(QStringLiteral("station")) && o.station.trimmed().isEmpty())
        return QStringLiteral("--station needs a name");
    o.kind = parser.value(QStringLiteral("kind"));
    o.follow = parser.isSet(QStringLiteral("follow"));
    o.format = parser.value(QStringLiteral("format"));
    o.isoTimes = parser.isSet(QStringLiteral("iso-times"));
    o.unitPrompt = parser.isSet(QStringLiteral("unit-prompt"));
    o.serialPattern = parser.value(QStringLiteral("serial-pattern"));
    o.once = parser.isSet(QStringLiteral("once"));
    return QString();
}

// The port, the reply wait and the operator: every command takes them.
QString readSharedValues(const QCommandLineParser &parser, Options &o)
{
    // An empty text, whether the option is absent or given empty, means 4660. A 0 from parsePort
    // marks text it rejects.
    const QString portText = parser.value(QStringLiteral("port"));
    o.port = portText.isEmpty() ? 4660 : parsePort(portText);
    if (o.port == 0)
        return QStringLiteral("%1 is no UDP port (1 to 65535)").arg(portText);
    const QString timeoutText = parser.value(QStringLiteral("timeout"));
    // The same rule as the port: no text means 5000 ms, and 0 marks a rejected value.
    o.timeoutMs = timeoutText.isEmpty() ? 5000 : parseTimeout(timeoutText);
    if (o.timeoutMs == 0)
        return QStringLiteral("%1 is no timeout (1 to 600000 ms)").arg(timeoutText);
    o.operatorGiven = parser.isSet(QStringLiteral("operator"));
    // A given name is trimmed and must not end up empty. A name taken from the environment is not
    // checked for emptiness.
    o.operatorName = o.operatorGiven ? parser.value(QStringLiteral("operator")).trimmed()
                                     : StoreActor::operatorFromEnvironment();
    if (o.operatorGiven && o.operatorName.isEmpty())
        return QStringLiteral("--operator needs a name");
    return QString();
}

// What is wrong with the words after the command's name; empty when nothing.
QString wordsProblem(Words words, const Options &o)
{
    switch (words) {
    case Words::None:
        return o.args.isEmpty() ? QString() : QStringLiteral("%1 takes no file").arg(o.command);
    // With no words and a store, write takes the pool's next record. In every other case it falls
    // through to File's rule, so "write" without a store, and "write a b", both get "write needs
    // exactly one file".
    case Words::FileOrPool:
        if (o.args.isEmpty() && !o.store.isEmpty())
            return QString();
        Q_FALLTHROUGH();
    case Words::File:
        return o.args.size() == 1 ? QString()
                                  : QStringLiteral("%1 needs exactly one file").arg(o.command);
    case Words::AddressRange:
        return o.args.size() == 1 ? QString()
                                  : QStringLiteral("%1 needs one address range").arg(o.command);
    // Only the presence of a subcommand is checked here; which one it is and its arguments are
    // left to the command's own check.
    case Words::Subcommand:
        return o.args.isEmpty() ? QStringLiteral("%1 needs a subcommand").arg(o.command)
                                : QString();
    }
    // Reached only for a Words value outside the enum.
    return QString();
}

// The command's words and which options it takes, as its table entry says.
QString checkWords(const QCommandLineParser &parser, const CommandInfo &rules, const Options &o)
{
    const QString problem = wordsProblem(rules.words, o);
    if (!problem.isEmpty())
        return problem;
    // Shared options are skipped, since every command takes them. Any other option that is set
    // must be listed in the command's entry, so "read --force" gives "--force does not apply to
    // read". Checking isSet with the last name also covers an option given by its short name.
    for (const OptionInfo &info : optionTable())
        if (!info.shared && parser.isSet(info.names.last()) &&
            !rules.options.contains(info.names.last()))
            return QStringLiteral("--%1 does not apply to %2").arg(info.names.last(), o.command);
    return QString();
}

// The options of the command rules, once the command line is parsed.
ParsedCommandLine commandOptions(const QCommandLineParser &parser, const CommandInfo &rules,
                                 const QStringList &words, bool stdinIsTerminal)
{
    Options o;
    o.command = rules.name;
    o.args = words;
    // The store is read before checkWords because FileOrPool's rule depends on it. A --store given
    // empty is refused, while an empty VORLA_MPC_STORE simply leaves no store.
    o.store = parser.isSet(QStringLiteral("store"))
                  ? parser.value(QStringLiteral("store"))
                  : QString::fromLocal8Bit(qgetenv("VORLA_MPC_STORE"));
    if (parser.isSet(QStringLiteral("store")) && o.store.isEmpty())
        return usage(QStringLiteral("--store needs a URL"));
    // The words, then the options every command takes, then the command's own.
    QString problem = checkWords(parser, rules, o);
    if (problem.isEmpty())
        problem = readOptions(parser, o);
    if (problem.isEmpty())
        problem = readSharedValues(parser, o);
    if (problem.isEmpty())
        problem = rules.check(parser, o);
    if (!problem.isEmpty())
        return usage(problem);
    // This is checked only after every option error, so a bad option is reported first. A writing
    // command then needs --yes or a terminal on standard input.
    if (rules.confirms && !o.yes && !stdinIsTerminal)
        return usage(QStringLiteral(
            "standard input is not a terminal, so nobody can confirm: use --yes to write anyway"));
    ParsedCommandLine parsed;
    parsed.kind = ParsedCommandLine::Run;
    parsed.options = o;
    return parsed;
}

} // namespace

ParsedCommandLine parseCommandLine(const QStringList &arguments, bool stdinIsTerminal)
{
    QCommandLineParser parser;
    QHash<QString, QString> canonical; // any name of an option -> its long name
    // An option with a valueName takes a value; one without is a flag that only isSet can see.
    for (const OptionInfo &o : optionTable()) {
        parser.addOption(o.valueName.isEmpty()
                             ? QCommandLineOption(o.names, o.description)
                             : QCommandLineOption(o.names, o.description, o.valueName));
        for (const QString &name : o.names)
            canonical.insert(name, o.names.last());
    }
    if (!parser.parse(arguments)) {
        // The help of the command the words name, if they name one.
        QStringList words;
        for (const QString &argument : arguments.mid(1))
            if (!argument.startsWith(QLatin1Char('-')))
                words << argument;
        ParsedCommandLine parsed = usage(parser.errorText());
        parsed.help = helpPointer(words);
        return parsed;
    }

    // An option given twice is a mistake a script should hear about: which
    // of the two values was meant cannot be told.
    QStringList seen;
    // optionNames lists every name as it was given, once per use. Mapping each name to its long
    // name makes a short and a long spelling of the same option count as one option given twice.
    for (const QString &name : parser.optionNames()) {
        const QString option = canonical.value(name, name);
        if (seen.contains(option))
            return usage(QStringLiteral("--%1 is given more than once").arg(option));
        seen << option;
    }

    QStringList positional = parser.positionalArguments();
    // --version wins over everything else on the line, including a command or --help.
    if (parser.isSet(QStringLiteral("version")))
        return print(QStringLiteral("vorla-mpc %1\n").arg(QCoreApplication::applicationVersion()));
    if (positional.isEmpty())
        return parser.isSet(QStringLiteral("help")) ? print(globalHelp())
                                                    : usage(QStringLiteral("no command given"));

    const QString command = positional.takeFirst();
    // "help" alone prints the global help, "help write" prints write's help, and "help pool
    // status" prints one subcommand's help. More words, or an unknown command, give "no help for
    // …", as in "help write x".
    if (command == QLatin1String("help")) {
        if (positional.isEmpty())
            return print(globalHelp());
        const CommandInfo *c = findCommand(positional.first());
        const bool poolSub = c && c->name == QLatin1String("pool") && positional.size() == 2;
        if ((positional.size() > 1 && !poolSub) || !c)
            return usage(QStringLiteral("no help for %1").arg(positional.join(QLatin1Char(' '))));
        // value(1) is empty when only the command is named, which selects the command's whole
        // help.
        return print(commandHelp(*c, positional.value(1)));
    }
    const CommandInfo *rules = findCommand(command);
    if (!rules)
        return usage(QStringLiteral("unknown command %1").arg(command));
    // --help after a command prints that command's help without checking the rest of the line. For
    // pool, the first remaining word picks the subcommand.
    if (parser.isSet(QStringLiteral("help")))
        return print(commandHelp(*rules, positional.value(0)));
    ParsedCommandLine parsed = commandOptions(parser, *rules, positional, stdinIsTerminal);
    // The pointer is set on Run results too: it is the command and its remaining words.
    parsed.help = helpPointer(QStringList{command} + positional);
    return parsed;
}
