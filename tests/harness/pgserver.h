#ifndef PGSERVER_H
#define PGSERVER_H

#include <QString>
#include <QTemporaryDir>

// A private PostgreSQL server in a temporary folder, for tests and
// benchmarks: initdb (as the postgres user when run as root, since initdb
// refuses root), listening on 127.0.0.1 at a free port and on a Unix socket in
// its folder, trust authentication for the user postgres. Stopped (pg_ctl stop
// -m fast) and removed by the destructor.
class PgServer
{
public:
    // fsync off makes a test server faster; a benchmark keeps it on.
    explicit PgServer(bool fsync = false);
    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    bool isRunning() const { return running; }
    QString error() const { return failure; } // why it is not running

    int port() const { return serverPort; }
    QString socketFolder() const { return folder.path(); }

    // A new empty database; its store URL over TCP, or over the Unix socket.
    // Empty, with error set, on failure.
    QString createDatabase(const QString &name, QString *error, bool viaSocket = false);

    // A login role that must give its password over TCP (the rest of the
    // server trusts everyone); false with error set on failure.
    bool addPasswordRole(const QString &role, const QString &password, QString *error);

    // Stops the server (immediate: as a crash would, no checkpoint, clients
    // cut off); startAgain() starts it on the same port, so that store URLs
    // stay valid. False, with error() set, on failure.
    bool stop(bool immediate);
    bool startAgain();

private:
    bool run(const QString &program, const QStringList &arguments, bool asServerUser,
             QString *output);
    bool start(int port = 0);

    QTemporaryDir folder;
    QString binDir;
    int serverPort = 0;
    bool fsync;
    bool running = false;
    QString failure;
};

// A new empty store's URL for a test row: an SQLite file name in dir, or a
// new database on pg; empty, with a warning that says why, when pg cannot
// make one (the row then fails, never skips).
QString newTestStoreUrl(const QString &backend, PgServer &pg, const QTemporaryDir &dir,
                        const QString &name);

#endif // PGSERVER_H
