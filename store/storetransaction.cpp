#include "storetransaction.h"

#include <QFile>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

// One SQLite file's turn and group sync, shared by the process's threads.
struct FileTurn {
    QRecursiveMutex writing;
    std::mutex syncing;
    std::condition_variable synced;
    quint64 written = 0;  // turns given up after a write
    quint64 durable = 0;  // of those, the ones a finished sync covers
    bool leading = false; // a thread is syncing the log now
};

namespace
{

// One per file for the process's life: few stores are ever opened.
FileTurn *fileTurn(const QString &path)
{
    static QMutex registry;
    static std::map<QString, std::unique_ptr<FileTurn>> turns;
    const QMutexLocker lock(&registry);
    auto &kept = turns[path];
    if (!kept)
        kept = std::make_unique<FileTurn>();
    return kept.get();
}

// The write-ahead log's data on disk. Opened anew each time: the log is
// another file after a checkpoint that truncated it.
bool syncLog(const QString &logPath)
{
    const int fd = ::open(QFile::encodeName(logPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::fdatasync(fd) == 0;
    ::close(fd);
    return done;
}

} // namespace

WriteTurn::WriteTurn(const QString &filePath)
{
    if (filePath.isEmpty())
        return;
    turn = fileTurn(filePath);
    logPath = filePath + QStringLiteral("-wal");
    turn->writing.lock();
}

WriteTurn::~WriteTurn()
{
    // Nothing committed in the turn, or nobody waits for its sync.
    if (turn)
        turn->writing.unlock();
}

StoreResult WriteTurn::release()
{
    if (!turn)
        return StoreResult();
    FileTurn &t = *turn;
    turn = nullptr;
    t.writing.unlock();
    std::unique_lock<std::mutex> lock(t.syncing);
    const quint64 mine = ++t.written;
    // One thread syncs what every thread wrote before it began; the others
    // wait for it, or lead the next sync when theirs came too late for it.
    while (t.durable < mine) {
        if (t.leading) {
            t.synced.wait(lock);
            continue;
        }
        t.leading = true;
        const quint64 covered = t.written;
        lock.unlock();
        const bool done = syncLog(logPath);
        lock.lock();
        t.leading = false;
        t.synced.notify_all();
        if (!done) {
            StoreResult failed;
            failed.failure = StoreFailure::Database;
            failed.error =
                QStringLiteral("record store: the log %1 could not be synced to disk: %2")
                    .arg(logPath, QString::fromLocal8Bit(std::strerror(errno)));
            return failed;
        }
        t.durable = std::max(t.durable, covered);
    }
    return StoreResult();
}

Transaction::Transaction(const QSqlDatabase &db, StoreUrl::Backend backend,
                         const QString &errorPrefix, const QString &filePath)
    : db(db), backend(backend), prefix(errorPrefix), filePath(filePath)
{
}

Transaction::~Transaction()
{
    rollback();
}

StoreResult Transaction::begin(const QString &sql, QVariant *firstValue)
{
    const bool sqlite = backend == StoreUrl::Backend::Sqlite;
    Q_ASSERT(!firstValue || !sqlite);
    if (sqlite)
        turn = std::make_unique<WriteTurn>(filePath);
    QSqlQuery query(db);
    // One simple query of two statements, in one transaction block (the
    // server takes the query's BEGIN into it); the driver hands back the
    // first one's rows.
    const QString begin = sqlite       ? QStringLiteral("BEGIN IMMEDIATE")
                          : firstValue ? sql + QStringLiteral("; BEGIN")
                                       : QStringLiteral("BEGIN");
    if (!query.exec(begin)) {
        turn.reset();
        // A failed second statement leaves the session in an aborted
        // transaction.
        if (firstValue)
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        StoreResult result;
        result.failure = StoreFailure::Database;
        result.error = prefix + query.lastError().text().simplified();
        return result;
    }
    open = true;
    if (firstValue) {
        *firstValue = query.next() ? query.value(0) : QVariant();
        // The BEGIN's own result is read (and the query ended) here.
        query.finish();
    }
    return StoreResult();
}

StoreResult Transaction::commit()
{
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("COMMIT"))) {
        open = false;
        const StoreResult synced = turn ? turn->release() : StoreResult();
        turn.reset();
        return synced;
    }
    StoreResult result;
    result.failure = StoreFailure::Database;
    result.error = prefix + query.lastError().text().simplified();
    rollback();
    return result;
}

void Transaction::rollback()
{
    if (!open)
        return;
    open = false;
    QSqlQuery query(db);
    query.exec(QStringLiteral("ROLLBACK"));
    turn.reset();
}
