/*
 * Holds each command's own option check: it takes the parsed command line and the Options already
 * holding every option's plain value, parses the numbers its command needs into o, checks which
 * options may go together and returns a usage error text, or an empty text when all is well. Each
 * check returns at its first problem, so a command line with several faults reports only the one
 * its function tests first. The helpers in the anonymous namespace write into o (address, jobs) as
 * they check, so o is complete only after the check has run. restore shares clear's rules.
 */
#include "commandchecks.h"

#include "commandline.h"
#include "station.h"
#include "target.h"

#include <QCommandLineParser>

#include <limits>

namespace
{

// A command that talks to one device: --address, or the command's own
// default where it has one.
QString deviceAddress(const QCommandLineParser &parser, Options &o,
                      const QString &fallback = QString())
{
    // --address wins; the fallback is used only when it is empty, and an empty address after that
    // is the error. Only station passes a fallback.
    o.address = parser.value(QStringLiteral("address"));
    if (o.address.isEmpty())
        o.address = fallback;
    if (o.address.isEmpty())
        return QStringLiteral("--address is required");
    // A null parse means the text is no usable address; o.address keeps the rejected text either
    // way.
    if (parseTargetAddress(o.address).isNull())
        return QStringLiteral("%1 cannot be a device address").arg(o.address);
    return QString();
}

// What the store counts as installed was read back.
QString verifiedForStore(const Options &o)
{
    // Only a store together with --no-verify is refused; either one alone passes.
    if (!o.store.isEmpty() && o.noVerify)
        return QStringLiteral("a record the store counts as installed must have been read "
                              "back: --no-verify does not go with a store");
    return QString();
}

// A decimal option from low to high; fallback when it is not given.
bool number(const QCommandLineParser &parser, const char *option, int fallback, int low, int high,
            int *value)
{
    const QString text = parser.value(QLatin1String(option));
    // An absent option counts as parsed and takes the fallback, which is range-checked as well.
    // Examples: no --jobs with fallback 1 gives 1, in 1..64, true; "--jobs 0" gives 0, below low,
    // false; "--jobs x" leaves ok false.
    bool ok = text.isEmpty();
    *value = ok ? fallback : text.toInt(&ok, 10);
    return ok && *value >= low && *value <= high;
}

// The default job count is the caller's: batch passes 1, scan 64.
QString jobs(const QCommandLineParser &parser, Options &o, int fallback)
{
    if (!number(parser, "jobs", fallback, 1, 64, &o.jobs))
        return QStringLiteral("%1 is no job count (1 to 64)")
            .arg(parser.value(QStringLiteral("jobs")));
    return QString();
}

// Batch, pool and scan take their addresses elsewhere, or need none.
bool deviceOptionsGiven(const QCommandLineParser &parser)
{
    // isSet is true only when the option is on the command line, so a default port does not count
    // as given.
    return parser.isSet(QStringLiteral("address")) || parser.isSet(QStringLiteral("port"));
}

} // namespace

namespace OptionChecks
{

QString check(const QCommandLineParser &parser, Options &o)
{
    return deviceAddress(parser, o);
}

QString write(const QCommandLineParser &parser, Options &o)
{
    const QString problem = verifiedForStore(o);
    if (!problem.isEmpty())
        return problem;
    // With a store and no FILE, write takes the next record of the pool.
    if (!o.product.isEmpty() && !(o.args.isEmpty() && !o.store.isEmpty()))
        return QStringLiteral("--product chooses from the pool: write takes no FILE then");
    return deviceAddress(parser, o);
}

QString clear(const QCommandLineParser &parser, Options &o)
{
    const QString problem = verifiedForStore(o);
    return problem.isEmpty() ? deviceAddress(parser, o) : problem;
}

QString read(const QCommandLineParser &parser, Options &o)
{
    // Raw EEPROM bytes on standard output would mix into the JSON Lines stream that --json writes
    // there.
    if (o.output == QLatin1String("-") && o.json)
        return QStringLiteral("-o - writes the bytes to standard output, which --json keeps for "
                              "JSON Lines");
    return deviceAddress(parser, o);
}

QString restore(const QCommandLineParser &parser, Options &o)
{
    return clear(parser, o);
}

QString batch(const QCommandLineParser &parser, Options &o)
{
    // This is tested first, so it is reported even when --jobs is also bad.
    if (o.overwrite && o.report.isEmpty())
        return QStringLiteral("--overwrite replaces the --report file: it needs --report");
    QString problem = jobs(parser, o, 1);
    if (!problem.isEmpty())
        return problem;
    if (o.skipDone && o.store.isEmpty())
        return QStringLiteral("--skip-done asks the record store what is done: it needs "
                              "--store");
    problem = verifiedForStore(o);
    if (!problem.isEmpty())
        return problem;
    if (deviceOptionsGiven(parser))
        return QStringLiteral("batch takes addresses and ports from the manifest");
    if (!o.yes)
        return QStringLiteral("batch needs --yes");
    return QString();
}

QString pool(const QCommandLineParser &parser, Options &o)
{
    if (!o.kind.isEmpty() && o.kind != QLatin1String("installs") &&
        o.kind != QLatin1String("attempts") && o.kind != QLatin1String("yield"))
        return QStringLiteral("--kind is installs, attempts or yield, not %1").arg(o.kind);
    if (!o.format.isEmpty() && o.format != QLatin1String("csv") &&
        o.format != QLatin1String("json"))
        return QStringLiteral("--format is csv or json, not %1").arg(o.format);
    // The isSet guard keeps the -1 fallback, outside 0..max, from ever failing; without --need,
    // o.need is left as it was.
    if (parser.isSet(QStringLiteral("need")) &&
        !number(parser, "need", -1, 0, std::numeric_limits<int>::max(), &o.need))
        return QStringLiteral("%1 is no count").arg(parser.value(QStringLiteral("need")));
    if (parser.isSet(QStringLiteral("after"))) {
        bool ok = false;
        // Empty or non-numeric text leaves ok false; 0 is accepted and negative ids are refused.
        o.afterId = parser.value(QStringLiteral("after")).toLongLong(&ok);
        if (!ok || o.afterId < 0)
            return QStringLiteral("%1 is no event id (0 or a line's id)")
                .arg(parser.value(QStringLiteral("after")));
    }
    // A --since or --until of only spaces is refused here; the time text itself is not parsed in
    // this check.
    for (const char *bound : {"since", "until"})
        if (parser.isSet(QLatin1String(bound)) &&
            parser.value(QLatin1String(bound)).trimmed().isEmpty())
            return QStringLiteral("--%1 needs a time").arg(QLatin1String(bound));
    // args.value(0) is the subcommand word; with no arguments it is empty, so --iso-times without
    // a subcommand is refused too.
    if (o.isoTimes && o.args.value(0) != QLatin1String("report") &&
        o.args.value(0) != QLatin1String("history"))
        return QStringLiteral("--iso-times applies to pool report and pool history, not pool %1")
            .arg(o.args.value(0));
    if (!o.product.isEmpty() && o.args.value(0) != QLatin1String("status"))
        return QStringLiteral("--product applies to pool status, not pool %1").arg(o.args.value(0));
    if (deviceOptionsGiven(parser))
        return QStringLiteral("pool works on the store alone, no device");
    return QString();
}

QString station(const QCommandLineParser &parser, Options &o)
{
    // The poll interval defaults to 250 ms within 10..60000; the warning threshold defaults to 10
    // within 0..1000000000.
    if (!number(parser, "poll-ms", 250, 10, 60000, &o.pollMs))
        return QStringLiteral("%1 is no poll interval (10 to 60000 ms)")
            .arg(parser.value(QStringLiteral("poll-ms")));
    if (!number(parser, "warn-below", 10, 0, 1000000000, &o.warnBelow))
        return QStringLiteral("%1 is no record count")
            .arg(parser.value(QStringLiteral("warn-below")));
    // isSet, not the value, so even an empty --serial-pattern needs --unit-prompt; the pattern
    // itself is checked only when it is not empty.
    if (parser.isSet(QStringLiteral("serial-pattern")) && !o.unitPrompt)
        return QStringLiteral("--serial-pattern checks the serials --unit-prompt asks for: it "
                              "needs --unit-prompt");
    if (!o.serialPattern.isEmpty()) {
        const QString problem = Production::serialPatternProblem(o.serialPattern);
        if (!problem.isEmpty())
            return problem;
    }
    // --yes comes after the value checks, so their errors are reported before a missing --yes.
    if (!o.yes)
        return QStringLiteral("station needs --yes");
    // A one-fixture line: every factory-new unit answers there.
    return deviceAddress(parser, o, QStringLiteral("192.168.10.10"));
}

QString scan(const QCommandLineParser &parser, Options &o)
{
    // A scan mostly waits for addresses that never answer.
    const QString problem = jobs(parser, o, 64);
    if (!problem.isEmpty())
        return problem;
    // Only --address is refused: --port stays allowed and gives the port of every address of
    // RANGE.
    if (parser.isSet(QStringLiteral("address")))
        return QStringLiteral("scan takes its addresses from RANGE, not --address");
    if (!o.journal.isEmpty())
        return QStringLiteral("scan changes no device: it writes no journal");
    return QString();
}

} // namespace OptionChecks
