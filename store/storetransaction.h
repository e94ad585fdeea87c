#ifndef STORETRANSACTION_H
#define STORETRANSACTION_H

#include "recordstore.h"
#include "storeurl.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <memory>

struct FileTurn;

// This process's turn at writing one SQLite store file, and the sync that
// makes its writes durable. Its threads (a batch's workers, a heartbeat)
// wait for the turn, in order, instead of racing for the file's lock in
// SQLite's busy handler, which sleeps in steps of up to 100 ms; other
// processes still meet SQLite's lock. Recursive, so that a thread holding it
// may begin another write.
//
// A commit is synced after the turn is given up, and the threads that
// committed meanwhile share that one sync of the log (a group commit): the
// connection runs with synchronous=NORMAL, and release() returns only once
// the log holds the write on disk, as a commit with synchronous=FULL would.
// The log is appended in order, so a later sync covers every earlier commit.
// An empty path takes nothing (PostgreSQL locks rows and syncs by itself).
class WriteTurn
{
public:
    explicit WriteTurn(const QString &filePath);
    ~WriteTurn();
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;

    // Gives up the turn and waits for the sync of what was written in it;
    // Database failure when the log could not be synced. Going out of scope
    // gives it up without a sync (nothing was committed).
    StoreResult release();

private:
    FileTurn *turn = nullptr;
    QString logPath;
};

// One transaction on a store connection. Whatever way a store call leaves,
// a transaction it did not commit is rolled back when its guard goes.
class Transaction
{
public:
    // errorPrefix begins the texts of its failures ("record store: ");
    // filePath names the SQLite file whose WriteTurn it takes.
    Transaction(const QSqlDatabase &db, StoreUrl::Backend backend,
                const QString &errorPrefix = QStringLiteral("record store: "),
                const QString &filePath = QString());
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // SQLite takes the process's write turn and the file's write lock at
    // once, so that two claims never both read and then both fail on the
    // write. With firstValue, sql (a query of one value) runs in the same
    // round trip, in the transaction, and its value is put there (PostgreSQL
    // only: SQLite's statements cost no round trip).
    StoreResult begin(const QString &sql = QString(), QVariant *firstValue = nullptr);
    // A failed commit is rolled back. On SQLite it returns once the commit
    // is on disk.
    StoreResult commit();
    // Ends the transaction now (a refusal that records an event of its own).
    void rollback();

private:
    QSqlDatabase db;
    StoreUrl::Backend backend;
    QString prefix;
    QString filePath;
    std::unique_ptr<WriteTurn> turn;
    bool open = false;
};

#endif // STORETRANSACTION_H
