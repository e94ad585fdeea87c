/*
 * Plans a batch before anything is written: it finds the rows that will take a record from the
 * store's pool, surveys those units by reading their EEPROM, counts the records needed per family,
 * and then either checks that the pool holds that many or reserves them. ReservedRecords keeps the
 * reserved claims per family under a mutex; jobs take them through taker(), and giveBack() ends
 * whatever is left as failed claims. planBatch is the entry point; reserve() or checkAvailable()
 * runs once per family after the survey, and batchExitCode maps a finished batch to an exit code.
 */
#include "batchplan.h"

#include "devicelink.h"
#include "devicemap.h"
#include "readeeprom.h"
#include "unitend.h"
#include "unitfacts.h"

#include <mutex>

namespace Production
{

void ReservedRecords::add(const QString &family, const ClaimResult &claim)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Claims queue in the order reserved, and taker hands them out front first.
    left[family].push_back({claim.claimId, claim.record});
}

ReservedClaims ReservedRecords::taker()
{
    // The function captures this, so the ReservedRecords must outlive every job that calls it; it
    // moves the front record into record and returns its claim id, or returns 0 and leaves record
    // untouched when the family's queue is empty.
    return [this](const QString &family, StoredRecord *record) -> qint64 {
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] creates an empty queue for a family never added, which then reads as none
        // left.
        std::deque<Entry> &entries = left[family];
        if (entries.empty())
            return 0;
        const qint64 claimId = entries.front().claimId;
        *record = std::move(entries.front().record);
        entries.pop_front();
        return claimId;
    };
}

bool ReservedRecords::giveBack(QString *error, QStringList *kept)
{
    std::lock_guard<std::mutex> lock(mutex);
    bool ok = true;
    // A claim the store will not end stays claimed: its record's sha256 goes to kept and only the
    // first error is reported. Every queue is cleared either way, so a second call finds nothing
    // to give back.
    for (auto it = left.begin(); it != left.end(); ++it) {
        for (const Entry &entry : it.value()) {
            EventDetails details;
            details.reason = QStringLiteral("reserved for a batch, not needed");
            const StoreResult back = store.finishClaim(entry.claimId, ClaimEnd::Failed, details);
            if (back.ok())
                continue;
            if (kept)
                *kept << entry.record.sha256;
            if (ok) {
                ok = false;
                *error = back.error;
            }
        }
        it.value().clear();
    }
    return ok;
}

namespace
{

// The operator of a survey: reads only, never asked to confirm.
class SurveyOperator : public Operator
{
public:
    explicit SurveyOperator(JobContext &context) : context(context) {}
    bool confirm(const QString &, const QString &, MessageIcon) override { return false; }
    void tell(const QString &, const QString &, MessageIcon) override {}
    // Stopping follows the job's context, so an interrupted batch also ends its survey.
    bool stopRequested() override { return context.stopRequested(); }

private:
    JobContext &context;
};

QString shortPoolText(const QString &family, const QString &product, int available, int needed)
{
    // For example, 3 available, 5 needed, family F and product P read "the store has 3 available F
    // P record(s) for 5 row(s) that need one".
    return QStringLiteral("the store has %1 available %2 record(s) for %3 row(s) that need one: "
                          "nothing was written")
        .arg(available)
        .arg(product.isEmpty() ? family : family + QLatin1Char(' ') + product)
        .arg(needed);
}

struct Survey {
    bool reached = false;
    bool deviceIsXg = false;
    QByteArray eeprom;
};

} // namespace

namespace
{

// The request a pool row's job will be given, as far as its decision goes.
UnitRequest rowRequest(const BatchUnit &unit, const BatchPlanOptions &options)
{
    UnitRequest request;
    request.unit = unit.unit;
    request.unitIsSerial = !unit.unit.isEmpty();
    request.skipDone = options.skipDone;
    request.replace = options.replace;
    request.init = options.init;
    request.force = options.force;
    return request;
}

BatchPlan failedPlan(const QString &error, UnitEnd end)
{
    BatchPlan plan;
    plan.error = error;
    plan.exitCode = unitEndExitCode(end);
    return plan;
}

// What each unit holds, read at once (nothing written); unreached units
// have reached false.
QVector<Survey> surveyUnits(const QVector<BatchUnit> &units, const QVector<int> &rows,
                            const Engine::Options &engineOptions, bool *stopped)
{
    // Sized in advance and indexed like rows: context.index() counts survey jobs, and rows maps
    // each back to its unit's row.
    QVector<Survey> surveys(rows.size());
    Engine engine(engineOptions);
    engine.run(
        rows.size(),
        [&](JobContext &context) {
            const BatchUnit &unit = units.at(rows.at(context.index()));
            SurveyOperator op(context);
            DeviceLink link(context.client(),
                            Target::fromTexts(unit.address, QString::number(unit.port)), op);
            const EepromReading reading = readEeprom(link);
            Survey survey;
            // A reading of the wrong size counts as unreached, so that unit needs no record in the
            // plan.
            survey.reached = reading.reached && reading.eeprom.size() == DeviceMap::EepromSize;
            survey.deviceIsXg = reading.deviceIsXg;
            survey.eeprom = reading.eeprom;
            surveys[context.index()] = survey; // each job writes its own entry
            return JobResult();
        },
        [](int, JobResult &) {});
    *stopped = engine.stopRequested();
    return surveys;
}

// Without reserving (a dry run): whether the pool holds enough; empty when it does.
BatchPlan checkAvailable(RecordStore &store, const QString &family, int needed,
                         const QString &product)
{
    const StoreStatus status = store.status();
    if (!status.ok())
        return failedPlan(status.error, UnitEnd::StoreFailed);
    int available = 0;
    // With an empty product, counts of every product of the family are summed; otherwise only that
    // product's.
    for (const StateCount &c : status.counts)
        if (c.state == RecordState::Available && c.family == family &&
            (product.isEmpty() || c.product == product))
            available += c.count;
    // For example, 3 available against 5 needed fails with NoneLeft before any reservation is
    // made.
    if (available < needed)
        return failedPlan(shortPoolText(family, product, available, needed), UnitEnd::NoneLeft);
    return BatchPlan();
}

// Reserves needed records of a family for plan; false (plan failed, what
// was reserved given back or named) when the store would not.
bool reserve(RecordStore &store, const QVector<BatchUnit> &units, const QString &family, int needed,
             const QString &product, BatchPlan *plan)
{
    EventDetails details;
    details.reason = QStringLiteral("reserved for a batch");
    // The pool's first records may be those that rows name by file.
    QStringList named;
    for (const BatchUnit &unit : units)
        if (!unit.record.isEmpty())
            named << recordSha256(unit.record);
    const Reservation reserved = store.reserveRecords(family, product, needed, details, named);
    if (reserved.ok()) {
        for (const ClaimResult &claim : reserved.claims)
            plan->reserved->add(family, claim);
        return true;
    }
    QString ignored;
    QStringList kept;
    // Claims already reserved for families handled earlier in planBatch are given back, since this
    // failure ends the whole plan; records the store keeps claimed are collected in kept, and that
    // give-back's error text is dropped.
    plan->reserved->giveBack(&ignored, &kept);
    const bool noneLeft = reserved.failure == StoreFailure::NoneLeft;
    // Only a short pool adds "nothing was written"; other store failures keep the store's own
    // text.
    plan->error =
        noneLeft ? reserved.error + QStringLiteral(": nothing was written") : reserved.error;
    // Records of a family reserved before stay claimed when the store would
    // not take them back: named, for pool release.
    if (!kept.isEmpty())
        plan->error += QStringLiteral("; reserved records that stay claimed: %1")
                           .arg(kept.join(QStringLiteral(", ")));
    plan->keptClaimed = kept;
    plan->exitCode = unitEndExitCode(noneLeft ? UnitEnd::NoneLeft : UnitEnd::StoreFailed);
    return false;
}

} // namespace

BatchPlan planBatch(RecordStore &store, const QVector<BatchUnit> &units,
                    const BatchPlanOptions &options)
{
    // Rows of the pool whose unit must be read: a unit skipped as done is not.
    QVector<int> poolRows;
    for (int i = 0; i < units.size(); ++i) {
        // A row naming a record file takes no pool record, so its unit is neither decided here nor
        // surveyed.
        if (!units.at(i).record.isEmpty())
            continue;
        StoreResult error;
        // A SkipDone decision is honoured before error is looked at, so such a row is skipped even
        // when error is set.
        if (decideBeforeRead(store, rowRequest(units.at(i), options), &error).action ==
            UnitAction::SkipDone)
            continue;
        if (!error.ok())
            return failedPlan(error.error, UnitEnd::StoreFailed);
        poolRows.append(i);
    }
    bool stopped = false;
    const QVector<Survey> surveys = surveyUnits(units, poolRows, options.engine, &stopped);
    if (stopped)
        return failedPlan(QStringLiteral("interrupted before anything was written"),
                          UnitEnd::Interrupted);

    // A unit that does not answer now needs none: its row will end
    // unreachable or claim one as a single write does.
    BatchPlan plan;
    for (int i = 0; i < poolRows.size(); ++i) {
        const Survey &survey = surveys.at(i);
        if (!survey.reached)
            continue;
        StoreResult error;
        const UnitDecision decision =
            decideForUnit(store, rowRequest(units.at(poolRows.at(i)), options), survey.deviceIsXg,
                          survey.eeprom, &error);
        if (!error.ok())
            return failedPlan(error.error, UnitEnd::StoreFailed);
        // needed counts per family, e.g. two units of one family and one of another that take
        // records give 2 and 1.
        if (takesPoolRecord(decision))
            ++plan.needed[familyOf(survey.deviceIsXg)];
    }

    // Made before the loop so that every plan reaching this point carries a ReservedRecords, even
    // in a dry run or when nothing is needed.
    plan.reserved = std::make_shared<ReservedRecords>(store);
    for (auto it = plan.needed.constBegin(); it != plan.needed.constEnd(); ++it) {
        // Families are handled one by one, and the first family that is short or cannot be
        // reserved ends the plan.
        if (!options.reserve) {
            const BatchPlan enough = checkAvailable(store, it.key(), it.value(), options.product);
            if (!enough.ok())
                return enough;
        } else if (!reserve(store, units, it.key(), it.value(), options.product, &plan)) {
            return plan;
        }
    }
    return plan;
}

int batchExitCode(bool stopped, int failedRows, int keptClaimed, bool reportSaved)
{
    // Checked in order: interruption, then an unsaved report, then failed rows, then kept claims;
    // e.g. a stopped batch with failed rows gives ExitInterrupted, and no failed rows with 2 kept
    // claims gives ExitFile.
    if (stopped)
        return ExitInterrupted;
    if (!reportSaved)
        return ExitFile;
    if (failedRows > 0)
        return ExitBatchFailed;
    return keptClaimed > 0 ? int(ExitFile) : int(ExitDone);
}

} // namespace Production
