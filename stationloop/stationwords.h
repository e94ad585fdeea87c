#ifndef STATIONWORDS_H
#define STATIONWORDS_H

#include <QString>

namespace Production
{

struct UnitJobResult;
struct UnitResult;

// "XG" or "Gigabit", as a banner names a family.
QString familyTitle(const QString &family);

// A unit's end in a few words, for a result field read from a distance; the
// job's own error stays the full account. product and productFamily: the
// station's product, when one is set.
QString shortReason(const UnitJobResult &job, const QString &family, const QString &product,
                    const QString &productFamily);

// A unit's job as the front ends show its result; r's number and unit are
// kept.
void takeJob(const UnitJobResult &job, const QString &product, const QString &productFamily,
             UnitResult &r);

} // namespace Production

#endif // STATIONWORDS_H
