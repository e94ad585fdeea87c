// vorla-mpc batch: one write per manifest row, up to --jobs at once, each
// row's result as it ends, then a summary.

#include "clitext.h"
#include "commandline.h"
#include "commands.h"
#include "journal.h"
#include "output.h"
#include "terminaloperator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

#include <memory>
#include <signal.h>

using namespace Cli;

namespace
{

struct BatchJob {
    int row = 0; // 1-based
    ManifestRow entry;
    QString file;
    std::unique_ptr<QProcess> process;
};

QJsonObject rowSkeleton(const BatchJob &job)
{
    QJsonObject result;
    result.insert(QStringLiteral("event"), QStringLiteral("result"));
    result.insert(QStringLiteral("command"), QStringLiteral("write"));
    result.insert(QStringLiteral("row"), job.row);
    result.insert(QStringLiteral("address"), job.entry.address);
    result.insert(QStringLiteral("port"), job.entry.port);
    result.insert(QStringLiteral("file"), job.file);
    result.insert(QStringLiteral("write_enable_left_on"), false);
    return result;
}

QJsonObject rowResult(BatchJob &job)
{
    QProcess &p = *job.process;
    // A crash or a code outside the table is an internal error of the row.
    const int code = documentedExitCode(p.exitStatus() == QProcess::NormalExit ? p.exitCode()
                                                                               : int(ExitInternal));
    QJsonObject result;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("event")).toString() == QLatin1String("result"))
            result = o;
    }
    if (result.isEmpty()) {
        const QString errors = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        result = rowSkeleton(job);
        result.insert(QStringLiteral("result"), outcomeName(Outcome::Interrupted));
        if (code != ExitInterrupted)
            result.insert(QStringLiteral("result"), QStringLiteral("internal-error"));
        result.insert(QStringLiteral("error"),
                      errors.isEmpty() ? QJsonValue() : QJsonValue(errors.split('\n').last()));
    }
    result.insert(QStringLiteral("exit_code"), code);
    result.insert(QStringLiteral("row"), job.row);
    return result;
}

QJsonObject notRunResult(const BatchJob &job)
{
    QJsonObject result = rowSkeleton(job);
    result.insert(QStringLiteral("result"), QStringLiteral("not-run"));
    result.insert(QStringLiteral("exit_code"), QJsonValue::Null);
    result.insert(QStringLiteral("error"), QStringLiteral("not started before the interruption"));
    return result;
}

void printRow(const Options &o, const QJsonObject &result)
{
    if (o.json) {
        printStdout(jsonLine(result));
        return;
    }
    const bool done = result.value(QStringLiteral("exit_code")).toInt(-1) == ExitDone;
    if (done && o.quiet)
        return;
    printStdout(QStringLiteral("row %1 %2\n")
                    .arg(result.value(QStringLiteral("row")).toInt())
                    .arg(outcomeLine(result))
                    .toLocal8Bit());
}

QStringList writeArguments(const Options &o, const BatchJob &job)
{
    QStringList args{
        QStringLiteral("write"),         QStringLiteral("--json"),    QStringLiteral("--yes"),
        QStringLiteral("--address"),     job.entry.address,           QStringLiteral("--port"),
        QString::number(job.entry.port), QStringLiteral("--timeout"), QString::number(o.timeoutMs)};
    if (o.init || job.entry.init)
        args << QStringLiteral("--init");
    if (o.noVerify)
        args << QStringLiteral("--no-verify");
    if (o.force)
        args << QStringLiteral("--force");
    if (o.replace)
        args << QStringLiteral("--replace");
    if (!o.journal.isEmpty())
        args << QStringLiteral("--journal") << o.journal;
    args << QStringLiteral("--") << job.file;
    return args;
}

} // namespace

int runBatch(const Options &o)
{
    QElapsedTimer timer;
    timer.start();
    const QString manifestPath = o.args.at(0);
    QFile manifestFile(manifestPath);
    if (!QFileInfo(manifestFile).isFile() || !manifestFile.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read the manifest %1").arg(manifestPath));
        return ExitFile;
    }
    const Manifest manifest = parseManifest(manifestFile.readAll());
    if (!manifest.error.isEmpty()) {
        printError(manifest.error);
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
    const QDir base = QFileInfo(manifestFile).absoluteDir();

    QList<BatchJob *> waiting;
    std::vector<std::unique_ptr<BatchJob>> jobs;
    for (int i = 0; i < manifest.rows.size(); ++i) {
        auto job = std::make_unique<BatchJob>();
        job->row = i + 1;
        job->entry = manifest.rows.at(i);
        job->file = QDir::isAbsolutePath(job->entry.file) ? job->entry.file
                                                          : base.filePath(job->entry.file);
        waiting.append(job.get());
        jobs.push_back(std::move(job));
    }
    if (o.json) {
        QJsonObject event;
        event.insert(QStringLiteral("event"), QStringLiteral("start"));
        event.insert(QStringLiteral("command"), QStringLiteral("batch"));
        event.insert(QStringLiteral("file"), manifestPath);
        event.insert(QStringLiteral("rows"), manifest.rows.size());
        event.insert(QStringLiteral("jobs"), o.jobs);
        printStdout(jsonLine(event));
    }

    QList<BatchJob *> running;
    int failed = 0;
    int done = 0;
    bool stopped = false;
    while (!waiting.isEmpty() || !running.isEmpty()) {
        if (cliStopSignal && !stopped) {
            stopped = true;
            // The rows under way finish their transaction and switch write
            // enable off; the others never start.
            for (BatchJob *job : running)
                ::kill(pid_t(job->process->processId()), SIGINT);
            for (BatchJob *job : waiting)
                printRow(o, notRunResult(*job));
            waiting.clear();
        }
        while (!stopped && running.size() < o.jobs && !waiting.isEmpty()) {
            BatchJob *job = waiting.takeFirst();
            job->process = std::make_unique<QProcess>();
            job->process->setStandardInputFile(QProcess::nullDevice());
            job->process->start(QCoreApplication::applicationFilePath(), writeArguments(o, *job));
            running.append(job);
        }
        for (int i = 0; i < running.size();) {
            BatchJob *job = running.at(i);
            if (job->process->state() != QProcess::NotRunning &&
                !job->process->waitForFinished(20)) {
                ++i;
                continue;
            }
            running.removeAt(i);
            const QJsonObject result = rowResult(*job);
            job->process.reset();
            result.value(QStringLiteral("exit_code")).toInt() == ExitDone ? ++done : ++failed;
            printRow(o, result);
        }
    }
    const int rows = manifest.rows.size();
    const int notRun = rows - done - failed;
    const int exitCode = stopped ? int(ExitInterrupted) : failed > 0 ? int(ExitBatchFailed) : 0;
    if (o.json) {
        QJsonObject summary;
        summary.insert(QStringLiteral("event"), QStringLiteral("summary"));
        summary.insert(QStringLiteral("command"), QStringLiteral("batch"));
        summary.insert(QStringLiteral("rows"), rows);
        summary.insert(QStringLiteral("succeeded"), done);
        summary.insert(QStringLiteral("failed"), failed);
        summary.insert(QStringLiteral("not_run"), notRun);
        summary.insert(QStringLiteral("interrupted"), stopped);
        summary.insert(QStringLiteral("exit_code"), exitCode);
        summary.insert(QStringLiteral("elapsed_ms"), double(timer.elapsed()));
        printStdout(jsonLine(summary));
    } else if (!o.quiet || exitCode != ExitDone) {
        printStdout(QStringLiteral("%1 rows: %2 done, %3 failed, %4 not run%5\n")
                        .arg(rows)
                        .arg(done)
                        .arg(failed)
                        .arg(notRun)
                        .arg(stopped ? QStringLiteral("; interrupted by %1").arg(stopSignalName())
                                     : QString())
                        .toLocal8Bit());
    }
    return exitCode;
}
