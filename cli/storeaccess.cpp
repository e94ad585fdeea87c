#include "storeaccess.h"

#include "recordstore.h"
#include "storeurl.h"

QString storeUrlFor(const Options &o)
{
    if (!o.store.isEmpty())
        return o.store;
    if (o.command == QLatin1String("pool") || o.command == QLatin1String("station"))
        return QStringLiteral("sqlite:") + defaultStorePath();
    return QString();
}

bool openStore(RecordStore &store, const QString &url, QString *error, OpenMode mode)
{
    const StoreUrl parsed = StoreUrl::parse(url);
    if (!parsed.isValid()) {
        *error = QStringLiteral("%1 is no record store: %2").arg(parsed.redacted(), parsed.error);
        return false;
    }
    const StoreResult opened = store.open(parsed, mode);
    if (!opened.ok()) {
        *error = QStringLiteral("the record store %1 cannot be used: %2")
                     .arg(parsed.redacted(), opened.error);
        return false;
    }
    return true;
}

QString shownStoreUrl(const QString &url)
{
    return url.isEmpty() ? QString() : StoreUrl::parse(url).redacted();
}
