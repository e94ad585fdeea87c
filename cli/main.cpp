// vorla-mpc: installs, checks, reads, clears and restores MPC records from
// the command line. Every device flow is the operations core's; this file
// parses the command line, prints results, keeps the journal and runs
// batches.

#include "check.h"
#include "clear.h"
#include "clitext.h"
#include "devicelink.h"
#include "devicemap.h"
#include "productname.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "results.h"
#include "target.h"
#include "terminaloperator.h"
#include "writempc.h"
#include "writexg.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Cli;

namespace
{

const char HelpEpilogue[] = R"(
Commands:
  check FILE             Which product FILE is for, which device answers, whether
                         they match, the EEPROM state. Reads only.
  write FILE             Installs the record of FILE (.mpc or .mpcx). Options:
                         --init, --backup PATH, --no-verify, --force.
  clear                  Erases 0xFFFFFC00 to 0xFFFFFC7F. Options: --backup PATH,
                         --no-verify.
  read                   Device family, EEPROM state, the installed record and its
                         product. Option: -o PATH (the 128 EEPROM bytes).
  restore BACKUP         Writes a 128-byte backup back and verifies it. Option:
                         --no-verify.
  batch MANIFEST         Runs write for each row "address,port,file[,init]" of
                         MANIFEST (relative files from the manifest's folder);
                         needs --yes. Option: --jobs N.

Exit codes:
  0    done (an already installed record included)
  1    internal error
  2    usage error (nothing was sent)
  3    file error: cannot be read or written, not a regular file, wrong size,
       unknown product, or a record the journal shows as written before
  4    device not reachable
  5    file and device do not match
  6    device refused (an enable or a write was not acknowledged)
  7    verification failed (read back differs from what was written)
  8    the operator answered no
  9    one or more batch rows failed
  130  interrupted (SIGINT or SIGTERM)

With --json standard output carries JSON Lines only ("event": "start",
"progress", "result"; batch: one "result" per row and a "summary").
)";

void out(const QByteArray &bytes)
{
    writeNow(stdout, bytes);
}

void err(const QString &text)
{
    writeNow(stderr, text.toLocal8Bit());
}

QString kindName(int kind)
{
    return kind == InterfaceXg        ? QStringLiteral("xg")
           : kind == InterfaceGigabit ? QStringLiteral("gigabit")
                                      : QStringLiteral("unknown");
}

QJsonValue deviceName(bool known, bool isXg)
{
    if (!known)
        return QJsonValue::Null;
    return isXg ? QStringLiteral("xg") : QStringLiteral("gigabit");
}

QJsonValue stateName(bool known, bool needsInit)
{
    if (!known)
        return QJsonValue::Null;
    return needsInit ? QStringLiteral("blank") : QStringLiteral("initialized");
}

QJsonValue hexOrNull(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QJsonValue(QJsonValue::Null)
                           : QJsonValue(QString::fromLatin1(bytes.toHex()));
}

QString userName()
{
    if (const passwd *pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

bool saveFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    ::fsync(file.handle());
    return true;
}

struct Options {
    QString command;
    QStringList args;
    QString address;
    int port = 4660;
    int timeoutMs = 5000;
    bool yes = false;
    bool json = false;
    bool init = false;
    bool noVerify = false;
    bool force = false;
    QString journal;
    QString backup;
    QString output;
    int jobs = 1;
};

// One device command from its start to its exit code: the result object,
// its output and its journal line.
class Run
{
public:
    explicit Run(const Options &options) : o(options)
    {
        timer.start();
        result.insert(QStringLiteral("event"), QStringLiteral("result"));
        result.insert(QStringLiteral("command"), o.command);
        result.insert(QStringLiteral("address"),
                      o.address.isEmpty() ? QJsonValue() : QJsonValue(o.address));
        result.insert(QStringLiteral("port"), o.port);
        for (const char *key : {"file", "sha256", "product", "kind", "device", "eeprom", "error"})
            result.insert(QLatin1String(key), QJsonValue::Null);
        for (const char *key : {"initialized", "skipped", "verified"})
            result.insert(QLatin1String(key), false);
        result.insert(QStringLiteral("bytes_written"), 0);
        result.insert(QStringLiteral("transactions"), 0);
    }
    ~Run()
    {
        if (journalFd >= 0)
            ::close(journalFd);
    }

    // A journal that cannot be appended to stops the command before anything is sent.
    bool openJournal(QString *error)
    {
        if (o.journal.isEmpty())
            return true;
        journalFd = ::open(QFile::encodeName(o.journal).constData(),
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (journalFd < 0) {
            *error = QStringLiteral("cannot append to the journal %1: %2")
                         .arg(o.journal, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }

    void set(const char *key, const QJsonValue &value) { result.insert(QLatin1String(key), value); }

    // Loads the record file's facts into the result; false (with the
    // reason) when it cannot be written.
    bool describeFile(const QString &path, RecordFile &file, QString *error)
    {
        set("file", path);
        QFile raw(path);
        const QFileInfo info(path);
        if (info.exists() && info.isFile() && raw.open(QIODevice::ReadOnly)) {
            set("sha256",
                QString::fromLatin1(
                    QCryptographicHash::hash(raw.readAll(), QCryptographicHash::Sha256).toHex()));
            sha = result.value(QStringLiteral("sha256")).toString();
        }
        if (!info.exists()) {
            *error = QStringLiteral("%1 does not exist").arg(path);
            return false;
        }
        if (!info.isFile()) {
            *error = QStringLiteral("%1 is not a regular file").arg(path);
            return false;
        }
        file = RecordFile::load(path);
        if (!file.loaded) {
            *error = file.record.errorText.isEmpty()
                         ? QStringLiteral("%1 cannot be read").arg(path)
                         : terminalText(file.record.errorText).trimmed();
            return false;
        }
        // The digest of the bytes that will be written, which are the whole file.
        set("sha256", QString::fromLatin1(
                          QCryptographicHash::hash(QByteArray(file.record.bytes(), MpcRecord::Size),
                                                   QCryptographicHash::Sha256)
                              .toHex()));
        sha = result.value(QStringLiteral("sha256")).toString();
        MpcRecord record = file.record;
        set("product", QString::fromLatin1(record.productName()));
        fileKind = record.interfaceKind();
        set("kind", kindName(fileKind));
        if (fileKind != InterfaceXg && fileKind != InterfaceGigabit) {
            *error = QStringLiteral("the product of %1 is unknown").arg(path);
            return false;
        }
        return true;
    }

    void start()
    {
        if (!o.json)
            return;
        QJsonObject event;
        event.insert(QStringLiteral("event"), QStringLiteral("start"));
        for (const char *key : {"command", "address", "port", "file"})
            event.insert(QLatin1String(key), result.value(QLatin1String(key)));
        out(jsonLine(event));
    }

    void takeOperation(const OperationResult &r, const DeviceLink &link)
    {
        set("initialized", r.initialized);
        set("skipped", r.skipped);
        set("verified", r.verified);
        set("bytes_written", r.bytesWritten);
        set("transactions", link.transactions());
        if (!r.error.isEmpty())
            set("error", terminalText(r.error).trimmed());
        before = r.eepromBefore.isEmpty() ? before : r.eepromBefore;
        after = r.eepromAfter;
    }

    int finish(int exitCode, const QString &error = QString(), Outcome outcome = Outcome::Done)
    {
        if (!error.isEmpty())
            set("error", error);
        if (exitCode == ExitInterrupted)
            outcome = Outcome::Interrupted;
        set("result", outcomeName(outcome));
        set("exit_code", exitCode);
        set("elapsed_ms", double(timer.elapsed()));
        if (o.json) {
            out(jsonLine(result));
        } else if (exitCode == ExitDone) {
            out((summary.isEmpty() ? QStringLiteral("%1: done").arg(o.command) : summary)
                    .toLocal8Bit() +
                '\n');
        } else {
            const QJsonValue why = result.value(QStringLiteral("error"));
            err(QStringLiteral("vorla-mpc: %1 failed (exit %2)%3\n")
                    .arg(o.command)
                    .arg(exitCode)
                    .arg(why.isString() ? QStringLiteral(": ") + why.toString() : QString()));
        }
        writeJournal();
        return exitCode;
    }

    bool journalShowsWritten() const
    {
        if (o.journal.isEmpty() || sha.isEmpty())
            return false;
        QFile file(o.journal);
        return file.open(QIODevice::ReadOnly) && Cli::journalShowsWritten(file.readAll(), sha);
    }

    const Options &o;
    QJsonObject result;
    QString summary; // the human result line of a successful command
    QByteArray before;
    QByteArray after;
    int fileKind = InterfaceUnknown;

private:
    void writeJournal()
    {
        if (journalFd < 0)
            return;
        QJsonObject line = result;
        line.remove(QStringLiteral("event"));
        line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        line.insert(QStringLiteral("host"), QSysInfo::machineHostName());
        line.insert(QStringLiteral("user"), userName());
        line.insert(QStringLiteral("eeprom_before"), hexOrNull(before));
        line.insert(QStringLiteral("eeprom_after"), hexOrNull(after));
        const QByteArray bytes = jsonLine(line);
        if (::write(journalFd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            err(QStringLiteral("vorla-mpc: cannot append to the journal %1\n").arg(o.journal));
        ::fsync(journalFd);
    }

    QElapsedTimer timer;
    int journalFd = -1;
    QString sha;
};

// The parts every device command shares: the client, the operator, the link.
struct Device {
    explicit Device(const Options &o)
        : op(o.yes, o.json), link(client, Target::fromTexts(o.address, QString::number(o.port)), op)
    {
        client.replyWaitMs = o.timeoutMs;
    }
    QVoAmo client;
    TerminalOperator op;
    DeviceLink link;
};

int interruptedOr(const DeviceLink &link, int exitCode)
{
    return link.interrupted() || cliStopSignal ? int(ExitInterrupted) : exitCode;
}

int runCheck(Run &run)
{
    const Options &o = run.o;
    RecordFile file;
    QString fileError;
    const bool fileOk = run.describeFile(o.args.at(0), file, &fileError);
    if (!file.loaded)
        file = RecordFile::load(o.args.at(0));
    run.start();
    Device d(o);
    const CheckResult check = checkMpcAndDevice(d.link, file, o.init);
    d.op.endProgress();
    run.set("transactions", d.link.transactions());
    run.set("device", deviceName(!check.commError, check.deviceIsXg));
    run.set("eeprom", stateName(!check.commError, check.needsInit));
    run.set("verdict", check.verdict);
    const QString report = terminalText(check.report).trimmed();
    run.set("report", report);
    if (!o.json)
        out(report.toLocal8Bit() + '\n');
    if (d.link.interrupted())
        return run.finish(ExitInterrupted);
    if (!fileOk)
        return run.finish(ExitFile, fileError, Outcome::FileError);
    if (check.commError)
        return run.finish(ExitUnreachable, QStringLiteral("the device does not answer"),
                          Outcome::Unreachable);
    if (!check.verdict)
        return run.finish(ExitMismatch, QStringLiteral("file and device do not match"),
                          Outcome::Mismatch);
    run.summary = QStringLiteral("check: file and device match");
    return run.finish(ExitDone);
}

int runWrite(Run &run)
{
    const Options &o = run.o;
    RecordFile file;
    QString fileError;
    if (!run.describeFile(o.args.at(0), file, &fileError))
        return run.finish(ExitFile, fileError, Outcome::FileError);
    if (!o.force && run.journalShowsWritten())
        return run.finish(ExitFile,
                          QStringLiteral("the journal shows this record as written before "
                                         "(--force writes it again)"),
                          Outcome::FileError);
    run.start();
    Device d(o);
    XgWorkingState xg;
    WriteOptions options;
    options.forceInit = o.init;
    options.readBefore = true;
    options.skipInstalled = !o.force;
    options.verify = !o.noVerify;
    // The backup is on disk before anything is written, or nothing is.
    if (!o.backup.isEmpty())
        options.afterReading = [&o](const QByteArray &eeprom, QString *error) {
            return saveFile(o.backup, eeprom, error);
        };
    const OperationResult r = writeMpc(d.link, file, xg, options);
    d.op.endProgress();
    run.takeOperation(r, d.link);
    run.set("device", deviceName(r.deviceReached, r.deviceIsXg));
    run.set("eeprom", stateName(r.stateKnown, r.needsInit));

    const int exitCode = interruptedOr(d.link, exitCodeFor(r.outcome));
    if (r.skipped)
        run.summary = QStringLiteral("already installed");
    else
        run.summary = QStringLiteral("write: %1 bytes written%2")
                          .arg(r.bytesWritten)
                          .arg(r.verified ? QStringLiteral(", verified") : QString());
    return run.finish(exitCode, QString(), r.outcome);
}

// After an operation that wrote the EEPROM: the read-back (unless
// --no-verify), then the result; summary takes the bytes and ", verified".
int verifiedFinish(Run &run, Device &d, OperationResult r, const QString &summary)
{
    if (r.outcome == Outcome::Done && !run.o.noVerify && !d.link.interrupted())
        verifyWritten(d.link, r);
    d.op.endProgress();
    run.takeOperation(r, d.link);
    run.summary =
        summary.arg(r.bytesWritten).arg(r.verified ? QStringLiteral(", verified") : QString());
    return run.finish(interruptedOr(d.link, exitCodeFor(r.outcome)), QString(), r.outcome);
}

int runClear(Run &run)
{
    const Options &o = run.o;
    run.start();
    Device d(o);
    if (!o.backup.isEmpty()) {
        d.link.aim();
        d.link.setPhase(Phase::Read);
        QByteArray backup;
        if (!readEepromRange(d.link, backup)) {
            d.op.endProgress();
            run.set("transactions", d.link.transactions());
            return run.finish(interruptedOr(d.link, ExitUnreachable),
                              QStringLiteral("could not read the EEPROM for the backup"),
                              Outcome::Unreachable);
        }
        run.before = backup;
        run.set("eeprom", stateName(true, stateNeedsInit(backup)));
        QString error;
        if (!saveFile(o.backup, backup, &error)) {
            run.set("transactions", d.link.transactions());
            return run.finish(ExitFile, error, Outcome::FileError);
        }
    }
    return verifiedFinish(run, d, clearMpc(d.link), QStringLiteral("clear: %1 bytes erased%2"));
}

int runRead(Run &run)
{
    const Options &o = run.o;
    run.start();
    Device d(o);
    const EepromReading reading = readEeprom(d.link);
    d.op.endProgress();
    run.set("transactions", d.link.transactions());
    if (d.link.interrupted())
        return run.finish(ExitInterrupted);
    if (!reading.reached)
        return run.finish(ExitUnreachable, QStringLiteral("the device does not answer"),
                          Outcome::Unreachable);
    run.set("device", deviceName(true, reading.deviceIsXg));
    run.set("eeprom", stateName(reading.stateKnown, reading.needsInit));
    if (reading.eeprom.size() != DeviceMap::EepromSize)
        return run.finish(ExitUnreachable, QStringLiteral("could not read the EEPROM"),
                          Outcome::Unreachable);
    run.before = reading.eeprom;
    const QByteArray record = installedRecord(reading.deviceIsXg, reading.eeprom);
    char name[ProductField::BufferSize] = {};
    const int kind = decodeRecordProduct(record.constData(), name);
    const QString product =
        QString::fromLatin1(kind == InterfaceUnknown ? UnknownProductName : name);
    run.set("record", QString::fromLatin1(record.toHex()));
    run.set("product", product);
    run.set("kind", kindName(kind));
    if (!o.output.isEmpty()) {
        QString error;
        if (!saveFile(o.output, reading.eeprom, &error))
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    run.summary = QStringLiteral("device: %1\neeprom: %2\nrecord: %3\nproduct: %4 (%5)")
                      .arg(reading.deviceIsXg ? QStringLiteral("xg") : QStringLiteral("gigabit"),
                           !reading.stateKnown ? QStringLiteral("unknown")
                           : reading.needsInit ? QStringLiteral("blank")
                                               : QStringLiteral("initialized"),
                           QString::fromLatin1(record.toHex(' ')), product, kindName(kind));
    return run.finish(ExitDone);
}

int runRestore(Run &run)
{
    const Options &o = run.o;
    const QString path = o.args.at(0);
    run.set("file", path);
    const QFileInfo info(path);
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return run.finish(ExitFile, QStringLiteral("%1 cannot be read as a regular file").arg(path),
                          Outcome::FileError);
    const QByteArray backup = file.readAll();
    run.set("sha256", QString::fromLatin1(
                          QCryptographicHash::hash(backup, QCryptographicHash::Sha256).toHex()));
    if (backup.size() != DeviceMap::EepromSize)
        return run.finish(ExitFile,
                          QStringLiteral("%1 holds %2 bytes, a backup holds %3")
                              .arg(path)
                              .arg(backup.size())
                              .arg(DeviceMap::EepromSize),
                          Outcome::FileError);
    run.start();
    Device d(o);
    return verifiedFinish(run, d, restoreEeprom(d.link, backup, path),
                          QStringLiteral("restore: %1 bytes written%2"));
}

// --- batch ---

struct BatchJob {
    int row = 0; // 1-based
    ManifestRow entry;
    QString file;
    std::unique_ptr<QProcess> process;
};

QJsonObject rowResult(BatchJob &job)
{
    QProcess &p = *job.process;
    const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : int(ExitInternal);
    QJsonObject result;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("event")).toString() == QLatin1String("result"))
            result = o;
    }
    const QString errors = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    if (result.isEmpty()) {
        result.insert(QStringLiteral("event"), QStringLiteral("result"));
        result.insert(QStringLiteral("command"), QStringLiteral("write"));
        result.insert(QStringLiteral("address"), job.entry.address);
        result.insert(QStringLiteral("port"), job.entry.port);
        result.insert(QStringLiteral("file"), job.file);
        result.insert(QStringLiteral("exit_code"), code);
        result.insert(QStringLiteral("error"),
                      errors.isEmpty() ? QJsonValue() : QJsonValue(errors.split('\n').last()));
    }
    result.insert(QStringLiteral("row"), job.row);
    return result;
}

int runBatch(const Options &o)
{
    QElapsedTimer timer;
    timer.start();
    QFile manifestFile(o.args.at(0));
    if (!QFileInfo(manifestFile).isFile() || !manifestFile.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("vorla-mpc: cannot read the manifest %1\n").arg(o.args.at(0)));
        return ExitFile;
    }
    const Manifest manifest = parseManifest(manifestFile.readAll());
    if (!manifest.error.isEmpty()) {
        err(QStringLiteral("vorla-mpc: %1\n").arg(manifest.error));
        return ExitUsage;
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
        event.insert(QStringLiteral("file"), o.args.at(0));
        event.insert(QStringLiteral("rows"), manifest.rows.size());
        event.insert(QStringLiteral("jobs"), o.jobs);
        out(jsonLine(event));
    }

    QList<BatchJob *> running;
    int failed = 0;
    int done = 0;
    bool stopped = false;
    while (!waiting.isEmpty() || !running.isEmpty()) {
        if (cliStopSignal && !stopped) {
            stopped = true;
            for (BatchJob *job : running)
                ::kill(pid_t(job->process->processId()), SIGINT);
        }
        while (!stopped && running.size() < o.jobs && !waiting.isEmpty()) {
            BatchJob *job = waiting.takeFirst();
            QStringList args{QStringLiteral("write"),
                             QStringLiteral("--json"),
                             QStringLiteral("--yes"),
                             QStringLiteral("--address"),
                             job->entry.address,
                             QStringLiteral("--port"),
                             QString::number(job->entry.port),
                             QStringLiteral("--timeout"),
                             QString::number(o.timeoutMs)};
            if (o.init || job->entry.init)
                args << QStringLiteral("--init");
            if (o.noVerify)
                args << QStringLiteral("--no-verify");
            if (o.force)
                args << QStringLiteral("--force");
            if (!o.journal.isEmpty())
                args << QStringLiteral("--journal") << o.journal;
            args << QStringLiteral("--") << job->file;
            job->process = std::make_unique<QProcess>();
            job->process->setStandardInputFile(QProcess::nullDevice());
            job->process->start(QCoreApplication::applicationFilePath(), args);
            running.append(job);
        }
        if (stopped && !waiting.isEmpty())
            waiting.clear();
        for (int i = 0; i < running.size();) {
            BatchJob *job = running.at(i);
            if (job->process->state() != QProcess::NotRunning &&
                !job->process->waitForFinished(20)) {
                ++i;
                continue;
            }
            running.removeAt(i);
            const QJsonObject result = rowResult(*job);
            const int code = result.value(QStringLiteral("exit_code")).toInt(ExitInternal);
            code == ExitDone ? ++done : ++failed;
            if (o.json) {
                out(jsonLine(result));
            } else {
                const QJsonValue why = result.value(QStringLiteral("error"));
                out(QStringLiteral("row %1 %2:%3 %4: %5%6\n")
                        .arg(job->row)
                        .arg(job->entry.address)
                        .arg(job->entry.port)
                        .arg(job->file)
                        .arg(code == ExitDone ? (result.value(QStringLiteral("skipped")).toBool()
                                                     ? QStringLiteral("already installed")
                                                     : QStringLiteral("done"))
                                              : QStringLiteral("failed (exit %1)").arg(code))
                        .arg(why.isString() ? QStringLiteral(": ") + why.toString() : QString())
                        .toLocal8Bit());
            }
        }
    }
    const int rows = manifest.rows.size();
    const int exitCode = stopped ? int(ExitInterrupted) : failed > 0 ? int(ExitBatchFailed) : 0;
    if (o.json) {
        QJsonObject summary;
        summary.insert(QStringLiteral("event"), QStringLiteral("summary"));
        summary.insert(QStringLiteral("command"), QStringLiteral("batch"));
        summary.insert(QStringLiteral("rows"), rows);
        summary.insert(QStringLiteral("succeeded"), done);
        summary.insert(QStringLiteral("failed"), failed);
        summary.insert(QStringLiteral("not_run"), rows - done - failed);
        summary.insert(QStringLiteral("exit_code"), exitCode);
        summary.insert(QStringLiteral("elapsed_ms"), double(timer.elapsed()));
        out(jsonLine(summary));
    } else {
        out(QStringLiteral("%1 rows: %2 done, %3 failed, %4 not run\n")
                .arg(rows)
                .arg(done)
                .arg(failed)
                .arg(rows - done - failed)
                .toLocal8Bit());
    }
    return exitCode;
}

// --- command line ---

int usage(const QString &message)
{
    err(QStringLiteral("vorla-mpc: %1\nTry 'vorla-mpc --help'.\n").arg(message));
    return ExitUsage;
}

struct CommandRules {
    const char *name;
    int files;                // positional arguments after the command
    bool confirms;            // asks the operator before writing
    QStringList extraOptions; // command-specific options it accepts
};

const QList<CommandRules> &commandRules()
{
    static const QList<CommandRules> rules{
        {"check", 1, false, {QStringLiteral("init")}},
        {"write",
         1,
         true,
         {QStringLiteral("init"), QStringLiteral("backup"), QStringLiteral("no-verify"),
          QStringLiteral("force")}},
        {"clear", 0, true, {QStringLiteral("backup"), QStringLiteral("no-verify")}},
        {"read", 0, false, {QStringLiteral("output")}},
        {"restore", 1, true, {QStringLiteral("no-verify")}},
        {"batch",
         1,
         true,
         {QStringLiteral("init"), QStringLiteral("no-verify"), QStringLiteral("force"),
          QStringLiteral("jobs")}},
    };
    return rules;
}

// The operations' debug lines are for developers: shown with VORLA_MPC_DEBUG=1.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    static const bool debug = qEnvironmentVariableIsSet("VORLA_MPC_DEBUG");
    if (type == QtDebugMsg && !debug)
        return;
    err(message + QLatin1Char('\n'));
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(messageHandler);
    // Before anything can be sent: a signal only sets the flag.
    installStopHandler();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorla-mpc"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORLA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Installs MPC records into Vorla devices over KAMO (UDP)."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Shows the version."));
    const QCommandLineOption address({QStringLiteral("a"), QStringLiteral("address")},
                                     QStringLiteral("The device's IPv4 address (required)."),
                                     QStringLiteral("IP"));
    const QCommandLineOption port(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("The device's UDP port, 1 to 65535 (default 4660)."), QStringLiteral("N"),
        QStringLiteral("4660"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"), QStringLiteral("Reply wait of one transaction (default 5000)."),
        QStringLiteral("MS"), QStringLiteral("5000"));
    const QCommandLineOption yes({QStringLiteral("y"), QStringLiteral("yes")},
                                 QStringLiteral("Does not ask for confirmation."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("JSON Lines on standard output."));
    const QCommandLineOption journal(QStringLiteral("journal"),
                                     QStringLiteral("Appends one JSON line per command to FILE."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption init(QStringLiteral("init"),
                                  QStringLiteral("Initializes the EEPROM's settings too."));
    const QCommandLineOption backup(QStringLiteral("backup"),
                                    QStringLiteral("Saves the 128 EEPROM bytes before writing."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption noVerify(QStringLiteral("no-verify"),
                                      QStringLiteral("Does not read back what was written."));
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("Writes even an installed record or one the journal shows as written."));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("read: saves the 128 EEPROM bytes to PATH."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption jobs(
        QStringLiteral("jobs"),
        QStringLiteral("batch: devices written at once, 1 to 64 (default 1)."), QStringLiteral("N"),
        QStringLiteral("1"));
    for (const QCommandLineOption &option : {help, version, address, port, timeout, yes, json,
                                             journal, init, backup, noVerify, force, output, jobs})
        parser.addOption(option);
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("check, write, clear, read, restore or batch."));
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The command's file."),
                                 QStringLiteral("[FILE]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    if (parser.isSet(help)) {
        out(parser.helpText().toLocal8Bit() + HelpEpilogue);
        return ExitDone;
    }
    if (parser.isSet(version)) {
        out(QStringLiteral("vorla-mpc %1\n")
                .arg(QCoreApplication::applicationVersion())
                .toLocal8Bit());
        return ExitDone;
    }

    Options o;
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usage(QStringLiteral("no command given"));
    o.command = positional.takeFirst();
    o.args = positional;
    const CommandRules *rules = nullptr;
    for (const CommandRules &candidate : commandRules())
        if (o.command == QLatin1String(candidate.name))
            rules = &candidate;
    if (!rules)
        return usage(QStringLiteral("unknown command %1").arg(o.command));
    if (o.args.size() != rules->files)
        return usage(rules->files == 0
                         ? QStringLiteral("%1 takes no file").arg(o.command)
                         : QStringLiteral("%1 needs exactly one file").arg(o.command));
    for (const QCommandLineOption &option : {init, backup, noVerify, force, output, jobs})
        if (parser.isSet(option) && !rules->extraOptions.contains(option.names().last()))
            return usage(
                QStringLiteral("--%1 does not apply to %2").arg(option.names().last(), o.command));

    o.yes = parser.isSet(yes);
    o.json = parser.isSet(json);
    o.init = parser.isSet(init);
    o.noVerify = parser.isSet(noVerify);
    o.force = parser.isSet(force);
    o.journal = parser.value(journal);
    o.backup = parser.value(backup);
    o.output = parser.value(output);
    o.port = parsePort(parser.value(port));
    if (o.port == 0)
        return usage(QStringLiteral("%1 is no UDP port (1 to 65535)").arg(parser.value(port)));
    o.timeoutMs = parseTimeout(parser.value(timeout));
    if (o.timeoutMs == 0)
        return usage(
            QStringLiteral("%1 is no timeout (1 to 600000 ms)").arg(parser.value(timeout)));
    bool jobsOk = false;
    o.jobs = parser.value(jobs).toInt(&jobsOk, 10);
    if (!jobsOk || o.jobs < 1 || o.jobs > 64)
        return usage(QStringLiteral("%1 is no job count (1 to 64)").arg(parser.value(jobs)));

    if (o.command == QLatin1String("batch")) {
        if (parser.isSet(address) || parser.isSet(port))
            return usage(QStringLiteral("batch takes addresses and ports from the manifest"));
        if (!o.yes)
            return usage(QStringLiteral("batch needs --yes"));
    } else {
        o.address = parser.value(address);
        if (o.address.isEmpty())
            return usage(QStringLiteral("--address is required"));
        if (parseTargetAddress(o.address).isNull())
            return usage(QStringLiteral("%1 cannot be a device address").arg(o.address));
    }
    if (rules->confirms && !o.yes && !isatty(STDIN_FILENO))
        return usage(QStringLiteral(
            "standard input is not a terminal, so nobody can confirm: use --yes to write anyway"));

    if (o.command == QLatin1String("batch")) {
        if (!o.journal.isEmpty()) {
            // Checked here, before any row runs; each row appends its own line.
            Run probe(o);
            QString error;
            if (!probe.openJournal(&error))
                return usage(error);
        }
        return runBatch(o);
    }

    Run run(o);
    QString error;
    if (!run.openJournal(&error))
        return usage(error);
    if (o.command == QLatin1String("check"))
        return runCheck(run);
    if (o.command == QLatin1String("write"))
        return runWrite(run);
    if (o.command == QLatin1String("clear"))
        return runClear(run);
    if (o.command == QLatin1String("read"))
        return runRead(run);
    if (o.command == QLatin1String("restore"))
        return runRestore(run);
    return ExitInternal;
}
