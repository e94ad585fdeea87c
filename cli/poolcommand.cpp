// vorla-mpc pool: the record store itself. init makes an empty store,
// import adds records (all or none, making the store where there is none),
// status counts them, report lists the installations, the attempts or the
// yield, release hands a claimed or uncertain record back after an operator
// looked at the unit, retire takes a record out for good (also an installed
// one: the unit was scrapped), history shows what happened to a unit or record,
// verify checks the history's chain and the records' bytes.

#include "clitext.h"
#include "commands.h"
#include "eventreports.h"
#include "output.h"
#include "recordstore.h"
#include "safetext.h"
#include "storeaccess.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

using namespace Cli;

namespace
{

// The common start of each pool JSON line: the event name and the store as shownStoreUrl shows it.
QJsonObject event(const char *name, const QString &url)
{
    QJsonObject o;
    o.insert(QStringLiteral("event"), QLatin1String(name));
    o.insert(QStringLiteral("store"), shownStoreUrl(url));
    return o;
}

int poolImport(const Options &o, RecordStore &store, const QString &url)
{
    // args[0] is the subcommand "import"; the rest are the files and folders.
    const QStringList paths = o.args.mid(1);
    if (paths.isEmpty()) {
        printError(QStringLiteral("pool import needs files or folders"));
        return ExitUsage;
    }
    ImportOptions options;
    options.orderName = o.order;
    options.skipBad = o.skipBad;
    const ImportResult r = store.importFiles(paths, options);
    // A refusal that names no file is the store's own (a role, say).
    if (!r.ok() && (r.failure == StoreFailure::Database || r.refused.isEmpty())) {
        // A database failure, or a refusal that names no file, stops the command before any
        // per-file line is printed.
        printError(r.error);
        return ExitFile;
    }
    // Each refused file gets its own line, with the path escaped.
    for (const ImportRefusal &refusal : r.refused)
        printError(QStringLiteral("refused %1: %2").arg(safeText(refusal.path), refusal.reason));
    const bool refused = !r.refused.isEmpty();
    // Any refusal without --skip-bad fails the command; e.g. 3 files accepted and 1 refused gives
    // ExitFile, while --skip-bad turns the same case into ExitDone.
    const int code = refused && !o.skipBad ? int(ExitFile) : int(ExitDone);
    if (o.json) {
        QJsonObject line = event("import", url);
        line.insert(QStringLiteral("added"), r.added);
        line.insert(QStringLiteral("already_there"), r.alreadyThere);
        line.insert(QStringLiteral("refused"), r.refused.size());
        line.insert(QStringLiteral("changed"), r.changed);
        line.insert(QStringLiteral("exit_code"), code);
        printStdout(jsonLine(line));
    } else if (!o.quiet || code != ExitDone) {
        // A failed import prints its summary even under --quiet, since the condition above lets a
        // non-ExitDone code through.
        printText(QStringLiteral("%1 added, %2 already there, %3 refused%4\n")
                      .arg(r.added)
                      .arg(r.alreadyThere)
                      .arg(r.refused.size())
                      .arg(code == ExitDone ? QString()
                                            : QStringLiteral("; the store is unchanged "
                                                             "(--skip-bad imports the rest)")));
    }
    return code;
}

// --need: what falls short ("xg: 31 available, 39 needed"), else empty.
QString shortfall(const Options &o, const StoreStatus &s)
{
    // A negative --need means none was asked, so there is no shortfall; otherwise each short
    // product is one part, joined by "; ".
    return o.need < 0 ? QString() : s.shortOf(o.need, o.product).join(QStringLiteral("; "));
}

QJsonObject claimJson(const OpenClaim &c)
{
    // stale is always the inverse of live, so a reader can test either key.
    QJsonObject claim{{QStringLiteral("sha256"), c.sha256},
                      {QStringLiteral("product"), c.product},
                      {QStringLiteral("unit"), c.unit},
                      {QStringLiteral("station"), c.station},
                      {QStringLiteral("host"), c.host},
                      {QStringLiteral("pid"), double(c.pid)},
                      {QStringLiteral("run_id"), c.runId},
                      {QStringLiteral("claimed_at"), c.claimedAt.toString(Qt::ISODate)},
                      {QStringLiteral("seen_at"), c.seenAt.toString(Qt::ISODate)},
                      {QStringLiteral("age_s"), double(c.ageSeconds)},
                      {QStringLiteral("live"), c.live},
                      {QStringLiteral("stale"), !c.live}};
    // stale_reason appears only on stale claims.
    if (!c.live)
        claim.insert(QStringLiteral("stale_reason"), c.staleReason);
    return claim;
}

QJsonObject statusJson(const StoreStatus &s, const QString &url)
{
    QJsonObject line = event("status", url);
    line.insert(QStringLiteral("store_id"), s.storeId);
    line.insert(QStringLiteral("schema"), s.schemaVersion);
    QJsonArray counts;
    for (const StateCount &c : s.counts)
        counts.append(QJsonObject{{QStringLiteral("product"), c.product},
                                  {QStringLiteral("family"), c.family},
                                  {QStringLiteral("state"), recordStateName(c.state)},
                                  {QStringLiteral("count"), c.count}});
    line.insert(QStringLiteral("counts"), counts);
    QJsonObject available;
    // Each entry of the available map becomes one key of the JSON object.
    for (auto it = s.available.cbegin(); it != s.available.cend(); ++it)
        available.insert(it.key(), it.value());
    line.insert(QStringLiteral("available"), available);
    QJsonArray claims;
    for (const OpenClaim &c : s.claims)
        claims.append(claimJson(c));
    line.insert(QStringLiteral("claims"), claims);
    return line;
}

QString statusText(const StoreStatus &s, const QString &url)
{
    // In one pass: a percent sign in the store's name is no place of its own.
    QString text = QStringLiteral("store %1 (schema %2)\nstore id %3\n")
                       .arg(shownStoreUrl(url), QString::number(s.schemaVersion), s.storeId);
    for (const StateCount &c : s.counts)
        text += QStringLiteral("%1 %2 %3: %4\n")
                    .arg(c.family, c.product, recordStateName(c.state))
                    .arg(c.count);
    for (auto it = s.available.cbegin(); it != s.available.cend(); ++it)
        text += QStringLiteral("available %1: %2\n").arg(it.key()).arg(it.value());
    for (const OpenClaim &c : s.claims) {
        // A claim without a host is shown by its station name alone; otherwise as host, pid and
        // run.
        const QString owner =
            c.host.isEmpty()
                ? c.station
                : QStringLiteral("%1 pid %2 (run %3)").arg(c.host).arg(c.pid).arg(c.runId);
        // An empty unit is shown as "(none yet)", and a unit's text is escaped before it reaches
        // the terminal.
        text +=
            QStringLiteral("%1 claim %2 (%3) by %4 for unit %5, %6 s ago%7\n")
                .arg(c.live ? QStringLiteral("live") : QStringLiteral("stale"), c.sha256, c.product,
                     owner, c.unit.isEmpty() ? QStringLiteral("(none yet)") : safeText(c.unit))
                .arg(c.ageSeconds)
                .arg(c.live ? QString() : QStringLiteral(": ") + c.staleReason);
    }
    return text;
}

int poolStatus(const Options &o, RecordStore &store, const QString &url)
{
    // The store is read once; both the JSON line and the text come from this one snapshot.
    const StoreStatus s = store.status();
    if (!s.ok()) {
        printError(s.error);
        return ExitFile;
    }
    const QString shortOf = shortfall(o, s);
    // Only a --need shortfall makes the exit code fail; stale claims warn but leave it at
    // ExitDone.
    const int needed = shortOf.isEmpty() ? int(ExitDone) : int(ExitFile);
    if (o.json) {
        QJsonObject line = statusJson(s, url);
        line.insert(QStringLiteral("exit_code"), needed);
        if (!shortOf.isEmpty())
            line.insert(QStringLiteral("error"), shortOf);
        printStdout(jsonLine(line));
        return needed;
    }
    // --quiet hides only the table: the stale-claim and shortfall warnings still go to standard
    // error.
    if (!o.quiet)
        printText(statusText(s, url));
    // Counts the claims that are not live, for a single warning line.
    const int stale = int(std::count_if(s.claims.cbegin(), s.claims.cend(),
                                        [](const OpenClaim &c) { return !c.live; }));
    if (stale > 0)
        printError(
            QStringLiteral("%1 stale claim(s): look at the unit, then pool release").arg(stale));
    if (!shortOf.isEmpty())
        printError(QStringLiteral("too few records: %1").arg(shortOf));
    return needed;
}

// A report bound: ISO 8601 in local time or with an offset, or today or
// yesterday (local midnight). Why not, when text is none of them.
QString reportTime(const QString &text, QDateTime *time)
{
    // today and yesterday are local midnight; e.g. "yesterday" on any day gives 00:00 of the day
    // before.
    const QDate today = QDate::currentDate();
    if (text == QLatin1String("today"))
        *time = QDateTime(today, QTime(0, 0));
    else if (text == QLatin1String("yesterday"))
        *time = QDateTime(today.addDays(-1), QTime(0, 0));
    else
        *time = QDateTime::fromString(text, Qt::ISODate);
    // Any valid parse is accepted, whether local or carrying an offset.
    if (time->isValid())
        return QString();
    // A local time the clocks skip when daylight saving time begins.
    const QDateTime asUtc = QDateTime::fromString(text + QLatin1Char('Z'), Qt::ISODate);
    if (asUtc.isValid() && text.contains(QLatin1Char('T'))) {
        // The offset at local midnight of that date, before the skip, is the offset suggested;
        // e.g. 2026-03-29T02:30 in a zone at +01:00 that jumps from 02:00 to 03:00 suggests
        // 2026-03-29T02:30:00+01:00.
        const int offset = QDateTime(asUtc.date(), QTime(0, 0)).offsetFromUtc();
        return QStringLiteral("%1 is no local time here: the clocks skip it when daylight saving "
                              "time begins; give it with an offset (e.g. %2)")
            .arg(safeText(text), QDateTime(asUtc.date(), asUtc.time(), Qt::OffsetFromUTC, offset)
                                     .toString(Qt::ISODate));
    }
    // Any other text is refused with the accepted forms as examples.
    return QStringLiteral("%1 is no time (ISO 8601 in local time or with an offset, e.g. "
                          "2026-12-01, 2026-12-01T08:00:00+01:00, or today, yesterday)")
        .arg(safeText(text));
}

// Standard output in pieces of about 64 KiB: a report is written as its
// rows come, never held whole.
class ChunkedOutput
{
public:
    // Whatever is still buffered is written when the object goes out of scope, so a successful
    // report needs no explicit flush.
    ~ChunkedOutput() { flush(); }
    void add(const QString &text)
    {
        buffer += text.toUtf8();
        // Once the buffer reaches 64 KiB it is written out, which bounds memory however many rows
        // the store hands over.
        if (buffer.size() >= 64 * 1024)
            flush();
    }
    void flush()
    {
        // An empty buffer writes nothing, so flushing twice does no harm.
        if (!buffer.isEmpty())
            printStdout(buffer);
        buffer.clear();
    }
    // A failed report writes nothing more.
    void discard() { buffer.clear(); }

private:
    QByteArray buffer;
};

// The rows of one report kind, each written as the store hands it over.
StoreResult writeReport(const QString &kind, bool json, CsvTimes times, RecordStore &store,
                        EventFilter filter, ChunkedOutput &out)
{
    // The installs report writes its CSV header first (not in JSON) and then one line per
    // installed record.
    if (kind == QLatin1String("installs")) {
        if (!json)
            out.add(reportCsvHeader(times));
        return store.eachInstalledRecord(filter, [&](const ReportRow &row) {
            out.add(json ? reportJsonLine(row) : reportCsvLine(row, times));
        });
    }
    // The attempts report narrows the filter to attempt events, replacing any kinds already set on
    // the copy.
    if (kind == QLatin1String("attempts")) {
        filter.kinds = QStringList{QStringLiteral("attempt")};
        if (!json)
            out.add(attemptsCsvHeader(times));
        return store.eachEvent(filter, [&](const EventRow &row) {
            out.add(json ? attemptJsonLine(row) : attemptCsvLine(row, times));
        });
    }
    // Any other kind falls through to the yield report.
    if (!json)
        out.add(yieldCsvHeader(times));
    return eachYieldRow(store, filter, [&](const YieldRow &row) {
        out.add(json ? yieldJsonLine(row) : yieldCsvLine(row, times));
    });
}

int poolReport(const Options &o, RecordStore &store)
{
    EventFilter filter;
    // Each given bound is parsed into its filter field; the first bad one ends the command as a
    // usage error.
    for (const auto &bound :
         {std::make_pair(&o.since, &filter.since), std::make_pair(&o.until, &filter.until)}) {
        const QString problem =
            bound.first->isEmpty() ? QString() : reportTime(*bound.first, bound.second);
        if (!problem.isEmpty()) {
            printError(problem);
            return ExitUsage;
        }
    }
    // Equal bounds are refused as well; e.g. --since today --until today leaves no time in the
    // range.
    if (filter.since.isValid() && filter.until.isValid() && filter.since >= filter.until) {
        printError(QStringLiteral("--since %1 is not before --until %2: the range holds no time")
                       .arg(safeText(o.since), safeText(o.until)));
        return ExitUsage;
    }
    filter.orderName = o.order;
    filter.station = o.station;
    // The operator narrows the report only when asked for by name.
    if (o.operatorGiven)
        filter.operatorName = o.operatorName;
    // Either --json or --format json selects JSON lines.
    const bool json = o.json || o.format == QLatin1String("json");
    // With no --kind, the installs report is written.
    const QString kind = o.kind.isEmpty() ? QStringLiteral("installs") : o.kind;
    ChunkedOutput out;
    const StoreResult r =
        writeReport(kind, json, o.isoTimes ? CsvTimes::Iso : CsvTimes::Local, store, filter, out);
    // Chunks already flushed stay written; only the buffered remainder of a failed report is
    // dropped, and the error goes to standard error.
    if (!r.ok()) {
        out.discard();
        printError(r.error);
        return ExitFile;
    }
    return ExitDone;
}

// The record a SHA-256 or a unique prefix of it names; an exit code when none.
int recordByPrefix(RecordStore &store, const QString &prefix, StoredRecord *record)
{
    // A prefix shorter than MinShaPrefix is refused before the store is asked.
    if (prefix.size() < MinShaPrefix) {
        printError(QStringLiteral("%1 is too short: give at least %2 digits of the SHA-256")
                       .arg(prefix)
                       .arg(MinShaPrefix));
        return ExitUsage;
    }
    const RecordLookup found = store.findRecordByPrefix(prefix);
    // No match and an ambiguous prefix both end here, reported with the lookup's own error text.
    if (!found.ok() || !found.found) {
        printError(found.error);
        return ExitFile;
    }
    *record = found.record;
    return ExitDone;
}

int poolRelease(const Options &o, RecordStore &store, bool retireCommand)
{
    const QString name = retireCommand ? QStringLiteral("retire") : QStringLiteral("release");
    // args[0] is the subcommand, so exactly one further argument is needed: the SHA-256 or a
    // prefix of it.
    if (o.args.size() != 2) {
        printError(QStringLiteral("pool %1 needs exactly one SHA-256").arg(name));
        return ExitUsage;
    }
    // A reason made only of whitespace counts as none.
    if (o.reason.trimmed().isEmpty()) {
        printError(QStringLiteral("pool %1 needs --reason: what the unit showed").arg(name));
        return ExitUsage;
    }
    StoredRecord before;
    const int found = recordByPrefix(store, o.args.at(1), &before);
    if (found != ExitDone)
        return found;
    // The full SHA-256 from the lookup is used from here on, so a prefix is expanded before the
    // store changes.
    const QString sha = before.sha256;
    // release with --retire acts like retire.
    const bool retire = retireCommand || o.retire;
    // --force is passed through as given; runPool refuses it for every other subcommand.
    const StoreResult r = store.release(sha, o.reason, retire, EventDetails(), o.force);
    if (!r.ok()) {
        printError(r.error);
        return ExitFile;
    }
    const QString to = retire ? QStringLiteral("retired") : QStringLiteral("available");
    // from is the state read before the release, so the line shows the transition.
    if (o.json)
        printStdout(jsonLine(QJsonObject{{QStringLiteral("event"), name},
                                         {QStringLiteral("sha256"), sha},
                                         {QStringLiteral("from"), recordStateName(before.state)},
                                         {QStringLiteral("to"), to},
                                         {QStringLiteral("operator"), o.operatorName},
                                         {QStringLiteral("exit_code"), int(ExitDone)}}));
    else if (!o.quiet)
        printText(QStringLiteral("%1: %2 -> %3\n").arg(sha, recordStateName(before.state), to));
    return ExitDone;
}

// A unit's serial or a record's SHA-256 (prefix): a text that reads as a
// prefix of exactly one record is that record; anything else is a serial.
int poolHistory(const Options &o, RecordStore &store)
{
    // A missing or blank argument is a usage error.
    if (o.args.size() != 2 || o.args.at(1).trimmed().isEmpty()) {
        printError(QStringLiteral("pool history needs one unit serial or SHA-256"));
        return ExitUsage;
    }
    const QString what = o.args.at(1).trimmed();
    EventList list;
    // A text shorter than MinShaPrefix is not looked up as a record; the default lookup then
    // reports nothing found and no failure.
    const RecordLookup record =
        what.size() >= MinShaPrefix ? store.findRecordByPrefix(what) : RecordLookup();
    // A database failure ends the command before the unit lookup is tried.
    if (record.failure == StoreFailure::Database) {
        printError(record.error);
        return ExitFile;
    }
    // A text matching several records is an error, not a unit serial.
    if (record.matches > 1) {
        printError(record.error);
        return ExitFile;
    }
    // A single matching record shows that record's history; anything else is treated as a unit
    // serial.
    if (record.found) {
        list = store.recordHistory(record.record.sha256);
    } else {
        list = store.unitHistory(what);
        // No such unit, and too few digits to name a record: a usage error.
        const bool shortSha =
            what.size() < MinShaPrefix &&
            QRegularExpression(QStringLiteral("\\A[0-9a-fA-F]+\\z")).match(what).hasMatch();
        // An unknown unit that looks like a short SHA-256 is a usage error, so the message can
        // point at the needed length.
        if (list.ok() && list.rows.isEmpty() && shortSha) {
            printError(QStringLiteral("the store knows no unit %1, and %1 is too short for a "
                                      "SHA-256: give at least %2 digits")
                           .arg(safeText(what))
                           .arg(MinShaPrefix));
            return ExitUsage;
        }
        // Any other unknown text is a file error.
        if (list.ok() && list.rows.isEmpty()) {
            printError(QStringLiteral("the store knows no unit or record %1").arg(safeText(what)));
            return ExitFile;
        }
    }
    if (!list.ok()) {
        printError(list.error);
        return ExitFile;
    }
    // JSON gives one line per history row; otherwise the rows are printed as a table.
    if (o.json)
        printStdout(historyJsonLines(list.rows).toUtf8());
    else
        printText(historyTable(list.rows));
    return ExitDone;
}

int poolInit(const Options &o, RecordStore &store, const QString &url)
{
    // args[0] is "init" itself, so any further argument is refused.
    if (o.args.size() != 1) {
        printError(QStringLiteral("pool init takes no arguments"));
        return ExitUsage;
    }
    // created tells whether this call made the store; an existing store is reported with "already
    // a" and the command still succeeds.
    if (o.json)
        printStdout(jsonLine(QJsonObject{{QStringLiteral("event"), QStringLiteral("init")},
                                         {QStringLiteral("store"), shownStoreUrl(url)},
                                         {QStringLiteral("store_id"), store.storeId()},
                                         {QStringLiteral("schema"), store.schemaVersion()},
                                         {QStringLiteral("created"), store.created()},
                                         {QStringLiteral("exit_code"), int(ExitDone)}}));
    else if (!o.quiet)
        printText(
            QStringLiteral("%1 store %2 (schema %3)\nstore id %4\n")
                .arg(store.created() ? QStringLiteral("created") : QStringLiteral("already a"),
                     shownStoreUrl(url))
                .arg(store.schemaVersion())
                .arg(store.storeId()));
    return ExitDone;
}

} // namespace

int runPool(const Options &o)
{
    const QString sub = o.args.first();
    // The list is also printed in the refusal, so an unknown subcommand shows every valid one.
    static const QStringList subcommands{
        QStringLiteral("init"),    QStringLiteral("import"),  QStringLiteral("status"),
        QStringLiteral("report"),  QStringLiteral("release"), QStringLiteral("retire"),
        QStringLiteral("history"), QStringLiteral("events"),  QStringLiteral("verify")};
    if (!subcommands.contains(sub)) {
        printError(QStringLiteral("pool has no subcommand %1 (%2)")
                       .arg(sub, subcommands.join(QStringLiteral(", "))));
        return ExitUsage;
    }
    // The option checks run before the store is opened, so a misused option never creates or
    // touches a store.
    if (o.force && sub != QLatin1String("release") && sub != QLatin1String("retire")) {
        printError(QStringLiteral("--force is for pool release and pool retire"));
        return ExitUsage;
    }
    // --until, --station or --kind with any subcommand but report is a usage error.
    const bool reportOnly = !o.until.isEmpty() || !o.station.isEmpty() || !o.kind.isEmpty();
    if (reportOnly && sub != QLatin1String("report")) {
        printError(QStringLiteral("--until, --station and --kind are for pool report"));
        return ExitUsage;
    }
    if ((o.follow || o.afterId >= 0) && sub != QLatin1String("events")) {
        printError(QStringLiteral("--after and --follow are for pool events"));
        return ExitUsage;
    }
    const QString url = storeUrlFor(o);
    RecordStore store;
    QString error;
    // Only init and import may create the store; every other subcommand needs an existing one.
    const bool makes = sub == QLatin1String("init") || sub == QLatin1String("import");
    if (!openStore(store, url, &error, makes ? OpenMode::Create : OpenMode::Existing)) {
        printError(error);
        return ExitFile;
    }
    if (sub == QLatin1String("init"))
        return poolInit(o, store, url);
    if (sub == QLatin1String("import"))
        return poolImport(o, store, url);
    if (sub == QLatin1String("status"))
        return poolStatus(o, store, url);
    if (sub == QLatin1String("report"))
        return poolReport(o, store);
    if (sub == QLatin1String("history"))
        return poolHistory(o, store);
    if (sub == QLatin1String("events"))
        return poolEvents(o, store);
    if (sub == QLatin1String("verify"))
        return poolVerify(o, store, url);
    // Only release and retire remain here; both go to poolRelease, which the flag tells apart.
    return poolRelease(o, store, sub == QLatin1String("retire"));
}
