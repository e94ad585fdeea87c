#include "station.h"

#include "devicelink.h"
#include "identify.h"
#include "poolwrite.h"
#include "productname.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "storesql.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>

namespace Production
{

namespace
{

// Sleeps are cut into slices so that a stop is seen at once while waiting.
constexpr int StopSliceMs = 20;

// The station's operator: the run was confirmed once when it started (--yes
// or the window's Start), results reach the front end as UnitResults, and
// the front end's stop ends the transaction under way safely.
class StationOperator : public Operator
{
public:
    explicit StationOperator(StationFrontEnd &front) : front(front) {}
    bool confirm(const QString &, const QString &, MessageIcon) override { return true; }
    void tell(const QString &, const QString &, MessageIcon) override {}
    bool stopRequested() override { return front.stopRequested(); }

private:
    StationFrontEnd &front;
};

// The record a unit's EEPROM holds, when it decodes as one of a known product.
bool holdsSomeRecord(const QByteArray &held)
{
    const StoreSql::Validated what = StoreSql::validate(held);
    return what.reason.isEmpty() && !what.product.isEmpty();
}

// Everything of one run; kept out of the header the window builds against.
struct Loop {
    const StationSettings &s;
    StationFrontEnd &front;
    RecordStore store;
    StationOperator op;
    QVoAmo client;
    QVoAmo poller;
    Target target;
    QString runName; // makes "unit N" unique in the store across runs
    QString product;

    Loop(const StationSettings &settings, StationFrontEnd &frontEnd)
        : s(settings), front(frontEnd), op(frontEnd),
          target(Target::fromTexts(settings.address, QString::number(settings.port)))
    {
        client.replyWaitMs = qMax(1, s.replyWaitMs);
        // A poll waits no longer than its interval: a silent fixture
        // costs one interval per poll, not a full reply wait.
        poller.replyWaitMs = qBound(1, s.pollMs, client.replyWaitMs);
    }

    void stopped() { front.phaseChanged(StationPhase::Stopped); }

    bool answers()
    {
        DeviceLink link(poller, target, op);
        bool commError = true;
        probeDeviceType(link, false, commError);
        return !commError;
    }

    // Polls until the unit answers (present) or stops answering; false
    // when a stop came first.
    bool waitUntil(bool present)
    {
        QElapsedTimer timer;
        for (;;) {
            timer.start();
            if (front.stopRequested())
                return false;
            if (answers() == present)
                return true;
            for (qint64 left = s.pollMs - timer.elapsed(); left > 0;
                 left = s.pollMs - timer.elapsed()) {
                if (front.stopRequested())
                    return false;
                QThread::msleep(ulong(qMin<qint64>(left, StopSliceMs)));
            }
        }
    }

    // Available records of a family, narrowed to the product when one is set.
    int availableOf(const StoreStatus &status, const QString &family) const
    {
        if (product.isEmpty())
            return status.available.value(family);
        int count = 0;
        for (const StateCount &c : status.counts)
            if (c.family == family && c.product == product && c.state == RecordState::Available)
                count += c.count;
        return count;
    }

    // Tells the front end the pool; false when no record of any family is
    // left (for the product when one is set).
    bool tellPool(const QString &family, int *familyLeft = nullptr)
    {
        const StoreStatus status = store.status();
        if (!status.ok()) {
            front.warning(status.error);
            return true;
        }
        QMap<QString, int> available = status.available;
        if (!product.isEmpty())
            for (auto it = available.begin(); it != available.end(); ++it)
                it.value() = availableOf(status, it.key());
        const int left = family.isEmpty() ? -1 : available.value(family);
        const bool low = left >= 0 && left < s.warnBelow;
        front.poolChanged(available, low);
        if (low)
            front.warning(QStringLiteral("only %1 %2 record%3 left")
                              .arg(left)
                              .arg(product.isEmpty() ? family : product)
                              .arg(left == 1 ? QString() : QStringLiteral("s")));
        if (familyLeft)
            *familyLeft = left;
        if (left >= 0)
            return left > 0;
        int total = 0;
        for (int n : available)
            total += n;
        return total > 0;
    }

    EventDetails details(const QString &unit, const QByteArray &ram) const
    {
        EventDetails d;
        d.unit = unit;
        d.address = target.ipText;
        d.port = target.port;
        d.ramSettings = ram;
        return d;
    }

    UnitResult unit(int number)
    {
        UnitResult r;
        r.number = number;
        r.unit = QStringLiteral("unit %1").arg(number);
        QString storeUnit = runName + QLatin1Char(' ') + r.unit;
        const auto fail = [&r](int code, const QString &reason) {
            r.pass = false;
            r.exitCode = code;
            r.reason = reason;
            return r;
        };
        const QString interrupted = QStringLiteral("interrupted; nothing was written");
        if (s.askSerial) {
            front.phaseChanged(StationPhase::AskingSerial);
            const QString serial = front.askSerial().trimmed();
            if (front.stopRequested())
                return fail(ExitInterrupted, interrupted);
            if (!serial.isEmpty())
                r.unit = storeUnit = serial;
        }
        front.phaseChanged(StationPhase::Writing);

        DeviceLink link(client, target, op);
        const EepromReading reading = readEeprom(link);
        const QByteArray ram = reading.eeprom.isEmpty() ? QByteArray() : readRamSettings(link);
        if (link.interrupted())
            return fail(ExitInterrupted, interrupted);
        if (reading.reached)
            r.family = recordFamilyName(reading.deviceIsXg ? InterfaceXg : InterfaceGigabit);
        if (!reading.reached || reading.eeprom.isEmpty() || ram.isEmpty())
            return fail(ExitUnreachable, QStringLiteral("no reply after %1 ms; nothing was written")
                                             .arg(client.replyWaitMs));

        const QByteArray held = installedRecord(reading.deviceIsXg, reading.eeprom);
        const RecordLookup found = store.findRecordBytes(held);
        if (!found.ok())
            return fail(ExitFile, found.error);
        RecordLookup ofUnit;
        if (s.askSerial) {
            ofUnit = store.recordForUnit(storeUnit);
            if (!ofUnit.ok())
                return fail(ExitFile, ofUnit.error);
        }
        const auto serialTaken = [&]() {
            return fail(ExitFile, QStringLiteral("serial %1 already has record %2 (%3); nothing "
                                                 "was written")
                                      .arg(storeUnit, ofUnit.record.sha256,
                                           recordStateName(ofUnit.record.state)));
        };

        if (found.found) {
            // One unit, one record: a unit holding a record of the store is
            // the unit that record was written into.
            const StoredRecord &record = found.record;
            r.product = record.product;
            r.sha256 = record.sha256;
            if (ofUnit.found && ofUnit.record.sha256 != record.sha256)
                return serialTaken();
            const bool whole = recordInstalled(reading.deviceIsXg, reading.eeprom, held);
            switch (record.state) {
            case RecordState::Retired:
                return fail(ExitFile,
                            QStringLiteral("the unit holds record %1, which is retired; nothing "
                                           "was written")
                                .arg(record.sha256));
            case RecordState::Available:
                break; // claimed for this unit and written below, or found whole
            case RecordState::Claimed:
            case RecordState::Uncertain: {
                if (!whole)
                    return fail(ExitFile,
                                QStringLiteral("the unit holds record %1 (%2) in part; release it "
                                               "after looking at the unit")
                                    .arg(record.sha256, recordStateName(record.state)));
                const QString unitName =
                    s.askSerial || record.unit.isEmpty() ? storeUnit : record.unit;
                const StoreResult marked =
                    store.markInstalled(record.sha256, details(unitName, ram));
                if (!marked.ok())
                    return fail(ExitFile, marked.error);
                Q_FALLTHROUGH();
            }
            case RecordState::Installed:
                r.pass = true;
                r.alreadyInstalled = true;
                r.recordState = recordStateName(RecordState::Installed);
                r.reason = QStringLiteral("already installed");
                return r;
            }
        } else if (holdsSomeRecord(held)) {
            return fail(ExitMismatch, QStringLiteral("the unit holds a record the store does not "
                                                     "know (SHA-256 %1); nothing was written")
                                          .arg(recordSha256(held)));
        }
        if (ofUnit.found)
            return serialTaken();

        PoolWriteRequest request;
        request.unit = storeUnit;
        request.init = s.init;
        request.family = r.family;
        request.product = product;
        request.ramSettings = ram;
        request.replyWaitMs = client.replyWaitMs;
        if (found.found) {
            const ClaimResult claim =
                store.claimRecord(held, found.record.fileName, details(storeUnit, ram), false);
            if (!claim.ok())
                return fail(ExitFile, claim.error);
            request.claimId = claim.claimId;
            request.record = held;
        }
        const PoolWriteResult w = writeFromPool(store, link, request);
        if (w.claimed) {
            r.product = w.record.product;
            r.sha256 = w.record.sha256;
            r.recordState = w.recordState;
        }
        r.exitCode = w.verdict.exitCode;
        r.reason = w.verdict.error;
        r.pass = r.exitCode == ExitDone;
        r.alreadyInstalled = r.pass && w.operation.skipped;
        if (r.alreadyInstalled)
            r.reason = QStringLiteral("already installed");
        r.writeEnableLeftOn = w.operation.writeEnableLeftOn;
        r.verified = w.operation.verified;
        r.initialized = w.operation.initialized;
        r.bytesWritten = w.operation.bytesWritten;
        r.transactions = link.transactions();
        return r;
    }
};

} // namespace

Station::Station(const StationSettings &settings, StationFrontEnd &frontEnd)
    : settings(settings), front(frontEnd)
{
}

int Station::run()
{
    Loop loop(settings, front);
    loop.product = settings.product;
    StoreActor actor = StoreActor::fromEnvironment();
    if (!settings.stationName.isEmpty())
        actor.station = settings.stationName;
    loop.store.setActor(actor);
    loop.runName = QStringLiteral("%1 %2").arg(
        actor.station,
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")));
    const StoreResult opened =
        loop.store.open(settings.storeUrl.isEmpty() ? defaultStorePath() : settings.storeUrl);
    if (!opened.ok()) {
        front.warning(opened.error);
        loop.stopped();
        return ExitFile;
    }
    if (loop.target.address.isNull() || !loop.target.portOk) {
        front.warning(QStringLiteral("%1:%2 cannot be a device address")
                          .arg(settings.address)
                          .arg(settings.port));
        loop.stopped();
        return ExitUsage;
    }
    if (!loop.tellPool(QString())) {
        front.warning(QStringLiteral("no record left"));
        loop.stopped();
        return ExitFile;
    }

    for (int number = 1;; ++number) {
        front.phaseChanged(StationPhase::Waiting);
        if (!loop.waitUntil(true)) {
            loop.stopped();
            return ExitDone;
        }
        UnitResult result = loop.unit(number);
        const bool anyLeft = loop.tellPool(result.family, &result.recordsLeft);
        front.phaseChanged(result.pass ? StationPhase::Pass : StationPhase::Fail);
        front.unitFinished(result);
        if (result.exitCode == ExitInterrupted || front.stopRequested()) {
            loop.stopped();
            return ExitInterrupted;
        }
        if (settings.once) {
            loop.stopped();
            return result.exitCode;
        }
        // Before the next unit is touched: an empty pool ends the run.
        if (!anyLeft) {
            front.warning(QStringLiteral("no record left"));
            loop.stopped();
            return ExitFile;
        }
        front.phaseChanged(StationPhase::Removing);
        if (!loop.waitUntil(false)) {
            loop.stopped();
            return ExitDone;
        }
    }
}

} // namespace Production
