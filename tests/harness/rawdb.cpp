/*
 * Opens a separately named Qt SQL connection to a store's database, found from the store URL, and
 * runs plain statements on it until the destructor removes that connection.
 */
#include "rawdb.h"

#include "storeurl.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

int connections = 0;

} // namespace

// The counter gives each connection a unique name, raw-1, raw-2 and so on, so several RawDb
// objects can be open at once.
RawDb::RawDb(const QString &urlText) : name(QStringLiteral("raw-%1").arg(++connections))
{
    const StoreUrl url = StoreUrl::parse(urlText);
    const bool sqlite = url.backend == StoreUrl::Backend::Sqlite;
    auto db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
    db.setDatabaseName(sqlite ? url.path : url.database);
    db.setHostName(url.host);
    db.setPort(url.port);
    db.setUserName(url.user);
    // Whether open() succeeded is not kept; a failed open shows up later as statements that do not
    // run.
    db.open();
}

RawDb::~RawDb()
{
    QSqlDatabase::removeDatabase(name);
}

QVariant RawDb::value(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database(name));
    if (!query.exec(sql) || !query.next())
        return QVariant();
    return query.value(0);
}

bool RawDb::exec(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database(name));
    return query.exec(sql);
}

QString RawDb::refusal(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database(name));
    return query.exec(sql) ? QString() : query.lastError().text();
}
