#include "enginetask.h"

#include <QThread>

EngineTask::EngineTask(const Production::Engine::Options &options, QObject *parent)
    : QObject(parent), engine(options)
{
    qRegisterMetaType<Production::JobResult>();
}

EngineTask::~EngineTask()
{
    if (thread) {
        engine.requestStop();
        thread->wait();
    }
}

bool EngineTask::start(int count, const Production::JobFunction &job)
{
    if (isRunning())
        return false;
    if (thread)
        thread->wait(); // past its finished(): ends at once
    engine.clearStop();
    running = true;
    // The receivers live in this object's thread, so the signals emitted on
    // the run's thread arrive queued, in the order they were emitted.
    thread.reset(QThread::create([this, count, job] {
        engine.run(count, job, [this](int index, Production::JobResult &result) {
            emit jobFinished(index, result);
        });
        running = false;
        emit finished();
    }));
    thread->start();
    return true;
}

void EngineTask::requestStop()
{
    engine.requestStop();
}

bool EngineTask::isRunning() const
{
    return running;
}
