#ifndef STOREURL_H
#define STOREURL_H

#include <QString>

// Where a record store lives, parsed from the text an operator gives:
//   sqlite:PATH or a plain PATH        an SQLite file (many processes share it)
//   postgresql://USER@HOST[:PORT]/DB[?host=/socket/dir]
//   postgresql://USER@:PORT/DB?host=HOST1,HOST2[&target_session_attrs=read-write]
// The PostgreSQL host may be left empty when ?host= names the folder of the
// server's Unix socket (the port then picks the socket file in that folder)
// or several servers: the client tries them in turn and, unless
// target_session_attrs says otherwise, stays with the one that takes writes.
// Special characters in user and database must be percent-encoded. A
// password in the text is refused (the process list would show it): libpq
// reads it from ~/.pgpass, PGPASSFILE or PGPASSWORD, or a window hands it
// over in the process (password below).
struct StoreUrl {
    enum class Backend { Sqlite, Postgresql };

    Backend backend = Backend::Sqlite;
    QString path; // SQLite file
    QString user;
    QString host; // name or address, or a socket folder (starts with '/')
    int port = 5432;
    QString database;
    QString sessionAttrs; // libpq's target_session_attrs; empty: libpq's default
    // Never parsed from the text nor shown: a password a window asked for,
    // handed to the database client in the process, never on a command line.
    QString password;
    QString error; // why the text is no store URL; empty when it is one

    bool isValid() const { return error.isEmpty(); }

    static StoreUrl parse(const QString &text);

    // The URL as an operator may see it in logs and JSON: never the password.
    QString redacted() const;
};

// $XDG_STATE_HOME/vorla-mpc/records.sqlite, or ~/.local/state/vorla-mpc/...
// when XDG_STATE_HOME is unset or not absolute. The folder is created; error
// receives the reason when it cannot be, and the path is returned anyway.
QString defaultStorePath(QString *error = nullptr);
// The SQLite file a store text names: the default store's for an empty text
// (the folder is not created), empty for a PostgreSQL or invalid URL.
QString storeFileOf(const QString &urlText);

#endif // STOREURL_H
