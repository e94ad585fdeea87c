#ifndef BATCHPLAN_H
#define BATCHPLAN_H

#include "engine.h"
#include "recordstore.h"
#include "unitjob.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <deque>
#include <memory>
#include <mutex>

// What a batch with a record store settles before anything is written: which
// rows will really need a record of the pool (by what each unit holds, not
// by where it stands), how many of each family, and those records reserved,
// so that two batches started together cannot both count on one pool.
namespace Production
{

struct BatchUnit {
    QString address;
    int port = 0;
    QString unit;      // the unit's serial; empty when none
    QByteArray record; // the row's record; empty: one of the pool
};

struct BatchPlanOptions {
    QString product;       // pool rows take only records of this product
    bool skipDone = false; // a unit whose serial the store shows installed needs nothing
    // As the rows' jobs are asked: a unit's needs follow the same decision.
    bool replace = false;
    bool init = false;
    bool force = false;
    bool reserve = true; // false for a dry run: counted, nothing reserved
    Engine::Options engine;
};

class ReservedRecords;

struct BatchPlan {
    QString error; // why the batch cannot start; nothing was sent
    int exitCode = 0;
    QMap<QString, int> needed; // pool records needed per family
    std::shared_ptr<ReservedRecords> reserved;
    // When the plan failed: records reserved for it that the store would not
    // take back; they stay claimed (SHA-256s, also named in error).
    QStringList keptClaimed;
    bool ok() const { return error.isEmpty(); }
};

// The records a batch reserved, handed to its rows' jobs (from any thread),
// and the rest given back at the end.
class ReservedRecords
{
public:
    explicit ReservedRecords(RecordStore &store) : store(store) {}
    void add(const QString &family, const ClaimResult &claim);
    ReservedClaims taker(); // for UnitRequest::reserved
    // Gives every record no row took back to the pool; false with error
    // when the store did not take one back. kept gets the SHA-256 of each
    // record the store did not take back: it stays claimed by this process
    // until an operator releases it.
    bool giveBack(QString *error, QStringList *kept = nullptr);

private:
    RecordStore &store;
    struct Entry {
        qint64 claimId;
        StoredRecord record;
    };
    std::mutex mutex;
    // In pool order, taken from the front: a deque, since a batch reserves
    // thousands.
    QMap<QString, std::deque<Entry>> left;
};

// Reads every pool row's unit (type tag and EEPROM, nothing written), counts
// the rows that will take a pool record per family, and reserves them in the
// store (all or nothing). A unit that does not answer now needs none: its
// row will end unreachable or find nothing reserved.
BatchPlan planBatch(RecordStore &store, const QVector<BatchUnit> &units,
                    const BatchPlanOptions &options);

// A batch's exit code: interrupted, its report not saved, any row failed,
// or records it reserved left claimed (a batch whose rows all passed still
// owes an operator a release then).
int batchExitCode(bool stopped, int failedRows, int keptClaimed, bool reportSaved = true);

} // namespace Production

#endif // BATCHPLAN_H
