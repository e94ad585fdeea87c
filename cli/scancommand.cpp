// vorla-mpc scan: a rack audit. Reads the record every unit in a range of
// addresses holds and, with a store, what the store says of it; writes
// nothing. The rules (the range, what disagrees) are in jobs/rackscan.

#include "clitext.h"
#include "commandline.h"
#include "commands.h"
#include "eepromrecord.h"
#include "output.h"
#include "rackscan.h"
#include "recordstore.h"
#include "safetext.h"
#include "storeaccess.h"
#include "terminaloperator.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QStringList>

using namespace Cli;
using namespace Production;

namespace
{

// The record column: the product and the first 12 digits of the SHA-256.
QString recordText(const ScanRow &row)
{
    switch (row.held) {
    case HeldKind::Record:
        // The product, then the first 12 hex digits of the digest.
        return QStringLiteral("%1 %2").arg(row.product, row.sha256.left(12));
    case HeldKind::Blank:
        return blankRecordWord();
    case HeldKind::NoRecord:
        return QStringLiteral("no record");
    case HeldKind::Unreadable:
        return QStringLiteral("unreadable");
    }
    return QString();
}

// The JSON word for what a unit holds; "no-record" here is "no record" in the table.
QString heldWord(HeldKind held)
{
    switch (held) {
    case HeldKind::Record:
        return QStringLiteral("record");
    case HeldKind::Blank:
        return blankRecordWord();
    case HeldKind::NoRecord:
        return QStringLiteral("no-record");
    case HeldKind::Unreadable:
        return QStringLiteral("unreadable");
    }
    return QString();
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Rows as columns; what units and the store said, escaped (safeText).
QString table(QVector<QStringList> rows)
{
    // Cells are escaped before widths are measured, so the columns line up with the escaped text.
    for (QStringList &row : rows)
        for (QString &cell : row)
            cell = safeText(cell);
    // The widths come from the header row, so rows must not be empty and no row may have more
    // cells than it.
    QVector<int> widths(rows.first().size(), 0);
    for (const QStringList &row : rows)
        for (int i = 0; i < row.size(); ++i)
            widths[i] = qMax(widths[i], row.at(i).size());
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row.at(i).leftJustified(widths[i] + 2) : row.at(i);
        text += line + QLatin1Char('\n');
    }
    return text;
}

// A scan done: what it found and how it ends.
struct ScanReport {
    // The report holds references, so it must not outlive the options, range and scan it was built
    // from in runScan.
    const Options &o;
    const AddressRange &range;
    const ScanOutcome &scan;
    QString storeUrl;
    int disagreeing;
    bool stopped;
    int exitCode;
};

int scanExitCode(const ScanOutcome &scan, int disagreeing, bool stopped)
{
    // The order decides: a stop wins over a store error, which wins over disagreements, then over
    // no unit answering; a stopped scan with disagreements exits ExitInterrupted.
    return stopped                      ? int(ExitInterrupted)
           : !scan.storeError.isEmpty() ? int(ExitFile)
           : disagreeing > 0            ? int(ExitBatchFailed)
           : scan.rows.isEmpty()        ? int(ExitUnreachable)
                                        : int(ExitDone);
}

QJsonObject rowJson(const ScanRow &row, int port)
{
    QJsonObject j;
    j.insert(QStringLiteral("event"), QStringLiteral("result"));
    j.insert(QStringLiteral("command"), QStringLiteral("scan"));
    j.insert(QStringLiteral("address"), ipv4Text(row.address));
    j.insert(QStringLiteral("port"), port);
    // Units that answered report true here; silentJson gives false with only the address and port.
    j.insert(QStringLiteral("answered"), true);
    j.insert(QStringLiteral("device"), row.family);
    j.insert(QStringLiteral("holds"), heldWord(row.held));
    j.insert(QStringLiteral("product"), textOrNull(row.product));
    j.insert(QStringLiteral("sha256"), textOrNull(row.sha256));
    // A store verdict of "-" becomes null.
    j.insert(QStringLiteral("store_says"), row.verdict.says == QLatin1String("-")
                                               ? QJsonValue(QJsonValue::Null)
                                               : QJsonValue(row.verdict.says));
    j.insert(QStringLiteral("disagrees"), row.verdict.disagrees);
    return j;
}

QJsonObject silentJson(quint32 address, int port)
{
    QJsonObject j;
    j.insert(QStringLiteral("event"), QStringLiteral("result"));
    j.insert(QStringLiteral("command"), QStringLiteral("scan"));
    j.insert(QStringLiteral("address"), ipv4Text(address));
    j.insert(QStringLiteral("port"), port);
    j.insert(QStringLiteral("answered"), false);
    return j;
}

void printJson(const ScanReport &r, qint64 elapsedMs)
{
    for (const ScanRow &row : r.scan.rows)
        printStdout(jsonLine(rowJson(row, r.o.port)));
    // With --all the silent addresses come after all answered rows, not merged by address as in
    // the table.
    if (r.o.all)
        for (quint32 address : r.scan.silentAddresses)
            printStdout(jsonLine(silentJson(address, r.o.port)));
    QJsonObject summary;
    summary.insert(QStringLiteral("event"), QStringLiteral("summary"));
    summary.insert(QStringLiteral("command"), QStringLiteral("scan"));
    summary.insert(QStringLiteral("range"), r.o.args.at(0));
    summary.insert(QStringLiteral("addresses"), r.range.addresses.size());
    summary.insert(QStringLiteral("answered"), r.scan.rows.size());
    summary.insert(QStringLiteral("silent"), r.scan.silent);
    summary.insert(QStringLiteral("not_run"), r.scan.notRun);
    summary.insert(QStringLiteral("disagreeing"), r.disagreeing);
    summary.insert(QStringLiteral("store"), textOrNull(shownStoreUrl(r.storeUrl)));
    summary.insert(QStringLiteral("interrupted"), r.stopped);
    summary.insert(QStringLiteral("exit_code"), r.exitCode);
    summary.insert(QStringLiteral("elapsed_ms"), double(elapsedMs));
    printStdout(jsonLine(summary));
}

// The table's rows: the units that answered and, with --all, the silent
// addresses, merged in address order.
QVector<QStringList> tableRows(const ScanReport &r)
{
    QVector<QStringList> rows{{QStringLiteral("ADDRESS"), QStringLiteral("FAMILY"),
                               QStringLiteral("PRODUCT"), QStringLiteral("RECORD"),
                               QStringLiteral("STORE SAYS")}};
    const QVector<quint32> &silent = r.scan.silentAddresses;
    int silentAt = 0;
    // Before each answered row, the silent addresses below its address are added; silentAt only
    // moves forward, so each one appears once.
    const auto silentUpTo = [&](quint64 limit) {
        while (r.o.all && silentAt < silent.size() && silent.at(silentAt) < limit)
            rows.append({ipv4Text(silent.at(silentAt++)), QStringLiteral("-"), QStringLiteral("-"),
                         QStringLiteral("no answer"), QStringLiteral("-")});
    };
    for (const ScanRow &row : r.scan.rows) {
        // --quiet drops agreeing rows, but the silent addresses below them still appear with the
        // next row shown or the final call.
        if (r.o.quiet && !row.verdict.disagrees)
            continue;
        silentUpTo(row.address);
        rows.append({ipv4Text(row.address), row.family,
                     row.product.isEmpty() ? QStringLiteral("-") : row.product,
                     row.held == HeldKind::Record ? row.sha256.left(12) : recordText(row),
                     row.verdict.says});
    }
    // The limit 2^32 is above any quint32 address, so every silent address left is added.
    silentUpTo(quint64(1) << 32);
    return rows;
}

// The closing line: addresses, answers, and what disagrees.
QString totalsLine(const ScanReport &r)
{
    const int addresses = r.range.addresses.size();
    // For example, 1 address gives "1 address", 3 give "3 addresses".
    QString text = QStringLiteral("%1 address%2: %3 answered, %4 silent")
                       .arg(addresses)
                       .arg(addresses == 1 ? QString() : QStringLiteral("es"))
                       .arg(r.scan.rows.size())
                       .arg(r.scan.silent);
    if (r.scan.notRun > 0)
        text += QStringLiteral(", %1 not read").arg(r.scan.notRun);
    // Disagreements are counted against the store only when a store was given and read without
    // error; otherwise they are just units to look at.
    if (!r.storeUrl.isEmpty() && r.scan.storeError.isEmpty())
        text += QStringLiteral("; %1 disagree%2 with the store")
                    .arg(r.disagreeing)
                    .arg(r.disagreeing == 1 ? QStringLiteral("s") : QString());
    else if (r.disagreeing > 0)
        text += QStringLiteral("; %1 to look at").arg(r.disagreeing);
    if (r.stopped)
        text += QStringLiteral("; interrupted by %1").arg(stopSignalName());
    return text;
}

void printTable(const ScanReport &r)
{
    // Quiet and done prints nothing at all; quiet with a failure prints only the disagreeing rows
    // and the totals.
    if (r.o.quiet && r.exitCode == ExitDone)
        return;
    const QVector<QStringList> rows = tableRows(r);
    // When only the header is left, the table is left out and just the totals line is printed.
    const QString text = (rows.size() > 1 ? table(rows) : QString()) + totalsLine(r);
    printText(text + QLatin1Char('\n'));
}

} // namespace

int runScan(const Options &o)
{
    const AddressRange range = parseAddressRange(o.args.at(0));
    // A bad range is a usage error, found before any store is opened.
    if (!range.ok()) {
        printError(range.error);
        return ExitUsage;
    }
    const QString storeUrl = storeUrlFor(o);
    RecordStore store;
    if (!storeUrl.isEmpty()) {
        QString error;
        // A store that cannot be opened ends the scan with a file error before any unit is asked.
        if (!openStore(store, storeUrl, &error)) {
            printError(error);
            return ExitFile;
        }
    }

    // The timer starts after the store is opened, so elapsed_ms covers the scan only.
    QElapsedTimer timer;
    timer.start();
    Engine::Options engine;
    engine.jobs = o.jobs;
    engine.replyWaitMs = o.timeoutMs;
    engine.stopRequested = [] { return cliStopSignal != 0; };
    const ScanOutcome scan =
        scanAddresses(range.addresses, o.port, engine, storeUrl.isEmpty() ? nullptr : &store);
    // A store read error is printed here, but the scan still reports its rows; scanExitCode then
    // turns it into ExitFile unless a stop came.
    if (!scan.storeError.isEmpty())
        printError(QStringLiteral("the record store %1 cannot be read: %2")
                       .arg(shownStoreUrl(storeUrl), scan.storeError));

    // The stop flag is read once after the scan, so the exit code and the report agree on whether
    // it was interrupted.
    const bool stopped = cliStopSignal != 0;
    const int disagreeing =
        int(std::count_if(scan.rows.cbegin(), scan.rows.cend(),
                          [](const ScanRow &r) { return r.verdict.disagrees; }));
    const ScanReport report{
        o, range, scan, storeUrl, disagreeing, stopped, scanExitCode(scan, disagreeing, stopped)};
    if (o.json)
        printJson(report, timer.elapsed());
    else
        printTable(report);
    return report.exitCode;
}
