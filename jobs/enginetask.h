#ifndef ENGINETASK_H
#define ENGINETASK_H

#include "engine.h"

#include <QObject>

#include <atomic>
#include <memory>

class QThread;

// The engine for a window: runs Engine::run() on a thread of its own and
// hands each result to the thread this object lives in as a queued signal,
// so the window's event loop keeps running while devices are written.
class EngineTask : public QObject
{
    Q_OBJECT
public:
    explicit EngineTask(const Production::Engine::Options &options, QObject *parent = nullptr);
    // Stops a run still going and waits for it (its running jobs end safely).
    ~EngineTask() override;

    // Starts jobs 0 to count - 1, taking back an earlier stop; false while a
    // run is still going (a slot connected to finished() may start the next).
    bool start(int count, const Production::JobFunction &job);
    void requestStop(); // e.g. the window's Stop button
    bool isRunning() const;

signals:
    // One per job, as Engine::run() reports them; then finished().
    void jobFinished(int index, const Production::JobResult &result);
    void finished();

private:
    Production::Engine engine;
    std::unique_ptr<QThread> thread;
    std::atomic<bool> running{false}; // false before finished() is emitted
};

Q_DECLARE_METATYPE(Production::JobResult)

#endif // ENGINETASK_H
