#ifndef STATIONWORDS_H
#define STATIONWORDS_H

#include <QDate>
#include <QString>
#include <QUuid>

struct StoreStatus;
struct Target;
class FixtureLock;
class Operator;
class QVoAmo;
class RecordStore;

namespace Production
{

struct UnitJobResult;
struct UnitResult;

// The name of a unit the station asks no serial for: its run's name (the
// day and six hex digits of a random id, "unit-20261213-a3f9c2") and the
// unit's number in the run, "unit-20261213-a3f9c2-1". Shown and recorded
// alike, so that pool history finds it; unique in the store.
QString unitRunName(const QDate &day, const QUuid &id);
QString unitNameOf(const QString &runName, int number);

// Whether a unit is in the fixture, by one look with poller: it answers,
// it is gone (nothing listens at its port), or it is silent (no reply).
enum class Presence { Answers, Gone, Silent };
Presence unitPresence(QVoAmo &poller, const Target &target, Operator &op);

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

// Available records of a family in status, narrowed to product when one is
// set.
int availableOf(const StoreStatus &status, const QString &family, const QString &product);

// Why the store cannot serve product: it holds no record of it (a typing
// error would otherwise look like an empty pool), or it cannot be read.
// Empty when it can, with the product's family in family.
QString unknownProductProblem(RecordStore &store, const QString &product, QString *family);

// The station's name and its fixture, held in the store by this run and on
// this host; false with why when another station has one of them. Taken
// again (after the store came back), the fixture's local hold is kept:
// nobody may slip in between.
bool takeStationHolds(FixtureLock &fixture, RecordStore &store, const Target &target,
                      const QString &stationName, bool again, QString *why);

// "only 3 XG records left": what names the family or product.
QString lowPoolText(int count, const QString &what);

// A unit whose job lost a store reply when the station was stopped before
// the store came back: a claim may have been committed that nobody settled.
// last: the job as it ended.
UnitJobResult unsettledJob(UnitJobResult last);

} // namespace Production

#endif // STATIONWORDS_H
