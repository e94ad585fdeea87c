#ifndef WORKERSTORE_H
#define WORKERSTORE_H

#include "recordstore.h"
#include "storeurl.h"

#include <QString>

#include <functional>

namespace Production
{

// Which store an engine's workers use: the one planned with, by its id.
struct WorkerStoreTarget {
    StoreUrl url;
    QString storeId;
    int returnWaitMs = RecordStore::ReturnWaitMs;
};

// One engine worker's store connection: opened on the worker's thread for
// its first job and kept for every later one, so that a batch pays for
// opening and preparing once per worker, not once per row. A connection
// lost since the last job is opened again (waiting for the store to come
// back) and must find the same store.
class WorkerStore
{
public:
    WorkerStore(const WorkerStoreTarget &target, const std::function<bool()> &stop)
        : target(target), stop(stop)
    {
    }

    // The store, ready for a job; null, with the reason, when it cannot be had.
    RecordStore *get(QString *error);

private:
    WorkerStoreTarget target;
    const std::function<bool()> &stop;
    RecordStore store;
};

} // namespace Production

#endif // WORKERSTORE_H
