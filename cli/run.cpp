/*
 * Builds one device command's result object and ends it. The constructor fills every key with a
 * neutral value (null, false or 0), the command then sets what it learns through set, takeRecord
 * and takeOperation, and finish writes the journal line, prints the result and returns the exit
 * code. All three finish overloads end in the one that takes a result word. start prints a JSON
 * "start" event only when JSON output is on and the run is not collecting a batch row. The free
 * helpers at the end turn device facts and EEPROM job results into the same keys.
 */
#include "run.h"

#include "clitext.h"
#include "device.h"
#include "devicelink.h"
#include "devicemap.h"
#include "eepromjob.h"
#include "output.h"
#include "readeeprom.h"
#include "recordinput.h"
#include "recordstore.h"
#include "terminaloperator.h"
#include "unitjob.h"

#include <QDateTime>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

using namespace Cli;

namespace
{

QString lookUpUserName()
{
    // The passwd entry of the real user is used first; without one, the USER variable, which gives
    // an empty name when unset.
    if (const passwd *pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

// Looked up once: getpwuid's buffer is shared by the threads of a batch.
QString userName()
{
    // A function-local static is initialised once even when several threads call at the same time,
    // so getpwuid runs a single time per process.
    static const QString name = lookUpUserName();
    return name;
}

// Empty bytes mean nothing was read, shown as null rather than as an empty hex string.
QJsonValue hexOrNull(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QJsonValue(QJsonValue::Null)
                           : QJsonValue(QString::fromLatin1(bytes.toHex()));
}

QString interruptText()
{
    return QStringLiteral("interrupted by %1").arg(stopSignalName());
}

} // namespace

Run::Run(const Options &options) : o(options)
{
    timer.start();
    result.insert(QStringLiteral("event"), QStringLiteral("result"));
    result.insert(QStringLiteral("command"), o.command);
    // A command without an address reports null rather than an empty string.
    result.insert(QStringLiteral("address"),
                  o.address.isEmpty() ? QJsonValue() : QJsonValue(o.address));
    result.insert(QStringLiteral("port"), o.port);
    // The operator that the store events of a write name.
    // and the run that owns its claims and holds in the store.
    if (o.command == QLatin1String("write") || o.command == QLatin1String("batch")) {
        // Only write and batch results carry these two keys.
        result.insert(QStringLiteral("operator"), o.operatorName);
        result.insert(QStringLiteral("run"), StoreActor::processRunId());
    }
    // Every key is preset so each result line has the same keys, whether or not the command got as
    // far as filling them.
    for (const char *key : {"file", "sha256", "product", "kind", "device", "eeprom", "error",
                            "store", "record_state"})
        result.insert(QLatin1String(key), QJsonValue::Null);
    for (const char *key : {"initialized", "skipped", "verified", "write_enable_left_on"})
        result.insert(QLatin1String(key), false);
    result.insert(QStringLiteral("bytes_written"), 0);
    result.insert(QStringLiteral("transactions"), 0);
}

bool Run::openJournal(QString *error)
{
    // Without a journal path there is nothing to open, which counts as success.
    return o.journal.isEmpty() || journal.open(o.journal, error);
}

void Run::set(const char *key, const QJsonValue &value)
{
    result.insert(QLatin1String(key), value);
}

QJsonValue Run::value(const char *key) const
{
    return result.value(QLatin1String(key));
}

void Run::takeRecord(const RecordInput &input)
{
    set("file", input.file.path);
    // An empty digest means the record was never loaded: only the path is kept, and sha256,
    // product and kind stay null.
    if (input.sha256.isEmpty())
        return;
    set("sha256", input.sha256);
    set("product", input.product);
    set("kind", kindName(input.kind));
}

void Run::takeOperation(const OperationResult &r, const DeviceLink &link)
{
    set("initialized", r.initialized);
    set("skipped", r.skipped);
    set("verified", r.verified);
    set("bytes_written", r.bytesWritten);
    set("transactions", link.transactions());
    set("write_enable_left_on", r.writeEnableLeftOn);
    // An operation that read no EEPROM keeps whatever before bytes the run already had.
    if (!r.eepromBefore.isEmpty())
        before = r.eepromBefore;
    after = r.eepromAfter;
}

void Run::start()
{
    if (!o.json || collecting)
        return;
    QJsonObject event;
    event.insert(QStringLiteral("event"), QStringLiteral("start"));
    // The start event copies these keys from the result, so a command must set "file" before
    // calling start().
    for (const char *key : {"command", "address", "port", "file"})
        event.insert(QLatin1String(key), result.value(QLatin1String(key)));
    printStdout(jsonLine(event));
}

int Run::finish(int exitCode, const QString &error, Outcome outcome)
{
    // The exit code can override the outcome: interrupted always wins, and a refusal replaces only
    // a plain Done.
    if (exitCode == ExitInterrupted)
        outcome = Outcome::Interrupted;
    if (exitCode == ExitRefused && outcome == Outcome::Done)
        outcome = Outcome::Refused; // write enable left on
    // For example, ExitFile with Outcome::Done gives exitCodeWord(ExitFile), while ExitDone gives
    // outcomeName(Done), so a failure never reads "done".
    const QString word = exitCode == ExitDone || outcome != Outcome::Done ? outcomeName(outcome)
                                                                          : exitCodeWord(exitCode);
    return finish(exitCode, error, word);
}

int Run::finish(Production::UnitEnd end, const QString &error)
{
    // next_step is set only when the job's end names one; otherwise it stays absent.
    const QString next = Production::unitEndNextStep(end);
    if (!next.isEmpty())
        set("next_step", next);
    return finish(Production::unitEndExitCode(end), error, Production::unitEndWord(end));
}

int Run::finish(int exitCode, const QString &error, const QString &word)
{
    if (!error.isEmpty())
        set("error", error);
    // An interrupt with no error text gets one naming the stop signal.
    if (exitCode == ExitInterrupted && error.isEmpty())
        set("error", interruptText());
    set("result", word);
    set("exit_code", exitCode);
    set("elapsed_ms", double(timer.elapsed()));

    if (journal.isOpen()) {
        // The journal line is the result without "event", plus time in UTC, host, user and both
        // EEPROM images.
        QJsonObject line = result;
        line.remove(QStringLiteral("event"));
        line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        line.insert(QStringLiteral("host"), QSysInfo::machineHostName());
        line.insert(QStringLiteral("user"), userName());
        line.insert(QStringLiteral("eeprom_before"), hexOrNull(before));
        line.insert(QStringLiteral("eeprom_after"), hexOrNull(after));
        QString why;
        // When the append fails, the result becomes a file error whose text still says what
        // happened on the device, and the returned code changes to ExitFile.
        if (!journal.append(jsonLine(line), &why)) {
            // The device work stands; the audit of it does not.
            const QString done = outcomeLine(result);
            set("error", QStringLiteral("the journal %1 could not be appended (%2); on the "
                                        "device: %3")
                             .arg(journal.path(), why, done));
            set("result", outcomeName(Outcome::FileError));
            set("exit_code", ExitFile);
            exitCode = ExitFile;
        }
    }
    // Nothing is printed while collecting; after read -o - the result line is left out only on
    // success, so a failure is still reported.
    if (!collecting && (!stdoutTaken || exitCode != ExitDone))
        printResult(o, result);
    return exitCode;
}

QJsonValue deviceJson(bool known, bool isXg)
{
    if (!known)
        return QJsonValue::Null;
    return isXg ? QStringLiteral("xg") : QStringLiteral("gigabit");
}

QJsonValue stateJson(bool known, bool needsInit)
{
    if (!known)
        return QJsonValue::Null;
    return needsInit ? QStringLiteral("blank") : QStringLiteral("initialized");
}

Verdict verdictFor(const OperationResult &r, const DeviceLink &link, int timeoutMs)
{
    // Only a stop that cut the operation short makes it interrupted: a signal
    // after its last transaction changes nothing of what the device got.
    OperationResult seen = r;
    // The link's own interrupted flag decides, not the outcome the operation reported.
    if (link.interrupted())
        seen.outcome = Outcome::Interrupted;
    const Production::UnitVerdict v =
        Production::operationVerdict(seen, timeoutMs, stopSignalName());
    return {Production::unitEndExitCode(v.end), v.error};
}

int finishLook(Run &run, const Production::UnitVerdict &verdict)
{
    return run.finish(verdict.end, verdict.error);
}

Production::EepromJobRequest jobRequest(const Options &o)
{
    Production::EepromJobRequest request;
    request.unit = o.unit;
    request.verify = !o.noVerify;
    request.replyWaitMs = o.timeoutMs;
    // The signal name is looked up when the job calls this, not when the request is built.
    request.stoppedBy = [] { return stopSignalName(); };
    return request;
}

int finishEepromJob(Run &run, Device &d, const Production::EepromJobResult &job)
{
    d.op.endProgress();
    if (job.deviceKnown)
        run.set("device", deviceJson(true, job.deviceIsXg));
    const EepromReading &before = job.before;
    // The before image is taken only from a reading that reached the device and holds the full
    // EEPROM size.
    if (before.reached && before.eeprom.size() == DeviceMap::EepromSize) {
        run.before = before.eeprom;
        run.set("eeprom", stateJson(true, stateNeedsInit(before.eeprom)));
    }
    if (job.operated)
        run.takeOperation(job.operation, d.link);
    // Set whether or not the job operated, overwriting the count takeOperation may have set.
    run.set("transactions", d.link.transactions());
    return run.finish(job.end, job.error);
}
