// Waiting for the events other processes add to the store. PostgreSQL says
// so itself: the events table's trigger sends a notification on the events
// channel with each commit that added events while a reader listens, and the
// reader's connection is woken by it. SQLite has no such message: a look once a second.

#include "recordstore.h"

#include "eventchain.h"
#include "storesql.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QThread>

#include <dlfcn.h>
#include <poll.h>

using namespace StoreSql;

namespace
{

// The few libpq functions that read notifications, from the library the
// driver has loaded; all null where the driver is built otherwise.
struct LibpqNotify {
    using Connection = int (*)(void *);
    using Take = void *(*)(void *);
    using Free = void (*)(void *);
    Connection socket = nullptr;
    Connection consumeInput = nullptr;
    Take notifies = nullptr;
    Free freemem = nullptr;
    bool complete() const { return socket && consumeInput && notifies && freemem; }
};

const LibpqNotify &libpq()
{
    static const LibpqNotify api = [] {
        LibpqNotify f;
        void *library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return f;
        f.socket = reinterpret_cast<LibpqNotify::Connection>(::dlsym(library, "PQsocket"));
        f.consumeInput =
            reinterpret_cast<LibpqNotify::Connection>(::dlsym(library, "PQconsumeInput"));
        f.notifies = reinterpret_cast<LibpqNotify::Take>(::dlsym(library, "PQnotifies"));
        f.freemem = reinterpret_cast<LibpqNotify::Free>(::dlsym(library, "PQfreemem"));
        return f;
    }();
    return api;
}

void *pgConnection(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<void *const *>(handle.constData());
}

// Reads what the server sent and takes every notification libpq holds, also
// those that came with a query's reply; false when the connection is lost.
bool takeNotifications(void *connection, bool *any)
{
    const LibpqNotify &f = libpq();
    if (f.consumeInput(connection) == 0)
        return false;
    while (void *notice = f.notifies(connection)) {
        f.freemem(notice);
        *any = true;
    }
    return true;
}

StoreResult lostConnection()
{
    return failed<StoreResult>(StoreFailure::Database,
                               QStringLiteral("the connection to the record store was lost"));
}

} // namespace

StoreResult RecordStore::sealHistory()
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    if (!postgresql())
        return StoreResult();
    QSqlDatabase db = database();
    return EventChain::seal(db);
}

StoreResult RecordStore::listenForEvents()
{
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    if (!postgresql())
        return StoreResult();
    if (!libpq().complete() || !pgConnection(database()))
        return failed<StoreResult>(StoreFailure::Database,
                                   QStringLiteral("the PostgreSQL driver gives no connection "
                                                  "to wait on for notifications"));
    // Named first: the events trigger notifies only while such a session is there.
    QSqlQuery query(database());
    if (!query.exec(
            QStringLiteral("SET application_name = '%1'").arg(QLatin1String(EventsReader))) ||
        !query.exec(QStringLiteral("LISTEN %1").arg(QLatin1String(EventsChannel))))
        return databaseFailure<StoreResult>(query);
    return StoreResult();
}

StoreResult RecordStore::waitForEvents(int timeoutMs, const std::function<bool()> &stop,
                                       bool *arrived)
{
    *arrived = false;
    if (!isOpen())
        return failed<StoreResult>(StoreFailure::Database, QStringLiteral("record store not open"));
    // Short steps, so that a stop asked for is seen soon.
    constexpr int StepMs = 200;
    if (!postgresql()) {
        for (int waited = 0; waited < qMin(timeoutMs, 1000) && !stop(); waited += StepMs)
            QThread::msleep(StepMs);
        *arrived = !stop();
        return StoreResult();
    }
    void *connection = pgConnection(database());
    if (!connection)
        return lostConnection();
    // What came with the replies of the last queries first: its socket is
    // read already and would not wake the wait.
    if (!takeNotifications(connection, arrived))
        return lostConnection();
    for (int waited = 0; !*arrived && waited < timeoutMs && !stop(); waited += StepMs) {
        pollfd socket{libpq().socket(connection), POLLIN, 0};
        if (socket.fd < 0)
            return lostConnection();
        if (::poll(&socket, 1, qMin(StepMs, timeoutMs - waited)) > 0 &&
            !takeNotifications(connection, arrived))
            return lostConnection();
    }
    return StoreResult();
}

int RecordStore::eventsSocket() const
{
    if (!isOpen() || !postgresql() || !libpq().complete())
        return -1;
    void *connection = pgConnection(database());
    return connection ? libpq().socket(connection) : -1;
}
