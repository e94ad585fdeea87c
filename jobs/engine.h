#ifndef ENGINE_H
#define ENGINE_H

#include "operatorinterface.h"
#include "qvoamo.h"
#include "results.h"
#include "workerstore.h"

#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <optional>

namespace Production
{

enum class JobStatus {
    Finished,      // the job's function returned; its operation says how it went
    NotRun,        // a stop came before the job started: nothing was sent
    InternalError, // the job's function threw (a fault of the program, not of the device)
};

struct JobResult {
    JobStatus status = JobStatus::Finished;
    OperationResult operation; // what the job's device operation returned
    QString error;             // for InternalError: what was thrown
    QVariant data;             // anything else the job hands back to its caller
};

// What a running job gets from the engine: its index, a client of its own
// (made on the job's worker thread, aimed by the operation), its worker's
// store when the engine has one, and the stop flag.
class JobContext
{
public:
    JobContext(int index, QVoAmo &client, const std::function<bool()> &stopRequested,
               WorkerStore *store = nullptr)
        : jobIndex(index), voamo(client), stop(stopRequested), workerStore(store)
    {
    }

    int index() const { return jobIndex; }
    QVoAmo &client() { return voamo; }
    // The worker's store session; null when the engine runs without a store.
    WorkerStore *store() { return workerStore; }
    // True once the engine was told to stop; the job's operator returns it,
    // so that the operation stops between transactions.
    bool stopRequested() const { return stop(); }

private:
    int jobIndex;
    QVoAmo &voamo;
    const std::function<bool()> &stop;
    WorkerStore *workerStore;
};

// The operator of an unattended job: confirms with a fixed answer (the run
// was confirmed once, before it started), keeps nothing of what it is told
// (the operation's result says it), and stops when the engine stops.
class JobOperator : public Operator
{
public:
    JobOperator(JobContext &context, bool confirmAnswer) : context(context), answer(confirmAnswer)
    {
    }

    bool confirm(const QString &title, const QString &text, MessageIcon icon) override;
    void tell(const QString &title, const QString &text, MessageIcon icon) override;
    bool stopRequested() override { return context.stopRequested(); }

private:
    JobContext &context;
    bool answer;
};

using JobFunction = std::function<JobResult(JobContext &)>;
using ResultHandler = std::function<void(int index, JobResult &result)>;

// Runs device jobs, up to `jobs` at once, in one process. Each job runs on a
// worker thread with its own client (and so its own socket); a worker that
// ends a job takes the next one at once. Results reach the caller's thread
// in the order the jobs end.
//
// A command line calls run() and prints in the handler. A window runs run()
// on a thread of its own (QThread) and passes each result on with a queued
// signal; its Stop button calls requestStop().
class Engine
{
public:
    struct Options {
        int jobs = 1;
        // The client's longest wait for one reply (QVoAmo::replyWaitMs).
        int replyWaitMs = QVoAmo::WaitRounds * QVoAmo::WaitRoundMs;
        // Asked, from any thread, before each job and each transaction; e.g.
        // a signal handler's flag. requestStop() works without it.
        std::function<bool()> stopRequested;
        // With a store: each worker keeps one session of it for its jobs.
        std::optional<WorkerStoreTarget> store;
    };

    explicit Engine(Options options);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Runs jobs 0 to count - 1 (started in that order) and returns when every
    // one has been reported exactly once to onResult, on the calling thread:
    // each as it ends, then the jobs a stop kept from starting, as NotRun, in
    // index order. job is called on the worker threads, several at once: it
    // may only read what it shares with other jobs. Nothing of a reported
    // job is kept.
    void run(int count, const JobFunction &job, const ResultHandler &onResult);

    // No job starts after this; running jobs are told to stop and end after
    // their transaction under way (a disable after an enable still goes out).
    // Safe from any thread and from a signal handler (a lock-free store).
    void requestStop();
    bool stopRequested() const;
    // Takes back requestStop() before a new run (the stopRequested option
    // is its owner's to reset).
    void clearStop();

private:
    struct Run;
    Options options;
    std::atomic<bool> stopFlag{false};
    std::function<bool()> stopCheck;
};

} // namespace Production

#endif // ENGINE_H
