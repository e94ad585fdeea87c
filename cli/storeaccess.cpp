/*
 * Picks the record store a command uses and opens it. storeUrlFor chooses the URL, openStore
 * parses it and hands it to RecordStore::open through the shared helper, and shownStoreUrl gives
 * the redacted form that errors and results show.
 */
#include "storeaccess.h"

#include "recordstore.h"
#include "storeurl.h"
#include "terminaloperator.h"

QString storeUrlFor(const Options &o)
{
    if (!o.store.isEmpty())
        return o.store;
    // Without --store, only pool and station get a store, at the default SQLite path; every other
    // command gets an empty URL and runs without one.
    if (o.command == QLatin1String("pool") || o.command == QLatin1String("station"))
        return QStringLiteral("sqlite:") + defaultStorePath();
    return QString();
}

namespace
{

bool opened(const QString &url, QString *error,
            const std::function<StoreResult(const StoreUrl &)> &open)
{
    const StoreUrl parsed = StoreUrl::parse(url);
    if (!parsed.isValid()) {
        *error = QStringLiteral("%1 is no record store: %2").arg(parsed.redacted(), parsed.error);
        return false;
    }
    // A URL that does not parse never reaches the store; either failure leaves the reason in
    // *error and names the store only in its redacted form.
    const StoreResult opened = open(parsed);
    if (!opened.ok()) {
        *error = QStringLiteral("the record store %1 cannot be used: %2")
                     .arg(parsed.redacted(), opened.error);
        return false;
    }
    return true;
}

} // namespace

bool openStore(RecordStore &store, const QString &url, QString *error, OpenMode mode)
{
    return opened(url, error,
                  [&store, mode](const StoreUrl &parsed) { return store.open(parsed, mode); });
}

QString shownStoreUrl(const QString &url)
{
    return url.isEmpty() ? QString() : StoreUrl::parse(url).redacted();
}
