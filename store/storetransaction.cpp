#include "storetransaction.h"

#include <QSqlError>
#include <QSqlQuery>

Transaction::Transaction(const QSqlDatabase &db, StoreUrl::Backend backend,
                         const QString &errorPrefix)
    : db(db), backend(backend), prefix(errorPrefix)
{
}

Transaction::~Transaction()
{
    rollback();
}

StoreResult Transaction::begin()
{
    QSqlQuery query(db);
    if (!query.exec(backend == StoreUrl::Backend::Sqlite ? QStringLiteral("BEGIN IMMEDIATE")
                                                         : QStringLiteral("BEGIN"))) {
        StoreResult result;
        result.failure = StoreFailure::Database;
        result.error = prefix + query.lastError().text().simplified();
        return result;
    }
    open = true;
    return StoreResult();
}

StoreResult Transaction::commit()
{
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("COMMIT"))) {
        open = false;
        return StoreResult();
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
}
