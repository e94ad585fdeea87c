/*
 * Builds the help texts of vorla-mpc from one option table and a list of pool subcommands.
 * optionTable joins the shared and the command options once; globalHelp lists the commands, the
 * shared options except address, port and timeout, the exit codes and where the manual is, while
 * commandHelp shows one command or pool subcommand with just the options it takes, some reworded
 * through ownDescription. Every row goes through helpRow, which sets the option forms in a
 * 26-column left column and wraps the text to 80 columns. helpPointer names the --help call that
 * fits the words it is given.
 */
#include "commandhelp.h"

#include "commandline.h"
#include "unitend.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>

namespace
{

// The options every command shares, then those of some commands.
QList<OptionInfo> sharedOptions()
{
    // The last field true marks an option as shared: globalHelp and optionsHelp pick rows by it,
    // and ownDescription keys on names.last(), the long name.
    return {
        {{"a", "address"}, "IP", "The device's IPv4 address.", true},
        {{"p", "port"}, "N", "The device's UDP port (default 4660).", true},
        {{"timeout"}, "MS", "Reply wait per transaction in ms (default 5000).", true},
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
    // Not shared: such an option appears in a command's help only when that command's, or pool
    // subcommand's, option list names its long name.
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
        {{"need"},
         "N",
         "pool status: exit 3 when a family (with --product: the product) has fewer than N "
         "records available.",
         false},
        {{"format"}, "FORMAT", "pool report: csv (default) or json.", false},
        {{"iso-times"}, "", "pool report: CSV times in ISO 8601 with their offset.", false},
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
        {{"after"},
         "ID",
         "pool events: only the events after the one with this id (default 0: every event).",
         false},
        {{"follow"},
         "",
         "pool events: goes on with new events as they are added, until stopped.",
         false},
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

// text wrapped to 80 columns, every line after the first indented.
QString wrapped(const QString &text, int indent)
{
    // Words are added while a space and the next word still fit in width; a longer word starts a
    // new line indented by indent. A word wider than width stays whole on its own line, and empty
    // pieces from repeated spaces are dropped, so runs of spaces become one. Example with indent
    // 26: width 54, so a 50-column line takes a 3-letter word (50+1+3 = 54) but moves a 4-letter
    // one down.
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
    // A negative field width left-aligns and pads left to 24, giving 2 + 24 = 26 columns. A left
    // text of more than 23 characters leaves no space before the description, so the text starts
    // on a new line indented 26.
    QString out = QStringLiteral("  %1").arg(left, -(Indent - 2));
    if (left.size() > Indent - 3)
        out += QLatin1Char('\n') + QString(Indent, QLatin1Char(' '));
    return out + wrapped(text, Indent) + QLatin1Char('\n');
}

QString optionHelpLine(const OptionInfo &o)
{
    QStringList forms;
    // One-letter names take one dash: names {"o", "output"} with value name PATH give "-o,
    // --output PATH".
    for (const QString &name : o.names)
        forms << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString left = forms.join(QStringLiteral(", "));
    if (!o.valueName.isEmpty())
        left += QLatin1Char(' ') + o.valueName;
    return helpRow(left, o.description);
}

// A pool subcommand: its words, what it does and its own options.
struct PoolSubcommand {
    QString name;
    QString synopsis;
    QString summary;
    QStringList options;
};

const QList<PoolSubcommand> &poolSubcommands()
{
    // Static, so the list is built once and findSubcommand can hand out pointers into it that stay
    // valid. Options are given by long name, matched against names.last() in optionsHelp.
    static const QList<PoolSubcommand> list{
        {"init", "pool init", "Makes an empty store and prints its store id.", {"store"}},
        {"import",
         "pool import FILE|FOLDER...",
         "Adds every record of the files and folders once, all or none (a folder's files in "
         "natural name order).",
         {"store", "order", "skip-bad"}},
        {"status",
         "pool status",
         "The store id, the records by family, product and state, and the open claims.",
         {"store", "need", "product"}},
        {"report",
         "pool report",
         "The installations, the attempts or the yield, as CSV or JSON Lines.",
         {"store", "kind", "format", "iso-times", "since", "until", "order", "station"}},
        {"release",
         "pool release SHA256",
         "Hands a claimed or uncertain record back to the pool after an operator looked at the "
         "unit.",
         {"store", "reason", "retire", "force"}},
        {"retire",
         "pool retire SHA256",
         "Takes a record out of the pool for good (also an installed one).",
         {"store", "reason", "force"}},
        {"history",
         "pool history SERIAL|SHA256",
         "What happened to a unit or a record (a SHA-256 of 8 or more digits).",
         {"store", "iso-times"}},
        {"events",
         "pool events",
         "Every event of the store in order as JSON Lines, for other programs; --follow goes on "
         "with new ones.",
         {"store", "after", "follow"}},
    };
    return list;
}

// nullptr when no subcommand has that name; commandHelp then shows the pool overview.
const PoolSubcommand *findSubcommand(const QString &name)
{
    for (const PoolSubcommand &sub : poolSubcommands())
        if (sub.name == name)
            return &sub;
    return nullptr;
}

// An option as one command takes it: its own words and default, or empty
// when the command does not take it.
QString ownDescription(const QString &command, const OptionInfo &o)
{
    static const QStringList oneDevice{"check", "write", "clear", "read", "restore"};
    static const QHash<QString, QString> own{
        {"station address", "The fixture's IPv4 address (default 192.168.10.10)."},
        {"scan port", "The UDP port of every address of RANGE (default 4660)."},
        {"batch jobs", "Devices written at once, 1 to 64 (default 1)."},
        {"scan jobs", "Addresses read at once, 1 to 64 (default 64)."},
        {"pool product", "pool status: --need counts this product's available records."},
        {"pool station", "pool report: only this station's events."},
        {"pool force", "pool release, pool retire: also a claim whose writer is still at work."},
        {"station station",
         "This station's name, unique on the store while it runs (default: HOST/ADDRESS:PORT, "
         "the computer's name and the fixture's address and port)."},
    };
    const QString name = o.names.last();
    const QString text = own.value(command + QLatin1Char(' ') + name, o.description);
    // An empty return hides the option from this command's help. address gets the required text
    // for one-device commands, station's own text for station, and is hidden for batch, pool and
    // scan.
    if (name == QLatin1String("address")) {
        if (oneDevice.contains(command))
            return QStringLiteral("The device's IPv4 address (required).");
        return command == QLatin1String("station") ? text : QString();
    }
    // --port shows for one-device commands, station and scan only; batch takes ports from its
    // manifest.
    if (name == QLatin1String("port"))
        return oneDevice.contains(command) || command == QLatin1String("station") ||
                       command == QLatin1String("scan")
                   ? text
                   : QString();
    if (name == QLatin1String("timeout"))
        return command == QLatin1String("pool") ? QString() : text;
    if (name == QLatin1String("journal"))
        return command == QLatin1String("scan") ? QString() : text; // scan changes no device
    // --yes shows only where the command confirms; a command findCommand does not know hides it.
    if (name == QLatin1String("yes")) {
        const CommandInfo *c = findCommand(command);
        return c && c->confirms ? text : QString();
    }
    // --operator shows for commands that take --store, scan excepted.
    if (name == QLatin1String("operator")) {
        const CommandInfo *c = findCommand(command);
        return c && c->options.contains(QLatin1String("store")) && command != QLatin1String("scan")
                   ? text
                   : QString();
    }
    // --version is hidden from every command's help; any other option keeps its text.
    return name == QLatin1String("version") ? QString() : text;
}

// Where the manual page is: installed beside the program, else in the source
// tree the program was built from.
QString manPageHint()
{
    // The page is looked for in share/man/man1 beside the program's directory, the compressed name
    // before the plain one.
    const QString prefix =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/man/man1/");
    for (const char *name : {"vorla-mpc.1.gz", "vorla-mpc.1"}) {
        const QFileInfo page(prefix + QLatin1String(name));
        // canonicalFilePath resolves links, so a page that ends up under /usr/share/man/ needs
        // only the plain man call; anywhere else man -l gets its full path.
        if (page.exists())
            return page.canonicalFilePath().startsWith(QLatin1String("/usr/share/man/"))
                       ? QStringLiteral("man vorla-mpc")
                       : QStringLiteral("man -l ") + page.canonicalFilePath();
    }
    // VORLA_MAN_PAGE must be defined at build time; if that file is gone too, the plain man call
    // is given.
    const QFileInfo source(QStringLiteral(VORLA_MAN_PAGE));
    if (source.exists())
        return QStringLiteral("man -l ") + source.absoluteFilePath();
    return QStringLiteral("man vorla-mpc");
}

// The options of one command (and subcommand): its own, then those every
// command takes, each as this command takes it.
QString optionsHelp(const CommandInfo &c, const QStringList &own)
{
    QString text = QStringLiteral("\nOptions:\n");
    // Two passes: the command's own options in table order, the order of own only deciding
    // membership, then the shared ones that ownDescription keeps. Own options are reworded too, so
    // pool's --station gets its pool text.
    for (const OptionInfo &o : optionTable())
        if (!o.shared && own.contains(o.names.last()))
            text += optionHelpLine({o.names, o.valueName, ownDescription(c.name, o), false});
    for (const OptionInfo &o : optionTable()) {
        // Shared options with an empty own description, such as --address for batch, are left out
        // here.
        const QString description = o.shared ? ownDescription(c.name, o) : QString();
        if (!description.isEmpty())
            text += optionHelpLine({o.names, o.valueName, description, true});
    }
    return text;
}

// What the command says of --yes: what its check asks for.
QString confirmationHelp(const CommandInfo &c)
{
    // Commands that do not confirm say nothing of --yes. batch and station are refused by their
    // option checks without --yes; the rest ask.
    if (!c.confirms)
        return QString();
    if (c.name == QLatin1String("batch") || c.name == QLatin1String("station"))
        return QStringLiteral("Writes without asking: it always needs --yes.\n");
    return QStringLiteral("Asks before writing; without a terminal it needs --yes.\n");
}

QString poolHelp(const CommandInfo &c)
{
    // With no known subcommand, every subcommand's synopsis is listed, then the union of their
    // options; duplicates are skipped, and optionsHelp prints them in table order.
    QString text = QStringLiteral("Usage: vorla-mpc pool SUBCOMMAND [options]\n%1\n\nSubcommands "
                                  "(vorla-mpc pool SUBCOMMAND --help for each one's options):\n")
                       .arg(wrapped(QStringLiteral("The record store."), 0));
    QStringList own;
    for (const PoolSubcommand &sub : poolSubcommands()) {
        text += helpRow(sub.synopsis, sub.summary);
        for (const QString &option : sub.options)
            if (!own.contains(option))
                own << option;
    }
    return text + optionsHelp(c, own);
}

} // namespace

const QList<OptionInfo> &optionTable()
{
    // Built once on first use; the shared options come first, so they lead every listing.
    static const QList<OptionInfo> table = sharedOptions() + commandOptions();
    return table;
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
    // address, port and timeout are left out of the global list because each command uses them
    // differently; a command's own help shows them.
    for (const OptionInfo &o : optionTable())
        if (o.shared && !o.names.contains(QLatin1String("address")) &&
            !o.names.contains(QLatin1String("port")) && !o.names.contains(QLatin1String("timeout")))
            text += optionHelpLine(o);
    text += exitCodesHelp();
    text += QStringLiteral("\nWith --json standard output carries JSON Lines only (\"event\": "
                           "\"start\", \"progress\", \"result\"; batch: one \"result\" per row "
                           "and a \"summary\").\nEach command's options, the device's address "
                           "among them: vorla-mpc COMMAND --help. The manual: %1.\n")
                .arg(manPageHint());
    return text;
}

QString commandHelp(const CommandInfo &c, const QString &subName)
{
    // Subcommands apply only under pool; for any other command subName is ignored, and an empty or
    // unknown subName under pool gives the pool overview.
    const PoolSubcommand *sub = c.name == QLatin1String("pool") ? findSubcommand(subName) : nullptr;
    QString text;
    if (c.name == QLatin1String("pool") && !sub) {
        text = poolHelp(c);
    } else {
        // With a subcommand, its synopsis, summary and options take the place of pool's, while the
        // confirmation text still comes from the command.
        text =
            QStringLiteral("Usage: vorla-mpc %1 [options]\n%2\n")
                .arg(sub ? sub->synopsis : c.synopsis, wrapped(sub ? sub->summary : c.summary, 0));
        text += confirmationHelp(c);
        text += optionsHelp(c, sub ? sub->options : c.options);
    }
    text += exitCodesHelp();
    return text + QStringLiteral("\nThe manual: %1.\n").arg(manPageHint());
}

QString helpPointer(const QStringList &words)
{
    // No words, or an unknown command, point to the global help; the pool subcommand form is used
    // only when the second word names a known subcommand.
    const CommandInfo *c = words.isEmpty() ? nullptr : findCommand(words.first());
    if (!c)
        return QStringLiteral("vorla-mpc --help");
    if (c->name == QLatin1String("pool") && words.size() > 1 && findSubcommand(words.at(1)))
        return QStringLiteral("vorla-mpc pool %1 --help").arg(words.at(1));
    return QStringLiteral("vorla-mpc %1 --help").arg(c->name);
}
