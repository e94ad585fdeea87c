#include "station.h"
#include "stationwords.h"

#include "devicelink.h"
#include "fixturelock.h"
#include "identify.h"
#include "lostclaims.h"
#include "qvoamo.h"
#include "recordstore.h"
#include "stationview.h"
#include "unitend.h"
#include "unitjob.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <QUuid>

namespace Production
{

namespace
{

// Sleeps are cut into slices so that a stop is seen at once while waiting.
constexpr int StopSliceMs = 20;
// While the store is away: the first retry soon, then at most this far
// apart, so that the station goes on within moments of its return.
constexpr int StoreRetryFirstMs = 200;
constexpr int StoreRetryMaxMs = 1000;
// While waiting for a unit, the pool's counts are read again this often:
// other stations take from the same pool.
constexpr int PoolRefreshMs = 3000;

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

// Everything of one run; kept out of the header the window builds against.
struct Loop {
    const StationSettings &s;
    StationFrontEnd &front;
    RecordStore store;
    StationOperator op;
    QVoAmo client;
    QVoAmo poller;
    Target target;
    FixtureLock fixture;
    QString stationName;
    QString runName; // makes the names of units without a serial unique in the store
    QString product;
    QString productFamily; // of the product, when one is set

    Loop(const StationSettings &settings, StationFrontEnd &frontEnd)
        : s(settings), front(frontEnd), op(frontEnd),
          target(Target::fromTexts(settings.address, QString::number(settings.port)))
    {
        client.replyWaitMs = qMax(1, s.replyWaitMs);
        // A poll waits no longer than its interval: a silent fixture
        // costs one interval per poll, not a full reply wait.
        poller.replyWaitMs = qBound(1, s.pollMs, client.replyWaitMs);
        // A unit taken off the fixture leaves a port nobody listens on: its
        // removal shows at the next poll, not after a whole wait.
        client.unreachableAtOnce = true;
        poller.unreachableAtOnce = true;
    }

    void stopped() { front.phaseChanged(StationPhase::Stopped); }

    Presence look() { return unitPresence(poller, target, op); }

    bool answers() { return look() == Presence::Answers; }

    // The unit asked for its serial has left: nothing listens at its port,
    // or two looks in a row went unanswered (one lost datagram withdraws no
    // question).
    bool removed()
    {
        const Presence first = look();
        if (first != Presence::Silent)
            return first == Presence::Gone;
        return look() != Presence::Answers;
    }

    // Polls until the unit answers (present) or stops answering; false
    // when a stop came first.
    bool waitUntil(bool present)
    {
        QElapsedTimer timer;
        QElapsedTimer sincePool;
        sincePool.start();
        for (;;) {
            timer.start();
            if (front.stopRequested())
                return false;
            // Removal is the first look unanswered: a unit swapped for the
            // next one within two looks would never be seen to leave.
            if (answers() == present)
                return true;
            if (present && sincePool.elapsed() >= PoolRefreshMs) {
                tellPool(QString(), nullptr, false);
                sincePool.restart();
            }
            for (qint64 left = s.pollMs - timer.elapsed(); left > 0;
                 left = s.pollMs - timer.elapsed()) {
                if (front.stopRequested())
                    return false;
                QThread::msleep(ulong(qMin<qint64>(left, StopSliceMs)));
            }
        }
    }

    // Tells the front end the pool and warns of a family below the
    // threshold: of every family at the start (no family given), of the
    // unit's family after a unit. false when no record is left at all (of
    // the product when one is set). familyLeft: the available records of
    // that family.
    bool tellPool(const QString &family = QString(), int *familyLeft = nullptr, bool warn = true)
    {
        const StoreStatus status = store.status();
        if (!status.ok()) {
            if (warn)
                front.warning(status.error);
            return true;
        }
        QMap<QString, int> available;
        for (auto it = status.available.cbegin(); it != status.available.cend(); ++it)
            if (product.isEmpty() || it.key() == productFamily)
                available.insert(it.key(), availableOf(status, it.key(), product));
        bool low = false;
        int total = 0;
        for (auto it = available.cbegin(); it != available.cend(); ++it) {
            total += it.value();
            if (it.value() >= s.warnBelow)
                continue;
            low = true;
            if (warn && (family.isEmpty() || family == it.key()))
                front.warning(
                    lowPoolText(it.value(), product.isEmpty() ? familyTitle(it.key()) : product));
        }
        front.poolChanged(available, low);
        if (familyLeft)
            *familyLeft = family.isEmpty() ? -1 : available.value(family);
        return total > 0;
    }

    // Refuses a product the store holds no record of (a typing error would
    // otherwise look like an empty pool); empty when the product is known.
    QString unknownProduct() { return unknownProductProblem(store, product, &productFamily); }

    // An event of the loop itself, for the line's view; the loop goes on
    // without it (the warning says why).
    void note(const char *kind, const EventDetails &details = EventDetails())
    {
        EventDetails d = details;
        d.address = target.ipText;
        d.port = target.port;
        const StoreResult noted = store.noteEvent(QLatin1String(kind), QString(), d);
        if (!noted.ok())
            front.warning(noted.error);
    }

    enum class Asked { Taken, Stopped, Removed };

    // The unit's serial, asked until one is taken. Stopped: a stop came
    // first; Removed: the unit left the fixture meanwhile (the question is
    // withdrawn). Neither touched the unit: it has no result.
    Asked askSerial(QString *serial)
    {
        front.phaseChanged(StationPhase::AskingSerial);
        for (;;) {
            if (!front.waitForSerial(s.pollMs, serial)) {
                if (front.stopRequested())
                    return Asked::Stopped;
                if (removed()) {
                    front.serialWithdrawn();
                    return Asked::Removed;
                }
                continue;
            }
            *serial = serial->trimmed();
            if (front.stopRequested())
                return Asked::Stopped;
            const QString problem = serialProblem(*serial, s.serialPattern);
            if (problem.isEmpty())
                return Asked::Taken;
            refuseSerial(*serial, problem);
        }
    }

    void refuseSerial(const QString &serial, const QString &problem)
    {
        EventDetails refused;
        refused.unit = serial;
        refused.reason = problem;
        note(SerialRefusedKind, refused);
        front.serialRefused(problem);
    }

    enum class Removal { Removed, Stopped, Rescanned };

    // Until the unit is removed; a failed unit whose serial was asked may be
    // scanned again meanwhile, where the front end offers it (Rescanned: the
    // serial, taken).
    Removal waitForRemoval(bool failed, QString *serial)
    {
        if (!failed || !s.askSerial || !front.offersRescan())
            return waitUntil(false) ? Removal::Removed : Removal::Stopped;
        for (;;) {
            if (front.stopRequested())
                return Removal::Stopped;
            if (!answers())
                return Removal::Removed;
            QString again;
            if (!front.waitForRescan(s.pollMs, &again))
                continue;
            again = again.trimmed();
            const QString problem = serialProblem(again, s.serialPattern);
            if (problem.isEmpty()) {
                *serial = again;
                return Removal::Rescanned;
            }
            refuseSerial(again, problem);
        }
    }

    enum class Ran { Finished, Stopped, Removed, StoreLost };

    // serial: the unit's, once taken; a unit taken again after the store
    // came back is not asked twice.
    Ran unit(int number, UnitResult &r, QString *serial)
    {
        r.number = number;
        UnitRequest request;
        // Shown as the store has it, so that pool history finds it. The
        // unit's number names its stay too: from its arrival to its removal.
        r.unit = request.unit = request.stay = unitNameOf(runName, number);
        if (s.askSerial) {
            const Asked asked = serial->isEmpty() ? askSerial(serial) : Asked::Taken;
            if (asked != Asked::Taken)
                return asked == Asked::Stopped ? Ran::Stopped : Ran::Removed;
            r.unit = request.unit = *serial;
            request.unitIsSerial = true;
        }
        front.phaseChanged(StationPhase::Writing);

        request.product = product;
        request.ownFixture = true;
        request.init = s.init;
        request.replyWaitMs = client.replyWaitMs;
        lastUnitName = request.unit;
        const UnitJobResult job = runUnitJob(client, target, op, &store, request);
        lastJob = job;
        // A store gone before anything reached the EEPROM fails no unit: the
        // station waits for the store and takes the unit again.
        if (job.end == UnitEnd::StoreFailed && !job.operation.eepromWriteSent && !store.ping().ok())
            return Ran::StoreLost;
        takeJob(job, product, productFamily, r);
        return Ran::Finished;
    }

    // Sleeps ms in slices; false when a stop came.
    bool pause(int ms)
    {
        for (int left = ms; left > 0; left -= StopSliceMs) {
            if (front.stopRequested())
                return false;
            QThread::msleep(ulong(qMin(left, StopSliceMs)));
        }
        return !front.stopRequested();
    }

    // Until the store answers again: the connection opened anew (the store
    // must be the same one), the run's holds taken again and its claims
    // settled. false when a stop came first or the holds went to another
    // station meanwhile (ended says how the loop ends then).
    bool waitForStore(int *ended)
    {
        *ended = ExitDone;
        if (store.ping().ok())
            return true;
        // The front end says "store unreachable, waiting" once.
        front.phaseChanged(StationPhase::StoreWaiting);
        int retryMs = StoreRetryFirstMs;
        for (;;) {
            if (!pause(retryMs))
                return false;
            const StoreResult back = store.reopen();
            if (back.failure == StoreFailure::Refused) {
                front.warning(back.error); // another store now: no retry mends that
                *ended = ExitFile;
                return false;
            }
            if (back.ok() && store.ping().ok())
                break;
            retryMs = qMin(retryMs * 2, StoreRetryMaxMs);
        }
        QString lost;
        if (!takeHolds(&lost, true)) {
            front.warning(lost);
            *ended = unitEndExitCode(UnitEnd::FixtureHeld);
            return false;
        }
        settleClaims();
        front.warning(QStringLiteral("store reachable again"));
        return true;
    }

    // The station's name and its fixture (see takeStationHolds()).
    bool takeHolds(QString *why, bool again = false)
    {
        return takeStationHolds(fixture, store, target, stationName, again, why);
    }

    // Claims of this run still open once its connection is back: their
    // replies were lost with it. Nothing was written under one the station
    // never learnt of; the last unit's own claim ends as its write did.
    void settleClaims()
    {
        for (const QString &warning : settleLostClaims(store, lastUnitName, lastJob, target))
            front.warning(warning);
    }

    // Unit after unit until a stop, the end of the pool, or with once the first unit.
    int units()
    {
        if (!tellPool()) {
            front.warning(QStringLiteral("no record left"));
            return ExitFile;
        }
        for (int number = 1;;) {
            front.phaseChanged(StationPhase::Waiting);
            if (!waitUntil(true))
                return lastExit;
            const int ended = stay(&number);
            if (ended >= 0)
                return ended;
        }
    }

    // One unit's stay in the fixture, from its arrival to its removal: its
    // attempts, more than one where its serial was scanned again. The loop's
    // end code, or -1 to go on with the next unit (number counted on when
    // the unit got a result).
    int stay(int *number)
    {
        QString serial;
        for (;;) {
            UnitResult result;
            Ran ran = Ran::StoreLost;
            bool lostReply = false;
            while (ran == Ran::StoreLost) {
                int ended = ExitDone;
                if (!waitForStore(&ended))
                    return lostReply ? unsettled(result) : ended;
                ran = unit(*number, result, &serial);
                lostReply = ran == Ran::StoreLost;
            }
            if (ran == Ran::Stopped)
                return lastExit;
            if (ran == Ran::Removed)
                return -1; // the same unit's number is still to be given
            const int next = afterUnit(result, &serial);
            if (next != ScannedAgain) {
                ++*number;
                return next;
            }
        }
    }
    // Stopped while the store was away after it lost a reply to this unit's
    // job: a claim may have been committed whose reply never came, and no
    // reconnect settled it. The unit ends saying so, not as a clean stop.
    int unsettled(UnitResult &result)
    {
        takeJob(unsettledJob(lastJob), product, productFamily, result);
        front.unitFinished(result);
        return result.exitCode;
    }

    // A finished unit: its result shown, and the unit's removal awaited.
    // The loop's end code, -1 to go on with the next unit, or ScannedAgain
    // with the unit's serial scanned again after a FAIL, still in place.
    static constexpr int ScannedAgain = -2;
    int afterUnit(UnitResult &result, QString *serial)
    {
        const bool anyLeft = tellPool(result.family, &result.recordsLeft);
        lastExit = result.exitCode;
        front.phaseChanged(result.pass ? StationPhase::Pass : StationPhase::Fail);
        front.unitFinished(result);
        if (result.exitCode == ExitInterrupted || front.stopRequested())
            return ExitInterrupted;
        if (s.once)
            return result.exitCode;
        // Before the next unit is touched: an empty pool ends the run. A
        // family with none left fails its own units only.
        if (!anyLeft) {
            front.warning(QStringLiteral("no record left"));
            return ExitFile;
        }
        front.phaseChanged(StationPhase::Removing);
        const Removal removal = waitForRemoval(!result.pass, serial);
        if (removal == Removal::Rescanned)
            return ScannedAgain;
        if (removal == Removal::Stopped || (!result.pass && !front.acknowledgeFailure()))
            return lastExit;
        return -1;
    }

    // The store opened, the station's name and fixture held, the product
    // known: -1 to go on, else the loop's end code.
    int begin()
    {
        product = s.product;
        stationName =
            s.stationName.isEmpty() ? defaultStationName(s.address, s.port) : s.stationName;
        StoreActor actor = StoreActor::fromEnvironment();
        actor.station = stationName;
        if (!s.operatorName.isEmpty())
            actor.operatorName = s.operatorName;
        store.setActor(actor);
        runName = unitRunName(QDate::currentDate(), QUuid::createUuid());
        StoreUrl url = StoreUrl::parse(s.storeUrl.isEmpty() ? defaultStorePath() : s.storeUrl);
        url.password = s.storePassword;
        const StoreResult opened = store.open(url);
        if (!opened.ok()) {
            front.warning(opened.error);
            return ExitFile;
        }
        if (target.address.isNull() || !target.portOk) {
            front.warning(
                QStringLiteral("%1:%2 cannot be a device address").arg(s.address).arg(s.port));
            return ExitUsage;
        }
        // One station per fixture and per name: a second one would read
        // units this one writes, or mix its counts with this one's.
        QString held;
        if (!takeHolds(&held)) {
            front.warning(held);
            return unitEndExitCode(UnitEnd::FixtureHeld);
        }
        if (!product.isEmpty()) {
            const QString unknown = unknownProduct();
            if (!unknown.isEmpty()) {
                front.warning(unknown);
                return ExitUsage;
            }
        }
        return -1;
    }

    // The last unit's job and its name in the store, to settle its claim;
    // its exit code is the run's when a stop ends it between units.
    UnitJobResult lastJob;
    QString lastUnitName;
    int lastExit = ExitDone;
};

} // namespace

Station::Station(const StationSettings &settings, StationFrontEnd &frontEnd)
    : settings(settings), front(frontEnd)
{
}

int Station::run()
{
    const QString patternProblem =
        settings.askSerial ? serialPatternProblem(settings.serialPattern) : QString();
    if (!patternProblem.isEmpty()) {
        front.warning(patternProblem);
        front.phaseChanged(StationPhase::Stopped);
        return ExitUsage;
    }
    Loop loop(settings, front);
    const int code = loop.begin();
    if (code >= 0) {
        loop.stopped();
        return code;
    }
    loop.note(StationStartKind);
    const int ended = loop.units();
    loop.note(StationStopKind);
    loop.fixture.release();
    loop.store.releaseHold(HoldKind::Station, loop.stationName);
    loop.stopped();
    return ended;
}

} // namespace Production
