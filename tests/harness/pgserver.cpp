/*
 * Sets up a throwaway PostgreSQL cluster by running the server's own command-line tools as child
 * processes. The constructor finds the newest installed tools, runs initdb in a temporary folder
 * and starts the server, trying a second probed port if the first start fails. Every tool call
 * goes through run(), which switches to the postgres user when running as root. stop() and
 * startAgain() use the port remembered by start(). createDatabase and addPasswordRole only work
 * while running is set, otherwise they hand back failure.
 */
#include "pgserver.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QVersionNumber>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{

// Two minutes per tool call; after that the tool is killed.
constexpr int CommandTimeoutMs = 120000;

// The newest installed server's programs (Debian keeps them per version).
QString findBinDir()
{
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    QString best;
    QVersionNumber bestVersion;
    // A name that is not a version parses to a null number and never beats the starting value.
    // With 15 and 16 both holding initdb, 16's bin folder wins.
    for (const auto &entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto version = QVersionNumber::fromString(entry);
        const QString bin = root.filePath(entry) + QStringLiteral("/bin");
        if (QFile::exists(bin + QStringLiteral("/initdb")) && version > bestVersion) {
            best = bin;
            bestVersion = version;
        }
    }
    return best;
}

int freePort()
{
    QTcpServer server;
    // Port 0 lets the system pick one. The server closes when it goes out of scope, so another
    // program may take the port before the cluster starts.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

} // namespace

PgServer::PgServer(bool fsync)
    : folder(QDir::tempPath() + QStringLiteral("/vorla-pg-XXXXXX")), fsync(fsync)
{
    binDir = findBinDir();
    if (binDir.isEmpty()) {
        failure =
            QStringLiteral("no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb; "
                           "Debian package postgresql)");
        return;
    }
    if (!folder.isValid()) {
        failure = QStringLiteral("cannot create a temporary folder");
        return;
    }
    // initdb refuses to run as root, so the folder must belong to the postgres user that run()
    // switches to.
    if (geteuid() == 0) {
        const passwd *user = getpwnam("postgres");
        if (!user) {
            failure = QStringLiteral("running as root and there is no postgres user to run initdb");
            return;
        }
        if (chown(QFile::encodeName(folder.path()).constData(), user->pw_uid, user->pw_gid) != 0) {
            failure = QStringLiteral("cannot give %1 to the postgres user").arg(folder.path());
            return;
        }
    }
    QString output;
    // Trust authentication for the user postgres lets the later createdb and psql calls connect
    // without a password.
    if (!run(binDir + QStringLiteral("/initdb"),
             {QStringLiteral("-D"), folder.path() + QStringLiteral("/data"), QStringLiteral("-A"),
              QStringLiteral("trust"), QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
              QStringLiteral("--no-sync")},
             true, &output)) {
        failure = QStringLiteral("initdb failed: ") + output;
        return;
    }
    // A port taken between the probe and the start: try another once.
    running = start() || start();
}

bool PgServer::start(int port)
{
    // A port above zero is reused as given, while zero probes a new one. This is why the
    // constructor's second start() tries a different port.
    serverPort = port > 0 ? port : freePort();
    if (serverPort == 0) {
        failure = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    // -k puts the Unix socket in the temporary folder and listen_addresses keeps TCP on 127.0.0.1.
    // The same folder is what createDatabase passes as the host.
    const QString options = QStringLiteral("-k %1 -c listen_addresses=127.0.0.1 -p %2 -c fsync=%3")
                                .arg(folder.path())
                                .arg(serverPort)
                                .arg(fsync ? QStringLiteral("on") : QStringLiteral("off"));
    QString output;
    // -w makes pg_ctl wait until the server accepts connections, so true means it is ready.
    if (run(binDir + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), folder.path() + QStringLiteral("/data"), QStringLiteral("-o"),
             options, QStringLiteral("-l"), folder.path() + QStringLiteral("/log"),
             QStringLiteral("-w"), QStringLiteral("start")},
            true, &output))
        return true;
    QFile log(folder.path() + QStringLiteral("/log"));
    log.open(QIODevice::ReadOnly);
    // The last 2000 bytes of the server log follow pg_ctl's output. If the log cannot be opened,
    // nothing is appended.
    failure = QStringLiteral("pg_ctl start failed: ") + output +
              QString::fromLocal8Bit(log.readAll().right(2000));
    return false;
}

bool PgServer::stop(bool immediate)
{
    // Stopping a server that is not running succeeds. On failure running stays set, so the
    // destructor still tries a fast stop.
    if (!running)
        return true;
    QString output;
    if (!run(binDir + QStringLiteral("/pg_ctl"),
             {QStringLiteral("-D"), folder.path() + QStringLiteral("/data"), QStringLiteral("-m"),
              immediate ? QStringLiteral("immediate") : QStringLiteral("fast"),
              QStringLiteral("-w"), QStringLiteral("stop")},
             true, &output)) {
        failure = QStringLiteral("pg_ctl stop failed: ") + output;
        return false;
    }
    running = false;
    return true;
}

bool PgServer::startAgain()
{
    if (running)
        return true;
    // The old port is reused with no second try, so if that port was taken while the server was
    // down, this fails.
    running = start(serverPort);
    return running;
}

PgServer::~PgServer()
{
    if (!running)
        return;
    QString output;
    // The result is ignored. The folder member is destroyed after this body, so the server stops
    // before its files are removed.
    run(binDir + QStringLiteral("/pg_ctl"),
        {QStringLiteral("-D"), folder.path() + QStringLiteral("/data"), QStringLiteral("-m"),
         QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
        true, &output);
}

bool PgServer::run(const QString &program, const QStringList &arguments, bool asServerUser,
                   QString *output)
{
    QProcess process;
    // The postgres user may not be allowed into the current folder.
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    // runuser switches to postgres only when running as root; otherwise the tool runs as the
    // current user.
    if (asServerUser && geteuid() == 0)
        process.start(QStringLiteral("runuser"),
                      QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                  QStringLiteral("--"), program} +
                          arguments);
    else
        process.start(program, arguments);
    if (!process.waitForFinished(CommandTimeoutMs)) {
        *output = program + QStringLiteral(": ") + process.errorString();
        process.kill();
        process.waitForFinished();
        return false;
    }
    *output = QString::fromLocal8Bit(process.readAll());
    // Success needs a normal exit with code 0. A crash or a non-zero code gives false, with output
    // still filled in.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString PgServer::createDatabase(const QString &name, QString *error, bool viaSocket)
{
    if (!running) {
        *error = failure;
        return QString();
    }
    QString output;
    if (!run(binDir + QStringLiteral("/createdb"),
             {QStringLiteral("-h"), folder.path(), QStringLiteral("-p"),
              QString::number(serverPort), QStringLiteral("-U"), QStringLiteral("postgres"), name},
             false, &output)) {
        *error = QStringLiteral("createdb %1 failed: %2").arg(name, output);
        return QString();
    }
    if (viaSocket)
        return QStringLiteral("postgresql://postgres@:%1/%2?host=%3")
            .arg(serverPort)
            .arg(name, folder.path());
    return QStringLiteral("postgresql://postgres@127.0.0.1:%1/%2").arg(serverPort).arg(name);
}

bool PgServer::addPasswordRole(const QString &role, const QString &password, QString *error)
{
    if (!running) {
        *error = failure;
        return false;
    }
    QString output;
    if (!run(binDir + QStringLiteral("/psql"),
             {QStringLiteral("-h"), folder.path(), QStringLiteral("-p"),
              QString::number(serverPort), QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-v"),
              QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-c"),
              QStringLiteral("CREATE ROLE \"%1\" SUPERUSER LOGIN PASSWORD '%2'")
                  .arg(role, password)},
             false, &output)) {
        *error = QStringLiteral("psql failed: ") + output;
        return false;
    }
    // The first matching line wins: this role's TCP logins need the password.
    QFile hba(folder.path() + QStringLiteral("/data/pg_hba.conf"));
    if (!hba.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open pg_hba.conf");
        return false;
    }
    const QByteArray rest = hba.readAll();
    hba.seek(0);
    // The new line goes first because the first matching line wins. The written text is longer
    // than the old file, so overwriting from the start covers all of it.
    hba.write(QStringLiteral("host all %1 127.0.0.1/32 scram-sha-256\n").arg(role).toUtf8() + rest);
    hba.close();
    if (!run(binDir + QStringLiteral("/pg_ctl"),
             {QStringLiteral("-D"), folder.path() + QStringLiteral("/data"),
              QStringLiteral("reload")},
             true, &output)) {
        *error = QStringLiteral("pg_ctl reload failed: ") + output;
        return false;
    }
    return true;
}

QString newTestStoreUrl(const QString &backend, PgServer &pg, const QTemporaryDir &dir,
                        const QString &name)
{
    // Any backend other than "sqlite" goes to the server. For SQLite, name a gives sqlite:
    // followed by dir's path to a.sqlite.
    if (backend == QLatin1String("sqlite"))
        return QStringLiteral("sqlite:") + dir.filePath(name + QStringLiteral(".sqlite"));
    QString error;
    const QString url = pg.createDatabase(name, &error);
    if (url.isEmpty())
        qWarning("PostgreSQL cannot be used: %s", qPrintable(error));
    return url;
}
