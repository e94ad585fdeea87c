// vorla-mpc batch: the write of each manifest row, up to --jobs at once in
// this process, each row's result as it ends, then a summary and the report.

#include "batchplan.h"
#include "batchreport.h"
#include "clitext.h"
#include "commandline.h"
#include "commands.h"
#include "devicemap.h"
#include "engine.h"
#include "journal.h"
#include "manifest.h"
#include "output.h"
#include "outputpaths.h"
#include "recordinput.h"
#include "recordstore.h"
#include "run.h"
#include "safetext.h"
#include "stationwords.h"
#include "storeaccess.h"
#include "target.h"
#include "terminaloperator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <vector>

using namespace Cli;
using Production::ManifestRow;

namespace
{

QJsonObject rowSkeleton(const ManifestRow &row)
{
    QJsonObject result;
    // The operator recorded with the row's store events (see cli/main.cpp).
    result.insert(QStringLiteral("operator"), StoreActor::operatorFromEnvironment());
    result.insert(QStringLiteral("run"), StoreActor::processRunId());
    result.insert(QStringLiteral("event"), QStringLiteral("result"));
    result.insert(QStringLiteral("command"), QStringLiteral("write"));
    result.insert(QStringLiteral("address"), row.address);
    result.insert(QStringLiteral("port"), row.port);
    result.insert(QStringLiteral("file"), row.path);
    result.insert(QStringLiteral("write_enable_left_on"), false);
    return result;
}

QJsonObject notRunResult(const ManifestRow &row)
{
    QJsonObject result = rowSkeleton(row);
    result.insert(QStringLiteral("result"), Production::unitEndWord(Production::UnitEnd::NotRun));
    result.insert(QStringLiteral("exit_code"), exitCodeJson(Production::UnitEnd::NotRun));
    result.insert(QStringLiteral("error"), QStringLiteral("not started before the interruption"));
    return result;
}

void printRow(const Options &o, const QJsonObject &result)
{
    if (o.json) {
        printStdout(jsonLine(result));
        return;
    }
    if (o.quiet && exitCodeIsDone(result.value(QStringLiteral("exit_code"))))
        return;
    printText(QStringLiteral("row %1 %2\n")
                  .arg(result.value(QStringLiteral("row")).toInt())
                  .arg(outcomeLine(result)));
}

// Each row is one stay of its unit, named by the batch's name
// ("batch-20261213-a3f9c2", the day and six hex digits of a random id, as a
// station names its run) and the row's number: "batch-20261213-a3f9c2-row3",
// unique in the store.
QString batchRunName()
{
    return Production::unitRunName(QDate::currentDate(), QUuid::createUuid())
        .replace(0, 4, QStringLiteral("batch"));
}

// Runs on a worker thread: the same write as `vorla-mpc write --yes`, on the
// engine's client, its result collected instead of printed; stay: the row's
// (see Options::stay).
QJsonObject writeRow(const Options &o, const ManifestRow &row, const RecordInput &input,
                     Production::JobContext &context, const Production::ReservedClaims &reserved,
                     const QString &stay)
{
    Options rowOptions = o;
    rowOptions.stay = stay;
    rowOptions.command = QStringLiteral("write");
    rowOptions.address = row.address;
    rowOptions.port = row.port;
    rowOptions.args = row.path.isEmpty() ? QStringList() : QStringList{row.path};
    rowOptions.unit = row.unit;
    rowOptions.init = o.init || row.init;
    Run run(rowOptions);
    run.collect();
    QString error;
    if (!run.openJournal(&error)) {
        run.takeRecord(input);
        run.finish(ExitFile, error, Outcome::FileError);
        return run.resultObject();
    }
    // Quiet and without JSON: the batch prints one line per row, no progress.
    TerminalOperator op({true, false, true, false, o.dryRun});
    writeRecord(run, input, context.client(),
                Target::fromTexts(row.address, QString::number(row.port)), op, reserved,
                context.store());
    return run.resultObject();
}

struct RowCounts {
    int rows, succeeded, failed, notRun, skipped;
};

// The batch's closing JSON object, whether it ran or could not start.
QJsonObject batchSummary(const RowCounts &n, bool stopped, const QStringList &keptClaimed,
                         int exitCode)
{
    QJsonObject summary;
    summary.insert(QStringLiteral("event"), QStringLiteral("summary"));
    summary.insert(QStringLiteral("command"), QStringLiteral("batch"));
    summary.insert(QStringLiteral("rows"), n.rows);
    summary.insert(QStringLiteral("succeeded"), n.succeeded);
    summary.insert(QStringLiteral("failed"), n.failed);
    summary.insert(QStringLiteral("not_run"), n.notRun);
    summary.insert(QStringLiteral("skipped"), n.skipped);
    summary.insert(QStringLiteral("interrupted"), stopped);
    summary.insert(QStringLiteral("left_claimed"), QJsonArray::fromStringList(keptClaimed));
    summary.insert(QStringLiteral("exit_code"), exitCode);
    return summary;
}

// The manifest, read and checked; ExitDone, or the exit code it fails with.
int readManifest(const Options &o, const QString &storeUrl, Production::Manifest *manifest)
{
    const QString manifestPath = o.args.at(0);
    QFile manifestFile(manifestPath);
    if (!QFileInfo(manifestFile).isFile() || !manifestFile.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read the manifest %1").arg(safeText(manifestPath)));
        return ExitFile;
    }
    Production::ManifestOptions manifestOptions;
    manifestOptions.baseDir = QFileInfo(manifestFile).absolutePath();
    // With a store a row may leave its file out: it takes the next record
    // of its unit's family.
    manifestOptions.fileRequired = storeUrl.isEmpty();
    *manifest = Production::parseManifest(manifestFile.readAll(), manifestOptions);
    if (!manifest->error.isEmpty()) {
        printError(manifest->error);
        return ExitUsage;
    }
    if (!o.journal.isEmpty()) {
        // Checked here, before any row runs; each row appends its own line.
        Journal journal;
        QString error;
        if (!journal.open(o.journal, &error)) {
            printError(error);
            return ExitUsage;
        }
    }
    return ExitDone;
}

// Every record is loaded and checked before anything is sent, and no record
// is on two rows; ExitDone, or the exit code it fails with.
int loadRecords(const QList<ManifestRow> &rows, std::vector<RecordInput> *inputs)
{
    inputs->reserve(size_t(rows.size()));
    QHash<QString, int> lineOfRecord;
    for (const ManifestRow &row : rows) {
        if (row.file.isEmpty()) {
            inputs->push_back(RecordInput());
            continue;
        }
        inputs->push_back(loadRecordInput(row.path));
        const RecordInput &input = inputs->back();
        if (!input.usable()) {
            printError(QStringLiteral("manifest line %1: %2").arg(row.line).arg(input.error));
            return ExitFile;
        }
        const int earlier = lineOfRecord.value(input.sha256);
        if (earlier > 0) {
            printError(QStringLiteral("manifest line %1: the record of %2 (SHA-256 %3) is on "
                                      "line %4 too; a record goes into one device only")
                           .arg(row.line)
                           .arg(row.path, input.sha256)
                           .arg(earlier));
            return ExitUsage;
        }
        lineOfRecord.insert(input.sha256, row.line);
    }
    return ExitDone;
}

// With a store, the rows that will take a pool record are counted per
// family and those records reserved before anything is written; ExitDone,
// or the exit code the batch ends with before any row ran.
int planWithStore(const Options &o, const QString &storeUrl, const QList<ManifestRow> &rows,
                  const std::vector<RecordInput> &inputs, RecordStore &store,
                  Production::BatchPlan *plan)
{
    QString error;
    if (!openStore(store, storeUrl, &error)) {
        printError(error);
        return ExitFile;
    }
    QVector<Production::BatchUnit> units;
    for (int i = 0; i < rows.size(); ++i) {
        const ManifestRow &row = rows.at(i);
        const RecordInput &input = inputs.at(size_t(i));
        units.append({row.address, row.port, row.unit,
                      input.file.loaded
                          ? QByteArray(input.file.record.bytes(), DeviceMap::MpcRecordSize)
                          : QByteArray()});
    }
    Production::BatchPlanOptions planOptions;
    planOptions.product = o.product;
    planOptions.skipDone = o.skipDone;
    planOptions.replace = o.replace;
    planOptions.init = o.init;
    planOptions.force = o.force;
    planOptions.reserve = !o.dryRun;
    planOptions.engine.jobs = o.jobs;
    planOptions.engine.replyWaitMs = o.timeoutMs;
    planOptions.engine.stopRequested = [] { return cliStopSignal != 0; };
    *plan = Production::planBatch(store, units, planOptions);
    if (plan->ok())
        return ExitDone;
    printError(plan->error);
    // Nothing ran; the summary still names records left claimed.
    if (o.json) {
        const int count = rows.size();
        QJsonObject summary = batchSummary({count, 0, 0, count, 0}, cliStopSignal != 0,
                                           plan->keptClaimed, plan->exitCode);
        summary.insert(QStringLiteral("error"), plan->error);
        printStdout(jsonLine(summary));
    }
    return plan->exitCode;
}

// The report's rows as far as the manifest and the records tell them.
QList<Production::BatchReportRow> reportRows(const QList<ManifestRow> &rows,
                                             const std::vector<RecordInput> &inputs)
{
    QList<Production::BatchReportRow> report;
    for (int i = 0; i < rows.size(); ++i) {
        Production::BatchReportRow r;
        r.row = i + 1;
        r.address = rows.at(i).address;
        r.port = rows.at(i).port;
        r.unit = rows.at(i).unit;
        r.file = rows.at(i).file;
        r.product = inputs.at(size_t(i)).product;
        r.sha256 = inputs.at(size_t(i)).sha256;
        report.append(r);
    }
    return report;
}

void printStart(const Options &o, int count)
{
    if (!o.json)
        return;
    QJsonObject event;
    event.insert(QStringLiteral("event"), QStringLiteral("start"));
    event.insert(QStringLiteral("command"), QStringLiteral("batch"));
    event.insert(QStringLiteral("file"), o.args.at(0));
    event.insert(QStringLiteral("rows"), count);
    event.insert(QStringLiteral("jobs"), o.jobs);
    printStdout(jsonLine(event));
}

// A row's result object, whether its job finished, never started or failed.
QJsonObject rowResult(const ManifestRow &row, int index, const Production::JobResult &job)
{
    using Production::UnitEnd;
    QJsonObject result;
    switch (job.status) {
    case Production::JobStatus::Finished:
        result = job.data.toJsonObject();
        break;
    case Production::JobStatus::NotRun:
        result = notRunResult(row);
        break;
    case Production::JobStatus::InternalError:
        result = rowSkeleton(row);
        result.insert(QStringLiteral("result"), Production::unitEndWord(UnitEnd::Internal));
        result.insert(QStringLiteral("exit_code"), exitCodeJson(UnitEnd::Internal));
        result.insert(QStringLiteral("error"), job.error);
        break;
    }
    result.insert(QStringLiteral("row"), index + 1);
    return result;
}

// The rows that ran, by how they ended; the others did not run.
struct RowTally {
    int done = 0, failed = 0, skipped = 0;

    // Takes a row's result into its report row and the counts.
    void take(const QJsonObject &result, Production::BatchReportRow &r)
    {
        r.result = result.value(QStringLiteral("result")).toString();
        // A row served by the store learns its record only when it ran.
        if (r.sha256.isEmpty() && result.value(QStringLiteral("sha256")).isString()) {
            r.sha256 = result.value(QStringLiteral("sha256")).toString();
            r.product = result.value(QStringLiteral("product")).toString();
        }
        const QJsonValue code = result.value(QStringLiteral("exit_code"));
        if (code.isNull())
            return; // not run: the report row keeps no exit code
        r.exitCode = code.toInt(ExitInternal);
        r.error = result.value(QStringLiteral("error")).toString();
        if (r.result == Production::unitEndWord(Production::UnitEnd::SkippedDone))
            ++skipped;
        else
            r.exitCode == ExitDone ? ++done : ++failed;
    }
};

// A reserved record the store would not take back stays claimed by this
// run: named here and in the summary, for pool release.
QStringList giveBackReserved(const Production::BatchPlan &plan)
{
    QStringList keptClaimed;
    if (!plan.reserved)
        return keptClaimed;
    QString error;
    if (!plan.reserved->giveBack(&error, &keptClaimed))
        printError(QStringLiteral("%1 reserved record%2 could not be given back to the pool "
                                  "(%3) and stay%4 claimed: %5")
                       .arg(keptClaimed.size())
                       .arg(keptClaimed.size() == 1 ? QString() : QStringLiteral("s"), error,
                            keptClaimed.size() == 1 ? QStringLiteral("s") : QString(),
                            keptClaimed.join(QStringLiteral(", "))));
    return keptClaimed;
}

void printSummary(const Options &o, const RowCounts &n, bool stopped,
                  const QStringList &keptClaimed, int exitCode, qint64 elapsedMs)
{
    if (o.json) {
        QJsonObject summary = batchSummary(n, stopped, keptClaimed, exitCode);
        summary.insert(QStringLiteral("elapsed_ms"), double(elapsedMs));
        printStdout(jsonLine(summary));
    } else if (!o.quiet || exitCode != ExitDone) {
        printText(QStringLiteral("%1 rows: %2 done, %3 failed, %4 not run, %5 skipped%6\n")
                      .arg(n.rows)
                      .arg(n.succeeded)
                      .arg(n.failed)
                      .arg(n.notRun)
                      .arg(n.skipped)
                      .arg(stopped ? QStringLiteral("; interrupted by %1").arg(stopSignalName())
                                   : QString()));
    }
}

} // namespace

int runBatch(const Options &o)
{
    QElapsedTimer timer;
    timer.start();
    const QString storeUrl = storeUrlFor(o);
    Production::Manifest manifest;
    int failure = readManifest(o, storeUrl, &manifest);
    const QList<ManifestRow> &rows = manifest.rows;
    const int count = rows.size();
    std::vector<RecordInput> inputs;
    if (failure == ExitDone)
        failure = loadRecords(rows, &inputs);
    if (failure != ExitDone)
        return failure;
    QStringList recordFiles;
    for (const ManifestRow &row : rows)
        recordFiles << row.path;
    const QString reportProblem = reportPathProblem(o, recordFiles);
    if (!reportProblem.isEmpty()) {
        printError(reportProblem);
        return ExitFile;
    }
    RecordStore store;
    Production::BatchPlan plan;
    if (!storeUrl.isEmpty()) {
        failure = planWithStore(o, storeUrl, rows, inputs, store, &plan);
        if (failure != ExitDone)
            return failure;
    }
    QList<Production::BatchReportRow> report = reportRows(rows, inputs);
    printStart(o, count);

    Production::Engine::Options engineOptions;
    engineOptions.jobs = o.jobs;
    engineOptions.replyWaitMs = o.timeoutMs;
    // Rows under way finish their transaction and switch write enable off;
    // the others never start.
    engineOptions.stopRequested = [] { return cliStopSignal != 0; };
    // Each worker keeps a session of the store planned with, and of no other.
    if (store.isOpen())
        engineOptions.store = Production::WorkerStoreTarget{store.url(), store.storeId()};
    Production::Engine engine(engineOptions);
    RowTally tally;
    const QString stayRun = batchRunName();
    engine.run(
        count,
        [&](Production::JobContext &context) {
            const int i = context.index();
            Production::JobResult job;
            job.data =
                writeRow(o, rows.at(i), inputs.at(size_t(i)), context,
                         plan.reserved ? plan.reserved->taker() : Production::ReservedClaims(),
                         QStringLiteral("%1-row%2").arg(stayRun).arg(i + 1));
            return job;
        },
        [&](int index, Production::JobResult &job) {
            const QJsonObject result = rowResult(rows.at(index), index, job);
            tally.take(result, report[index]);
            printRow(o, result);
        });

    const QStringList keptClaimed = giveBackReserved(plan);
    const bool stopped = cliStopSignal != 0;
    bool reportSaved = true;
    if (!o.report.isEmpty()) {
        QString error;
        reportSaved = Production::saveBatchReport(o.report, report, o.overwrite, &error);
        if (!reportSaved)
            printError(error);
    }
    const int exitCode =
        Production::batchExitCode(stopped, tally.failed, keptClaimed.size(), reportSaved);
    const int notRun = count - tally.done - tally.failed - tally.skipped;
    printSummary(o, {count, tally.done, tally.failed, notRun, tally.skipped}, stopped, keptClaimed,
                 exitCode, timer.elapsed());
    return exitCode;
}
