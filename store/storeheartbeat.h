#ifndef STOREHEARTBEAT_H
#define STOREHEARTBEAT_H

#include "storeurl.h"

#include <QString>

#include <memory>

// Renews a run's claims and holds every HeartbeatSeconds on a connection and
// thread of its own, so that they stay live while the run's own thread waits
// on a unit for as long as that takes. One per store and run in a process;
// it stops when the last store object that kept it lets go.
class StoreHeartbeat
{
public:
    static std::shared_ptr<StoreHeartbeat> acquire(const StoreUrl &url, const QString &runId);
    ~StoreHeartbeat();
    StoreHeartbeat(const StoreHeartbeat &) = delete;
    StoreHeartbeat &operator=(const StoreHeartbeat &) = delete;

private:
    StoreHeartbeat(const StoreUrl &url, const QString &runId);
    struct Beat;
    std::unique_ptr<Beat> beat;
};

#endif // STOREHEARTBEAT_H
