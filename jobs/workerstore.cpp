#include "workerstore.h"

namespace Production
{

RecordStore *WorkerStore::get(QString *error)
{
    if (store.isOpen()) {
        // One cheap query: a connection the server dropped since the last
        // job would fail that job's first statement instead.
        if (store.checkIdentity().ok())
            return &store;
        store.close();
    }
    const StoreResult opened =
        store.openAgain(target.url, target.storeId, target.returnWaitMs, stop);
    if (opened.ok())
        return &store;
    *error = QStringLiteral("the record store %1 cannot be used: %2")
                 .arg(target.url.redacted(), opened.error);
    return nullptr;
}

} // namespace Production
