/*
 * Keeps one background thread per store address and run id that, every HeartbeatSeconds, opens its
 * own RecordStore if needed and calls renewRun() on it. acquire() hands out shared owners through
 * a registry of weak pointers, so every caller asking for the same pair shares one thread. The
 * destructor of the last owner sets stopping under the mutex, wakes the thread and joins it.
 */
#include "storeheartbeat.h"

#include "recordstore.h"

#include <QDebug>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <map>

struct StoreHeartbeat::Beat {
    StoreUrl url;
    QString runId;
    QMutex mutex;
    QWaitCondition wake;
    bool stopping = false;
    std::unique_ptr<QThread> thread;

    // The thread's life: a sign of life at every beat; a lost connection is
    // opened again at the next one.
    void run()
    {
        RecordStore store;
        StoreActor actor = StoreActor::fromEnvironment();
        actor.runId = runId;
        store.setActor(actor);
        QMutexLocker lock(&mutex);
        while (!stopping) {
            // Times out after HeartbeatSeconds; the destructor's wakeAll ends the wait early, and
            // stopping is checked again right after so that a stop does not cause one more
            // renewal.
            wake.wait(&mutex, HeartbeatSeconds * 1000UL);
            if (stopping)
                break;
            // Unlocked during the database work, so the destructor can take the mutex and set
            // stopping while an open or renewal is slow.
            lock.unlock();
            if (!store.isOpen())
                store.open(url);
            // A store that could not open counts as a success here, so nothing is logged and the
            // open is tried again at the next beat.
            const StoreResult renewed = store.isOpen() ? store.renewRun() : StoreResult();
            if (!renewed.ok()) {
                qDebug() << "heartbeat of run" << runId << "failed:" << renewed.error;
                // Closing makes the next beat open a new connection instead of reusing a broken
                // one.
                store.close();
            }
            lock.relock();
        }
    }
};

namespace
{

QMutex registryMutex;
// Weak: the registry keeps nothing alive by itself.
std::map<QString, std::weak_ptr<StoreHeartbeat>> &registry()
{
    static std::map<QString, std::weak_ptr<StoreHeartbeat>> beats;
    return beats;
}

QString keyOf(const StoreUrl &url, const QString &runId)
{
    return url.redacted() + QLatin1Char('\n') + url.path + QLatin1Char('\n') + runId;
}

} // namespace

std::shared_ptr<StoreHeartbeat> StoreHeartbeat::acquire(const StoreUrl &url, const QString &runId)
{
    const QMutexLocker lock(&registryMutex);
    std::weak_ptr<StoreHeartbeat> &slot = registry()[keyOf(url, runId)];
    // An expired slot, or a new slot made by operator[], falls through to a new heartbeat.
    if (std::shared_ptr<StoreHeartbeat> running = slot.lock())
        return running;
    // Not make_shared: the constructor is private.
    std::shared_ptr<StoreHeartbeat> made(new StoreHeartbeat(url, runId));
    slot = made;
    return made;
}

StoreHeartbeat::StoreHeartbeat(const StoreUrl &url, const QString &runId)
    : beat(std::make_unique<Beat>())
{
    beat->url = url;
    beat->runId = runId;
    // The thread keeps a raw pointer; the destructor joins the thread before beat is destroyed.
    Beat *b = beat.get();
    beat->thread.reset(QThread::create([b] { b->run(); }));
    beat->thread->start();
}

StoreHeartbeat::~StoreHeartbeat()
{
    {
        const QMutexLocker lock(&beat->mutex);
        beat->stopping = true;
        beat->wake.wakeAll();
    }
    beat->thread->wait();
}
