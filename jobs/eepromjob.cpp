#include "eepromjob.h"

#include "devicelink.h"
#include "fixturelock.h"

namespace Production
{

QString fixtureHolderProblem(const DeviceLink &link, bool ownFixture)
{
    if (ownFixture)
        return QString();
    // A station works on whatever answers there; nothing else may.
    const QString holder = FixtureLock::holderOf(link.target().ipText, link.target().port);
    if (holder.isEmpty())
        return QString();
    return QStringLiteral("the fixture %1:%2 is held by %3; nothing was sent")
        .arg(link.target().ipText)
        .arg(link.target().port)
        .arg(holder);
}

} // namespace Production
