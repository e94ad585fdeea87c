/*
 * Turns an operator's store text into a StoreUrl and back. parse() sends texts starting with
 * postgresql: or postgres: to parsePostgresql, which checks the URL piece by piece and puts the
 * reason in error. Any other text is taken as an SQLite path. redacted() rebuilds a URL without
 * the password, and the default-path helpers place the SQLite file under the XDG state folder.
 */
#include "storeurl.h"

#include <QDir>
#include <QUrl>
#include <QUrlQuery>

namespace
{

StoreUrl parsePostgresql(const QString &text)
{
    StoreUrl url;
    url.backend = StoreUrl::Backend::Postgresql;
    // No error repeats the text: it may hold a password.
    const QUrl parsed(text, QUrl::StrictMode);
    // The path is checked in its encoded form, so a %2F inside the name is not taken as a
    // separator. "/db%2Fx" passes and gives the database "db/x"; "/" alone is too short.
    const QString path = parsed.path(QUrl::FullyEncoded);
    if (!parsed.isValid() || parsed.hasFragment() ||
        (parsed.scheme() != QLatin1String("postgresql") &&
         parsed.scheme() != QLatin1String("postgres"))) {
        url.error = QStringLiteral("not a valid PostgreSQL store URL; percent-encode special "
                                   "characters (postgresql://USER@HOST:PORT/DB)");
        return url;
    }
    if (path.size() < 2 || !path.startsWith(QLatin1Char('/')) ||
        path.indexOf(QLatin1Char('/'), 1) >= 0) {
        url.error = QStringLiteral("store URL without a database (postgresql://USER@HOST:PORT/DB)");
        return url;
    }
    url.database = parsed.path(QUrl::FullyDecoded).mid(1);
    url.user = parsed.userName(QUrl::FullyDecoded);
    url.host = parsed.host(QUrl::FullyDecoded);
    // 5432 is used when the URL names no port; a port of 0 is then refused.
    url.port = parsed.port(5432);
    if (url.port < 1)
        url.error = QStringLiteral("store URL port out of range");
    const QUrlQuery query(parsed);
    // A host parameter replaces the authority's host. Only the first unknown parameter is named in
    // the error.
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        if (item.first == QLatin1String("host"))
            url.host = item.second;
        else if (item.first == QLatin1String("target_session_attrs"))
            url.sessionAttrs = item.second;
        else if (url.error.isEmpty())
            url.error = QStringLiteral("unknown store URL parameter: ") + item.first;
    }
    if (url.error.isEmpty() && url.host.isEmpty())
        url.error = QStringLiteral("store URL without a host");
    static const QStringList attrs = {"any",     "read-write", "read-only",
                                      "primary", "standby",    "prefer-standby"};
    // An empty value passes and one outside the list is refused. After this check, a host list
    // such as host=a,b with no value gets read-write.
    if (url.error.isEmpty() && !url.sessionAttrs.isEmpty() && !attrs.contains(url.sessionAttrs))
        url.error =
            QStringLiteral("target_session_attrs is one of ") + attrs.join(QStringLiteral(", "));
    // Of several servers, a station needs the one that takes its writes.
    if (url.sessionAttrs.isEmpty() && url.host.contains(QLatin1Char(',')))
        url.sessionAttrs = QStringLiteral("read-write");
    // The rest is kept so that redacted() still names the store.
    if (!parsed.password(QUrl::FullyDecoded).isEmpty())
        url.error = QStringLiteral("a password in the store URL would show in the process list; "
                                   "put it in ~/.pgpass (or PGPASSFILE) or the PGPASSWORD "
                                   "environment variable");
    // Each earlier check runs only while error is empty, so the first error found is kept. The
    // password refusal is set without that test and replaces any of them.
    return url;
}

} // namespace

StoreUrl StoreUrl::parse(const QString &text)
{
    if (text.startsWith(QLatin1String("postgresql:")) ||
        text.startsWith(QLatin1String("postgres:")))
        return parsePostgresql(text);
    StoreUrl url;
    // "sqlite:" is 7 characters: "sqlite:/var/x.sqlite" gives "/var/x.sqlite", while "sqlite:"
    // alone leaves an empty path, which is refused.
    url.path = text.startsWith(QLatin1String("sqlite:")) ? text.mid(7) : text;
    if (url.path.isEmpty())
        url.error = QStringLiteral("store URL without a file path");
    return url;
}

QString StoreUrl::redacted() const
{
    if (backend == Backend::Sqlite)
        return QStringLiteral("sqlite:") + path;
    const auto encode = [](const QString &part) {
        return QString::fromLatin1(QUrl::toPercentEncoding(part));
    };
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += encode(user) + QLatin1Char('@');
    const bool inQuery = host.startsWith(QLatin1Char('/')) || host.contains(QLatin1Char(','));
    if (!inQuery)
        text += host;
    // The port is always written, the default included.
    text += QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + encode(database);
    QStringList query;
    if (inQuery)
        query << QStringLiteral("host=") + QString::fromLatin1(QUrl::toPercentEncoding(host, ","));
    if (!sessionAttrs.isEmpty())
        query << QStringLiteral("target_session_attrs=") + sessionAttrs;
    if (!query.isEmpty())
        text += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return text;
}

namespace
{

QString defaultStoreFolder()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // The XDG rules: a relative value is invalid and ignored.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/vorla-mpc");
}

} // namespace

QString defaultStorePath(QString *error)
{
    const QString folder = defaultStoreFolder();
    if (!QDir().mkpath(folder) && error)
        *error = QStringLiteral("cannot create the folder ") + folder;
    return folder + QStringLiteral("/records.sqlite");
}

QString storeFileOf(const QString &urlText)
{
    if (urlText.isEmpty())
        return defaultStoreFolder() + QStringLiteral("/records.sqlite");
    const StoreUrl url = StoreUrl::parse(urlText);
    return url.isValid() && url.backend == StoreUrl::Backend::Sqlite ? url.path : QString();
}
