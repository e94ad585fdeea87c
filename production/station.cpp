#include "station.h"

#include "devicelink.h"
#include "exitcode.h"
#include "fixturelock.h"
#include "identify.h"
#include "productname.h"
#include "qvoamo.h"
#include "recordstore.h"
#include "unitjob.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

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
        // A unit taken off the fixture leaves a port nobody listens on: its
        // removal shows at the next poll, not after a whole wait.
        client.unreachableAtOnce = true;
        poller.unreachableAtOnce = true;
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

    // The unit's serial, asked until one is taken; false when a stop came
    // first (nothing of the unit was touched: it has no result).
    bool askSerial(QString *serial)
    {
        front.phaseChanged(StationPhase::AskingSerial);
        for (;;) {
            *serial = front.askSerial().trimmed();
            if (front.stopRequested())
                return false;
            const QString problem = serialProblem(*serial, s.serialPattern);
            if (problem.isEmpty())
                return true;
            front.serialRefused(problem);
        }
    }

    // false: stopped while the serial was asked, r untouched.
    bool unit(int number, UnitResult &r)
    {
        r.number = number;
        r.unit = QStringLiteral("unit %1").arg(number);
        UnitRequest request;
        request.unit = runName + QLatin1Char(' ') + r.unit;
        if (s.askSerial) {
            QString serial;
            if (!askSerial(&serial))
                return false;
            r.unit = request.unit = serial;
            request.unitIsSerial = true;
        }
        front.phaseChanged(StationPhase::Writing);

        request.product = product;
        request.ownFixture = true;
        request.init = s.init;
        request.replyWaitMs = client.replyWaitMs;
        const UnitJobResult job = runUnitJob(client, target, op, &store, request);
        if (job.deviceKnown)
            r.family = familyOf(job.deviceIsXg);
        r.product = job.record.product;
        r.sha256 = job.record.sha256;
        r.recordState = job.recordState;
        r.exitCode = job.exitCode();
        r.result = job.word();
        r.pass = job.passes();
        r.alreadyInstalled = r.pass && job.skipped;
        r.reason = r.alreadyInstalled ? QStringLiteral("already installed") : job.error;
        r.writeEnableLeftOn = job.operation.writeEnableLeftOn;
        r.verified = job.operation.verified;
        r.initialized = job.operation.initialized;
        r.bytesWritten = job.operation.bytesWritten;
        r.transactions = job.transactions;
        r.eepromBefore = job.operation.eepromBefore;
        r.eepromAfter = job.operation.eepromAfter;
        return true;
    }
};

} // namespace

QString serialPatternProblem(const QString &pattern)
{
    const QRegularExpression expression(pattern);
    if (expression.isValid())
        return QString();
    return QStringLiteral("the serial pattern %1 is no regular expression: %2 at character %3")
        .arg(pattern, expression.errorString())
        .arg(expression.patternErrorOffset() + 1);
}

QString serialProblem(const QString &serial, const QString &pattern)
{
    if (serial.isEmpty())
        return QStringLiteral("a serial is required: scan the unit's serial");
    if (pattern.isEmpty())
        return QString();
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    if (whole.match(serial).hasMatch())
        return QString();
    return QStringLiteral("%1 does not match %2").arg(serial, pattern);
}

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
    loop.product = settings.product;
    StoreActor actor = StoreActor::fromEnvironment();
    if (!settings.stationName.isEmpty())
        actor.station = settings.stationName;
    if (!settings.operatorName.isEmpty())
        actor.operatorName = settings.operatorName;
    loop.store.setActor(actor);
    // Unique even for stations started in the same millisecond on one host.
    loop.runName =
        QStringLiteral("%1 %2 %3")
            .arg(actor.station,
                 QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")),
                 QUuid::createUuid().toString().mid(1, 8));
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
    // One station per fixture: a second one would read units this one writes.
    FixtureLock fixture;
    QString held;
    if (!fixture.hold(loop.target.ipText, loop.target.port, actor.station, &held)) {
        front.warning(held);
        loop.stopped();
        return unitEndExitCode(UnitEnd::FixtureHeld);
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
        UnitResult result;
        if (!loop.unit(number, result)) {
            loop.stopped();
            return ExitDone;
        }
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
