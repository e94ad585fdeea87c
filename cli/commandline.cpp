#include "commandline.h"

#include "clitext.h"
#include "commandchecks.h"
#include "recordstore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>

using namespace Cli;

namespace
{

// Every option: its names, value, help and whether every command takes it.
struct OptionInfo {
    QStringList names;
    QString valueName;
    QString description;
    bool shared;
};

// The options every command shares, then those of some commands.
QList<OptionInfo> sharedOptions()
{
    return {
        {{"a", "address"}, "IP", "The device's IPv4 address (required).", true},
        {{"p", "port"}, "N", "The device's UDP port (default 4660).", true},
        {{"timeout"}, "MS", "Reply wait per transaction (default 5000).", true},
        {{"y", "yes"}, "", "Does not ask for confirmation.", true},
        {{"json"}, "", "JSON Lines on standard output.", true},
        {{"journal"}, "FILE", "Appends one JSON line per command to FILE.", true},
        {{"q", "quiet"}, "", "Prints errors only.", true},
        {{"v", "verbose"}, "", "Prints every transaction and diagnostics.", true},
        {{"h", "help"}, "", "Shows the help (a command's after its name).", true},
        {{"version"}, "", "Shows the version.", true},
        {{"operator"},
         "NAME",
         "Who works the line, recorded with every store event (default: $VORLA_MPC_OPERATOR, "
         "else the login name).",
         true},
    };
}

QList<OptionInfo> commandOptions()
{
    return {
        {{"init"}, "", "Initializes the EEPROM's settings too.", false},
        {{"backup"}, "PATH", "Saves the 128 EEPROM bytes to a new file first.", false},
        {{"no-verify"}, "", "Does not read back what was written.", false},
        {{"force"},
         "",
         "Writes even what looks installed or not of the device's family; pool release: "
         "releases a claim whose writer is still at work.",
         false},
        {{"replace"}, "", "Writes over a different record the device holds.", false},
        {{"o", "output"},
         "PATH",
         "Saves the 128 EEPROM bytes to a new file (- for stdout).",
         false},
        {{"jobs"},
         "N",
         "Devices written (scan: read) at once, 1 to 64 (default 1; scan: 64).",
         false},
        {{"report"}, "FILE", "Writes a CSV of every row's result to the new file FILE.", false},
        {{"overwrite"}, "", "batch: replaces an existing --report file whole.", false},
        {{"store"},
         "URL",
         "The record store: sqlite:PATH or postgresql://USER@HOST:PORT/DB.",
         false},
        {{"product"}, "NAME", "Takes only records of this product from the store.", false},
        {{"order"},
         "NAME",
         "pool import: the order the records came with; pool report: only this order.",
         false},
        {{"skip-bad"}, "", "pool import: imports the good files when some are refused.", false},
        {{"need"}, "N", "pool status: exit 3 when fewer than N records are available.", false},
        {{"format"}, "FORMAT", "pool report: csv (default) or json.", false},
        {{"since"},
         "TIME",
         "pool report: from TIME on (ISO 8601 in local time or with an offset, today, "
         "yesterday).",
         false},
        {{"until"}, "TIME", "pool report: before TIME (as --since).", false},
        {{"station"},
         "NAME",
         "pool report: only this station's events; station: this station's name, unique on "
         "the store while it runs (default: HOST/ADDRESS:PORT, the computer's name and the "
         "fixture's address and port).",
         false},
        {{"kind"}, "KIND", "pool report: installs (default), attempts or yield.", false},
        {{"reason"}, "TEXT", "pool release, pool retire: why (required).", false},
        {{"retire"}, "", "pool release: retires the record instead.", false},
        {{"dry-run"}, "", "Checks, identifies and reads each device; writes nothing.", false},
        {{"skip-done"}, "", "batch: rows the store shows done are not touched.", false},
        {{"unit"}, "SERIAL", "The unit's serial: its record in the store is bound to it.", false},
        {{"unit-prompt"}, "", "Asks for each unit's serial (a barcode scanner).", false},
        {{"once"}, "", "Ends after the first unit with its exit code.", false},
        {{"poll-ms"},
         "N",
         "Type-tag read interval while waiting, 10 to 60000 (default 250).",
         false},
        {{"warn-below"}, "N", "Warns when fewer records are left (default 10).", false},
        {{"serial-pattern"},
         "REGEX",
         "station --unit-prompt: a serial must match REGEX whole, else it is asked again.",
         false},
        {{"all"}, "", "scan: lists the addresses that did not answer too.", false},
    };
}

const QList<OptionInfo> &optionTable()
{
    static const QList<OptionInfo> table = sharedOptions() + commandOptions();
    return table;
}

// text wrapped to 80 columns, every line after the first indented.
QString wrapped(const QString &text, int indent)
{
    const int width = 80 - indent;
    QString out;
    int column = 0;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        if (word.isEmpty())
            continue;
        if (column > 0 && column + 1 + word.size() > width) {
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            column = 0;
        } else if (column > 0) {
            out += QLatin1Char(' ');
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

// One row of the help: the left column, then the text wrapped beside it.
QString helpRow(const QString &left, const QString &text)
{
    constexpr int Indent = 26;
    QString out = QStringLiteral("  %1").arg(left, -(Indent - 2));
    if (left.size() > Indent - 3)
        out += QLatin1Char('\n') + QString(Indent, QLatin1Char(' '));
    return out + wrapped(text, Indent) + QLatin1Char('\n');
}

QString optionHelpLine(const OptionInfo &o)
{
    QStringList forms;
    for (const QString &name : o.names)
        forms << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString left = forms.join(QStringLiteral(", "));
    if (!o.valueName.isEmpty())
        left += QLatin1Char(' ') + o.valueName;
    return helpRow(left, o.description);
}

QString globalHelp()
{
    QString text = QStringLiteral("Usage: vorla-mpc COMMAND [options] [FILE]\n"
                                  "Installs MPC records into Vorla devices over KAMO (UDP).\n\n"
                                  "Commands:\n");
    for (const CommandInfo &c : commands())
        text += helpRow(c.synopsis, c.summary);
    text += helpRow(QStringLiteral("help [COMMAND]"),
                    QStringLiteral("Shows this help, or a command's."));
    text += QStringLiteral("\nOptions of every command:\n");
    for (const OptionInfo &o : optionTable())
        if (o.shared)
            text += optionHelpLine(o);
    text += exitCodesHelp();
    text += QStringLiteral("\nWith --json standard output carries JSON Lines only (\"event\": "
                           "\"start\", \"progress\", \"result\"; batch: one \"result\" per row "
                           "and a \"summary\").\nSee vorla-mpc COMMAND --help and man "
                           "vorla-mpc.\n");
    return text;
}

QString commandHelp(const CommandInfo &c)
{
    QString text = QStringLiteral("Usage: vorla-mpc %1 [options]\n%2\n")
                       .arg(c.synopsis, wrapped(c.summary, 0));
    if (c.confirms)
        text += QStringLiteral("Asks before writing; without a terminal it needs --yes.\n");
    text += QStringLiteral("\nOptions:\n");
    for (const OptionInfo &o : optionTable())
        if (c.options.contains(o.names.last()))
            text += optionHelpLine(o);
    text += QStringLiteral("\nOptions of every command:\n");
    for (const OptionInfo &o : optionTable())
        if (o.shared && o.names.last() != QLatin1String("version"))
            text += optionHelpLine(o);
    text += exitCodesHelp();
    return text;
}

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
         "from the manifest's folder); needs --yes.",
         OptionChecks::batch},
        {"pool",
         Words::Subcommand,
         false,
         {"store", "order", "skip-bad", "need", "format", "since", "until", "station", "kind",
          "reason", "retire", "force"},
         "pool SUBCOMMAND",
         "The record store: init, import FILES|FOLDERS..., status, report, release SHA256, "
         "retire SHA256, history SERIAL|SHA256 (a SHA-256 may be shortened to 8 or more "
         "digits), verify (the history's chain and the records' bytes).",
         OptionChecks::pool},
        {"station",
         Words::None,
         true,
         {"init", "store", "product", "unit-prompt", "serial-pattern", "once", "poll-ms",
          "warn-below", "station"},
         "station",
         "Writes the next pool record into each unit that appears at one fixture (-a defaults "
         "to 192.168.10.10); needs --yes.",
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
    for (const char *option : {"journal", "backup", "output", "report"})
        if (parser.isSet(QLatin1String(option)) && parser.value(QLatin1String(option)).isEmpty())
            return QStringLiteral("--%1 needs a path").arg(QLatin1String(option));
    o.overwrite = parser.isSet(QStringLiteral("overwrite"));
    o.all = parser.isSet(QStringLiteral("all"));
    o.product = parser.value(QStringLiteral("product"));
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
    if (parser.isSet(QStringLiteral("station")) && o.station.trimmed().isEmpty())
        return QStringLiteral("--station needs a name");
    o.kind = parser.value(QStringLiteral("kind"));
    o.format = parser.value(QStringLiteral("format"));
    o.unitPrompt = parser.isSet(QStringLiteral("unit-prompt"));
    o.serialPattern = parser.value(QStringLiteral("serial-pattern"));
    o.once = parser.isSet(QStringLiteral("once"));
    return QString();
}

// The port, the reply wait and the operator: every command takes them.
QString readSharedValues(const QCommandLineParser &parser, Options &o)
{
    const QString portText = parser.value(QStringLiteral("port"));
    o.port = portText.isEmpty() ? 4660 : parsePort(portText);
    if (o.port == 0)
        return QStringLiteral("%1 is no UDP port (1 to 65535)").arg(portText);
    const QString timeoutText = parser.value(QStringLiteral("timeout"));
    o.timeoutMs = timeoutText.isEmpty() ? 5000 : parseTimeout(timeoutText);
    if (o.timeoutMs == 0)
        return QStringLiteral("%1 is no timeout (1 to 600000 ms)").arg(timeoutText);
    o.operatorGiven = parser.isSet(QStringLiteral("operator"));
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
    case Words::Subcommand:
        return o.args.isEmpty() ? QStringLiteral("%1 needs a subcommand").arg(o.command)
                                : QString();
    }
    return QString();
}

// The command's words and which options it takes, as its table entry says.
QString checkWords(const QCommandLineParser &parser, const CommandInfo &rules, const Options &o)
{
    const QString problem = wordsProblem(rules.words, o);
    if (!problem.isEmpty())
        return problem;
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
    for (const OptionInfo &o : optionTable()) {
        parser.addOption(o.valueName.isEmpty()
                             ? QCommandLineOption(o.names, o.description)
                             : QCommandLineOption(o.names, o.description, o.valueName));
        for (const QString &name : o.names)
            canonical.insert(name, o.names.last());
    }
    if (!parser.parse(arguments))
        return usage(parser.errorText());

    // An option given twice is a mistake a script should hear about: which
    // of the two values was meant cannot be told.
    QStringList seen;
    for (const QString &name : parser.optionNames()) {
        const QString option = canonical.value(name, name);
        if (seen.contains(option))
            return usage(QStringLiteral("--%1 is given more than once").arg(option));
        seen << option;
    }

    QStringList positional = parser.positionalArguments();
    if (parser.isSet(QStringLiteral("version")))
        return print(QStringLiteral("vorla-mpc %1\n").arg(QCoreApplication::applicationVersion()));
    if (positional.isEmpty())
        return parser.isSet(QStringLiteral("help")) ? print(globalHelp())
                                                    : usage(QStringLiteral("no command given"));

    const QString command = positional.takeFirst();
    if (command == QLatin1String("help")) {
        if (positional.isEmpty())
            return print(globalHelp());
        const CommandInfo *c = findCommand(positional.first());
        if (positional.size() > 1 || !c)
            return usage(QStringLiteral("no help for %1").arg(positional.join(QLatin1Char(' '))));
        return print(commandHelp(*c));
    }
    const CommandInfo *rules = findCommand(command);
    if (!rules)
        return usage(QStringLiteral("unknown command %1").arg(command));
    if (parser.isSet(QStringLiteral("help")))
        return print(commandHelp(*rules));
    return commandOptions(parser, *rules, positional, stdinIsTerminal);
}
