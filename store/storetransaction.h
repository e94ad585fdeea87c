#ifndef STORETRANSACTION_H
#define STORETRANSACTION_H

#include "recordstore.h"
#include "storeurl.h"

#include <QSqlDatabase>
#include <QString>

// One transaction on a store connection. Whatever way a store call leaves,
// a transaction it did not commit is rolled back when its guard goes.
class Transaction
{
public:
    // errorPrefix begins the texts of its failures ("record store: ").
    Transaction(const QSqlDatabase &db, StoreUrl::Backend backend,
                const QString &errorPrefix = QStringLiteral("record store: "));
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // SQLite takes the write lock at once, so that two claims never both
    // read and then both fail on the write.
    StoreResult begin();
    // A failed commit is rolled back.
    StoreResult commit();
    // Ends the transaction now (a refusal that records an event of its own).
    void rollback();

private:
    QSqlDatabase db;
    StoreUrl::Backend backend;
    QString prefix;
    bool open = false;
};

#endif // STORETRANSACTION_H
