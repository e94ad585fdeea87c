#include "engine.h"

#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Production
{

bool JobOperator::confirm(const QString &title, const QString &text, MessageIcon icon)
{
    Q_UNUSED(title)
    Q_UNUSED(text)
    Q_UNUSED(icon)
    return answer;
}

void JobOperator::tell(const QString &title, const QString &text, MessageIcon icon)
{
    Q_UNUSED(title)
    Q_UNUSED(text)
    Q_UNUSED(icon)
}

// What the workers of one run() share with the calling thread.
struct Engine::Run {
    Run(const JobFunction &job, const std::function<bool()> &stop, int count,
        const Engine::Options &options)
        : job(job), stop(stop), count(count), replyWaitMs(options.replyWaitMs), store(options.store)
    {
    }

    const JobFunction &job;
    const std::function<bool()> &stop;
    int count;
    int replyWaitMs;
    const std::optional<WorkerStoreTarget> &store;

    std::mutex mutex;
    std::condition_variable changed;
    int next = 0;    // the next job to start
    int working = 0; // workers that have not ended yet
    std::deque<std::pair<int, JobResult>> ended;

    void work();
};

namespace
{

JobResult runOne(const JobFunction &job, int index, int replyWaitMs,
                 const std::function<bool()> &stop, WorkerStore *store)
{
    JobResult result;
    try {
        // Made here, on the worker thread: a socket belongs to its thread.
        QVoAmo client;
        client.replyWaitMs = replyWaitMs;
        // A port nobody listens on is no device: that row ends at once.
        client.unreachableAtOnce = true;
        JobContext context(index, client, stop, store);
        result = job(context);
    } catch (const std::exception &e) {
        result = JobResult();
        result.status = JobStatus::InternalError;
        result.error = QString::fromLocal8Bit(e.what());
    } catch (...) {
        result = JobResult();
        result.status = JobStatus::InternalError;
        result.error = QStringLiteral("unknown exception");
    }
    return result;
}

// A QThread rather than a plain thread: the client's socket wants a thread
// with an event dispatcher, even though it never runs an event loop.
class Worker : public QThread
{
public:
    explicit Worker(std::function<void()> body) : body(std::move(body)) {}

protected:
    void run() override { body(); }

private:
    std::function<void()> body;
};

} // namespace

// One worker's loop: the next job while there is one and no stop.
void Engine::Run::work()
{
    // Opened by the worker's first job that asks, closed here, on the
    // worker's thread: a connection belongs to its thread.
    std::unique_ptr<WorkerStore> session;
    if (store)
        session = std::make_unique<WorkerStore>(*store, stop);
    for (;;) {
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (next >= count || stop())
                break;
            index = next++;
        }
        JobResult result = runOne(job, index, replyWaitMs, stop, session.get());
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended.emplace_back(index, std::move(result));
        }
        changed.notify_one();
    }
    session.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        --working;
    }
    changed.notify_one();
}

Engine::Engine(Options options) : options(std::move(options))
{
    stopCheck = [this] {
        return stopFlag.load(std::memory_order_relaxed) ||
               (this->options.stopRequested && this->options.stopRequested());
    };
}

Engine::~Engine() = default;

void Engine::requestStop()
{
    stopFlag.store(true, std::memory_order_relaxed);
}

void Engine::clearStop()
{
    stopFlag.store(false, std::memory_order_relaxed);
}

bool Engine::stopRequested() const
{
    return stopCheck();
}

void Engine::run(int count, const JobFunction &job, const ResultHandler &onResult)
{
    if (count <= 0)
        return;
    Run shared(job, stopCheck, count, options);

    const auto work = [&shared] { shared.work(); };

    const int workers = qBound(1, options.jobs, count);
    std::vector<std::unique_ptr<Worker>> threads;
    // Should the handler throw, no job starts any more and the workers are
    // waited for before their threads go away.
    struct Joiner {
        Run &shared;
        std::vector<std::unique_ptr<Worker>> &threads;
        ~Joiner()
        {
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.count = shared.next;
            }
            for (auto &thread : threads)
                thread->wait();
        }
    } joiner{shared, threads};
    shared.working = workers;
    for (int i = 0; i < workers; ++i) {
        threads.push_back(std::make_unique<Worker>(work));
        threads.back()->start();
    }

    // Results are handed over outside the lock, so that a slow handler never
    // holds up a worker that wants to report or take the next job.
    std::deque<std::pair<int, JobResult>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.changed.wait(lock, [&] { return !shared.ended.empty() || shared.working == 0; });
            if (shared.ended.empty() && shared.working == 0)
                break;
            batch.swap(shared.ended);
        }
        for (auto &ended : batch)
            onResult(ended.first, ended.second);
        batch.clear();
    }
    // Workers take jobs in index order, so the ones never started are the tail.
    for (int index = shared.next; index < count; ++index) {
        JobResult notRun;
        notRun.status = JobStatus::NotRun;
        onResult(index, notRun);
    }
}

} // namespace Production
