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
    left[family].append({claim.claimId, claim.record});
}

ReservedClaims ReservedRecords::taker()
{
    return [this](const QString &family, StoredRecord *record) -> qint64 {
        std::lock_guard<std::mutex> lock(mutex);
        QVector<Entry> &entries = left[family];
        if (entries.isEmpty())
            return 0;
        const Entry entry = entries.takeFirst();
        *record = entry.record;
        return entry.claimId;
    };
}

bool ReservedRecords::giveBack(QString *error, QStringList *kept)
{
    std::lock_guard<std::mutex> lock(mutex);
    bool ok = true;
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
    bool stopRequested() override { return context.stopRequested(); }

private:
    JobContext &context;
};

QString shortPoolText(const QString &family, const QString &product, int available, int needed)
{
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

BatchPlan planBatch(RecordStore &store, const QVector<BatchUnit> &units,
                    const BatchPlanOptions &options)
{
    BatchPlan plan;
    QVector<int> poolRows;
    for (int i = 0; i < units.size(); ++i) {
        const BatchUnit &unit = units.at(i);
        if (!unit.record.isEmpty())
            continue;
        if (options.skipDone && !unit.unit.isEmpty()) {
            // A unit whose serial is done is not even read.
            const RecordLookup ofUnit = store.recordForUnit(unit.unit);
            if (!ofUnit.ok()) {
                plan.error = ofUnit.error;
                plan.exitCode = unitEndExitCode(UnitEnd::StoreFailed);
                return plan;
            }
            if (ofUnit.found && ofUnit.record.state == RecordState::Installed)
                continue;
        }
        poolRows.append(i);
    }

    // What each pool row's unit holds decides whether it needs a record.
    QVector<Survey> surveys(poolRows.size());
    Engine engine(options.engine);
    engine.run(
        poolRows.size(),
        [&](JobContext &context) {
            const BatchUnit &unit = units.at(poolRows.at(context.index()));
            SurveyOperator op(context);
            DeviceLink link(context.client(),
                            Target::fromTexts(unit.address, QString::number(unit.port)), op);
            const EepromReading reading = readEeprom(link);
            JobResult result;
            Survey survey;
            survey.reached = reading.reached && reading.eeprom.size() == DeviceMap::EepromSize;
            survey.deviceIsXg = reading.deviceIsXg;
            survey.eeprom = reading.eeprom;
            surveys[context.index()] = survey; // each job writes its own entry
            return result;
        },
        [](int, JobResult &) {});
    if (engine.stopRequested()) {
        plan.error = QStringLiteral("interrupted before anything was written");
        plan.exitCode = unitEndExitCode(UnitEnd::Interrupted);
        return plan;
    }

    for (int i = 0; i < poolRows.size(); ++i) {
        const Survey &survey = surveys.at(i);
        if (!survey.reached)
            continue;
        const BatchUnit &unit = units.at(poolRows.at(i));
        UnitRequest request;
        request.unit = unit.unit;
        request.unitIsSerial = !unit.unit.isEmpty();
        request.skipDone = options.skipDone;
        request.replace = options.replace;
        request.init = options.init;
        request.force = options.force;
        StoreResult error;
        const UnitDecision decision =
            decideForUnit(store, request, survey.deviceIsXg, survey.eeprom, &error);
        if (!error.ok()) {
            plan.error = error.error;
            plan.exitCode = unitEndExitCode(UnitEnd::StoreFailed);
            return plan;
        }
        if (takesPoolRecord(decision))
            ++plan.needed[familyOf(survey.deviceIsXg)];
    }

    plan.reserved = std::make_shared<ReservedRecords>(store);
    for (auto it = plan.needed.constBegin(); it != plan.needed.constEnd(); ++it) {
        if (!options.reserve) {
            const StoreStatus status = store.status();
            if (!status.ok()) {
                plan.error = status.error;
                plan.exitCode = unitEndExitCode(UnitEnd::StoreFailed);
                return plan;
            }
            int available = 0;
            for (const StateCount &c : status.counts)
                if (c.state == RecordState::Available && c.family == it.key() &&
                    (options.product.isEmpty() || c.product == options.product))
                    available += c.count;
            if (available < it.value()) {
                plan.error = shortPoolText(it.key(), options.product, available, it.value());
                plan.exitCode = unitEndExitCode(UnitEnd::NoneLeft);
                return plan;
            }
            continue;
        }
        EventDetails details;
        details.reason = QStringLiteral("reserved for a batch");
        // The pool's first records may be those that rows name by file.
        QStringList named;
        for (const BatchUnit &unit : units)
            if (!unit.record.isEmpty())
                named << recordSha256(unit.record);
        const Reservation reserved =
            store.reserveRecords(it.key(), options.product, it.value(), details, named);
        if (!reserved.ok()) {
            QString ignored;
            QStringList kept;
            plan.reserved->giveBack(&ignored, &kept);
            plan.error = reserved.failure == StoreFailure::NoneLeft
                             ? reserved.error + QStringLiteral(": nothing was written")
                             : reserved.error;
            // Records of a family reserved before stay claimed when the
            // store would not take them back: named, for pool release.
            if (!kept.isEmpty())
                plan.error += QStringLiteral("; reserved records that stay claimed: %1")
                                  .arg(kept.join(QStringLiteral(", ")));
            plan.keptClaimed = kept;
            plan.exitCode =
                unitEndExitCode(reserved.failure == StoreFailure::NoneLeft ? UnitEnd::NoneLeft
                                                                           : UnitEnd::StoreFailed);
            return plan;
        }
        for (const ClaimResult &claim : reserved.claims)
            plan.reserved->add(it.key(), claim);
    }
    return plan;
}

int batchExitCode(bool stopped, int failedRows, int keptClaimed)
{
    if (stopped)
        return ExitInterrupted;
    if (failedRows > 0)
        return ExitBatchFailed;
    return keptClaimed > 0 ? int(ExitFile) : int(ExitDone);
}

} // namespace Production
