#ifndef RAWDB_H
#define RAWDB_H

#include <QString>
#include <QVariant>

// A connection of the test's own to a store's database, beside the store, as
// sqlite3 or psql would have it: for what the store's API does not show (the
// events, the schema version) and for what it would not do (an edit past its
// guards). The store's own SQL functions are not registered on it.
class RawDb
{
public:
    explicit RawDb(const QString &urlText);
    ~RawDb();
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    // The first value of the statement's first row; invalid when none.
    QVariant value(const QString &sql);
    bool exec(const QString &sql);
    // The database's error; empty when the statement ran.
    QString refusal(const QString &sql);

private:
    QString name;
};

#endif // RAWDB_H
