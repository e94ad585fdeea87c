// TEMPORARY stand-in of the station loop, for the window's development only;
// the real loop replaces this file.
#include "station.h"

#include "devicelink.h"
#include "devicemap.h"
#include "qvoamo.h"
#include "recordstore.h"
#include "writempc.h"
#include "writexg.h"

#include <QTemporaryFile>
#include <QThread>

#include <cstring>

namespace Production
{
namespace
{

class LoopOperator : public Operator
{
public:
    explicit LoopOperator(StationFrontEnd &front) : front(front) {}
    bool confirm(const QString &, const QString &, MessageIcon) override { return true; }
    void tell(const QString &, const QString &, MessageIcon) override {}
    bool stopRequested() override { return front.stopRequested(); }
    StationFrontEnd &front;
};

// 0: no answer, 1: XG, 2: Gigabit.
int probe(QVoAmo &client, const Target &target, int waitMs)
{
    client.targetAddress = target.address;
    client.targetPort = target.wirePort();
    client.replyWaitMs = waitMs;
    char tag[DeviceMap::TypeTagSize] = {};
    if (client.read(DeviceMap::TypeTagAddress, tag, DeviceMap::TypeTagSize) !=
        DeviceMap::TypeTagSize)
        return 0;
    return std::memcmp(tag, DeviceMap::XgTypeTag, DeviceMap::TypeTagSize) == 0 ? 1 : 2;
}

} // namespace

Station::Station(const StationSettings &settings, StationFrontEnd &frontEnd)
    : settings(settings), front(frontEnd)
{
}

int Station::run()
{
    RecordStore store;
    StoreActor actor = StoreActor::fromEnvironment();
    if (!settings.stationName.isEmpty())
        actor.station = settings.stationName;
    store.setActor(actor);
    const StoreResult opened =
        store.open(settings.storeUrl.isEmpty() ? defaultStorePath() : settings.storeUrl);
    if (!opened.ok()) {
        front.warning(opened.error);
        front.phaseChanged(StationPhase::Stopped);
        return 3;
    }
    front.poolChanged(store.status().available, false);
    QVoAmo client;
    const Target target = Target::fromTexts(settings.address, QString::number(settings.port));
    int number = 0;
    for (;;) {
        int left = 0;
        for (int n : store.status().available)
            left += n;
        if (left == 0) {
            front.warning(QStringLiteral("no record left in the pool"));
            front.phaseChanged(StationPhase::Stopped);
            return 3;
        }
        front.phaseChanged(StationPhase::Waiting);
        int kind = 0;
        while ((kind = probe(client, target, settings.pollMs)) == 0) {
            if (front.stopRequested()) {
                front.phaseChanged(StationPhase::Stopped);
                return 0;
            }
            QThread::msleep(settings.pollMs);
        }
        UnitResult result;
        result.number = ++number;
        result.unit = QStringLiteral("unit %1").arg(number);
        if (settings.askSerial) {
            front.phaseChanged(StationPhase::AskingSerial);
            const QString serial = front.askSerial();
            if (serial.isEmpty()) {
                front.phaseChanged(StationPhase::Stopped);
                return 0;
            }
            result.unit = serial;
        }
        front.phaseChanged(StationPhase::Writing);
        result.family = kind == 1 ? QStringLiteral("xg") : QStringLiteral("gigabit");
        EventDetails details;
        details.unit = result.unit;
        details.address = settings.address;
        details.port = settings.port;
        const ClaimResult claim = store.claimNext(result.family, settings.product, details);
        if (!claim.ok()) {
            result.reason = claim.error;
            result.exitCode = 3;
        } else {
            result.product = claim.record.product;
            result.sha256 = claim.record.sha256;
            QTemporaryFile file;
            file.open();
            file.write(claim.record.bytes);
            file.flush();
            LoopOperator op(front);
            client.replyWaitMs = settings.replyWaitMs;
            DeviceLink link(client, target, op);
            XgWorkingState xg;
            WriteOptions options;
            options.forceInit = settings.init;
            options.verify = true;
            const OperationResult written =
                writeMpc(link, RecordFile::load(file.fileName()), xg, options);
            result.pass = written.outcome == Outcome::Done;
            result.reason = result.pass ? QString() : written.error;
            result.exitCode = result.pass ? 0 : 4;
            result.writeEnableLeftOn = written.writeEnableLeftOn;
            const ClaimEnd end = result.pass               ? ClaimEnd::Installed
                                 : written.eepromWriteSent ? ClaimEnd::Uncertain
                                                           : ClaimEnd::Failed;
            details.exitCode = result.exitCode;
            details.error = result.reason;
            store.finishClaim(claim.claimId, end, details);
            result.recordState = end == ClaimEnd::Installed   ? QStringLiteral("installed")
                                 : end == ClaimEnd::Uncertain ? QStringLiteral("uncertain")
                                                              : QStringLiteral("available");
        }
        const QMap<QString, int> available = store.status().available;
        result.recordsLeft = available.value(result.family);
        front.phaseChanged(result.pass ? StationPhase::Pass : StationPhase::Fail);
        front.unitFinished(result);
        front.poolChanged(available, result.recordsLeft < settings.warnBelow);
        if (front.stopRequested()) {
            front.phaseChanged(StationPhase::Stopped);
            return 130;
        }
        front.phaseChanged(StationPhase::Removing);
        while (probe(client, target, settings.pollMs) != 0) {
            if (front.stopRequested()) {
                front.phaseChanged(StationPhase::Stopped);
                return 0;
            }
            QThread::msleep(settings.pollMs);
        }
    }
}

} // namespace Production
