/*
 * Parses a store URL into a StoreUrl: text starting with postgresql: or postgres: goes to the
 * PostgreSQL parser, and anything else is a SQLite file path with an optional "sqlite:" prefix.
 * Problems land in the error field instead of stopping the parse, so callers check error after
 * parse(). redacted() rebuilds a printable URL without the password, and defaultStorePath() gives
 * the SQLite file under the XDG state folder, creating that folder.
 */
#include "storeurl.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace
{

QString decoded(const QString &part)
{
    // Percent-decodes one URL part read as UTF-8, so "%40" becomes "@".
    return QUrl::fromPercentEncoding(part.toUtf8());
}

StoreUrl parsePostgresql(const QString &text)
{
    StoreUrl url;
    url.backend = StoreUrl::Backend::Postgresql;
    static const QRegularExpression pattern(
        QStringLiteral("^postgres(?:ql)?://(?:([^:@/]*)(?::([^@/]*))?@)?([^:/?]*)(?::([0-9]+))?"
                       "/([^?/]+)(?:\\?(.*))?$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        // The text is not repeated: it may hold a password.
        url.error = QStringLiteral("not a PostgreSQL store URL (postgresql://USER@HOST:PORT/DB)");
        return url;
    }
    url.user = decoded(match.captured(1));
    url.password = decoded(match.captured(2));
    url.host = decoded(match.captured(3));
    // An empty port capture leaves the default port; digits outside 1..65535, or too long for an
    // int, set an error but parsing goes on.
    if (!match.captured(4).isEmpty()) {
        bool ok = false;
        url.port = match.captured(4).toInt(&ok);
        if (!ok || url.port < 1 || url.port > 65535)
            url.error = QStringLiteral("store URL port out of range: ") + match.captured(4);
    }
    url.database = decoded(match.captured(5));
    const QUrlQuery query(match.captured(6));
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        // Only "host" is accepted, and it overrides the host from the authority; the first error
        // found is kept, so a later unknown parameter does not hide a port error.
        if (item.first == QLatin1String("host"))
            url.host = item.second;
        else if (url.error.isEmpty())
            url.error = QStringLiteral("unknown store URL parameter: ") + item.first;
    }
    // An empty authority host is allowed only when ?host= supplies one.
    if (url.error.isEmpty() && url.host.isEmpty())
        url.error = QStringLiteral("store URL without a host");
    return url;
}

} // namespace

StoreUrl StoreUrl::parse(const QString &text)
{
    if (text.startsWith(QLatin1String("postgresql:")) ||
        text.startsWith(QLatin1String("postgres:")))
        return parsePostgresql(text);
    StoreUrl url;
    // "sqlite:/tmp/a.db" gives "/tmp/a.db"; text without the prefix is taken whole as the path.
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
    // A host starting with '/' goes after the database as ?host=, since a slash in the authority
    // would break the URL; the password is never written.
    const bool socket = host.startsWith(QLatin1Char('/'));
    if (!socket)
        text += host;
    // The port is always written, including when it was not in the parsed text.
    text += QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + encode(database);
    if (socket)
        text += QStringLiteral("?host=") + encode(host);
    return text;
}

QString defaultStorePath(QString *error)
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // The XDG rules: a relative value is invalid and ignored.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    const QString folder = base + QStringLiteral("/vorla-mpc");
    // The path is still returned when the folder cannot be made; error is set only if the caller
    // passed one.
    if (!QDir().mkpath(folder) && error)
        *error = QStringLiteral("cannot create the folder ") + folder;
    return folder + QStringLiteral("/records.sqlite");
}
