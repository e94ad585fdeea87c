#ifndef RUN_H
#define RUN_H

#include "commandline.h"
#include "journal.h"
#include "results.h"
#include "unitend.h"

#include <QElapsedTimer>

#include <QJsonObject>
#include <functional>

class DeviceLink;
struct RecordInput;

// One device command from its start to its exit code: the result object,
// its one output line (human or JSON) and its journal line.
class Run
{
public:
    explicit Run(const Options &options);

    // A journal that cannot be used stops the command before anything is sent.
    bool openJournal(QString *error);

    void set(const char *key, const QJsonValue &value);
    QJsonValue value(const char *key) const;
    void takeRecord(const RecordInput &input);
    void takeOperation(const OperationResult &r, const DeviceLink &link);
    void start(); // the JSON "start" event

    // Ends the command: the result on standard output (a failure's human
    // line on standard error), the journal line, the exit code. A journal
    // line that cannot be stored makes it a file error that still tells what
    // was done to the device.
    // A failure's result word follows its outcome, or where none is given
    // (Done) its exit code: no failure ever reads "done".
    int finish(int exitCode, const QString &error = QString(), Outcome outcome = Outcome::Done);
    // With the result word decided by a unit's job.
    int finish(int exitCode, const QString &error, const QString &word);
    // A unit's job's end: its exit code, its word and, after a failure, what
    // the operator does with the unit next ("next_step").
    int finish(Production::UnitEnd end, const QString &error);

    // A batch row: start() and finish() print nothing, and result() is the
    // row's output instead.
    void collect() { collecting = true; }
    const QJsonObject &resultObject() const { return result; }

    const Options &o;
    Journal journal;
    QByteArray before; // EEPROM bytes for the journal
    QByteArray after;
    bool stdoutTaken = false; // read -o -: the bytes are the output, no result line

private:
    bool collecting = false;
    QJsonObject result;
    QElapsedTimer timer;
};

// The "device" and "eeprom" values of a result: null when unknown.
QJsonValue deviceJson(bool known, bool isXg);
QJsonValue stateJson(bool known, bool needsInit);

// The exit code and the command line's own error text for an operation's
// result; interrupted takes precedence, and write enable left on makes any
// result a device refusal.
struct Verdict {
    int exitCode;
    QString error; // empty when done
};
Verdict verdictFor(const OperationResult &r, const DeviceLink &link, int timeoutMs);

struct Device;
namespace Production
{
struct EepromJobRequest;
struct EepromJobResult;
} // namespace Production

namespace Production
{
struct UnitVerdict;
} // namespace Production
// A check's or a read's end, as the jobs' verdict gives it.
int finishLook(Run &run, const Production::UnitVerdict &verdict);

// A clear's or a restore's request from the command's options.
Production::EepromJobRequest jobRequest(const Options &o);
// The result of a clear or restore job: the device, the operation, the end.
int finishEepromJob(Run &run, Device &d, const Production::EepromJobResult &job);

#endif // RUN_H
