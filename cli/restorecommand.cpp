// vorla-mpc restore: writes a 128-byte backup back into a device of the
// family it was taken from, and reads it back.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "identify.h"
#include "readeeprom.h"
#include "recordinput.h"
#include "recordstore.h"
#include "run.h"
#include "storeaccess.h"

#include <QFile>
#include <QFileInfo>

using namespace Cli;

namespace
{

// Empty when the backup's record places hold a record of the device's
// family or are blank (all 0xFF); else why it does not belong there.
QString backupProblem(const QByteArray &backup, bool deviceIsXg)
{
    const QByteArray places = installedRecord(deviceIsXg, backup);
    if (places.count(char(DeviceMap::BlankByte)) == places.size())
        return QString();
    int kind = InterfaceUnknown;
    const QString product = recordProduct(places, &kind);
    if (kind == (deviceIsXg ? InterfaceXg : InterfaceGigabit))
        return QString();
    return kind == InterfaceUnknown
               ? QStringLiteral("the backup holds no record of %1 device at its record places "
                                "(--force restores it anyway)")
                     .arg(familyWithArticle(deviceIsXg))
               : QStringLiteral("the backup holds a %1 record, of another family than the %2 "
                                "device (--force restores it anyway)")
                     .arg(product, deviceIsXg ? QStringLiteral("XG") : QStringLiteral("100/1000M"));
}

// Empty when the backup holds no record the store shows in a unit, or
// when this device holds that very record now (its own backup); else why
// the restore is refused.
QString recordInAnotherUnit(Device &d, const QByteArray &backup, bool deviceIsXg,
                            const QString &url)
{
    const QByteArray places = installedRecord(deviceIsXg, backup);
    if (places.count(char(DeviceMap::BlankByte)) == places.size())
        return QString();
    RecordStore store;
    QString error;
    if (!openStore(store, url, &error))
        return error;
    const RecordLookup known = store.findRecordBytes(places);
    if (!known.ok())
        return known.error;
    if (!known.found || known.record.state == RecordState::Available ||
        known.record.state == RecordState::Retired)
        return QString();
    QByteArray now;
    d.link.setPhase(Phase::Read);
    if (!readEepromRange(d.link, now))
        return QStringLiteral("could not read the device's EEPROM: no reply");
    if (installedRecord(deviceIsXg, now) == places)
        return QString();
    return QStringLiteral("the backup holds the record %1, which the store shows %2%3; "
                          "restoring it here would put it into a second unit (--force restores "
                          "it anyway)")
        .arg(known.record.sha256, recordStateName(known.record.state),
             known.record.unit.isEmpty() ? QString()
                                         : QStringLiteral(" for unit %1").arg(known.record.unit));
}

} // namespace

int runRestore(Run &run)
{
    const Options &o = run.o;
    const QString path = o.args.at(0);
    run.set("file", path);
    const QFileInfo info(path);
    if (!info.isFile())
        return run.finish(ExitFile, QStringLiteral("%1 is not a regular file").arg(path),
                          Outcome::FileError);
    if (info.size() != DeviceMap::EepromSize)
        return run.finish(ExitFile,
                          QStringLiteral("%1 holds %2 bytes, a backup %3")
                              .arg(path)
                              .arg(info.size())
                              .arg(DeviceMap::EepromSize),
                          Outcome::FileError);
    QFile file(path);
    QByteArray backup;
    if (file.open(QIODevice::ReadOnly))
        backup = file.read(DeviceMap::EepromSize + 1);
    if (backup.size() != DeviceMap::EepromSize)
        return run.finish(ExitFile, QStringLiteral("%1 cannot be read").arg(path),
                          Outcome::FileError);
    run.set("sha256", sha256Hex(backup));
    run.start();

    Device d(o);
    d.link.setPhase(Phase::Read);
    bool commError = true;
    const bool deviceIsXg = probeDeviceType(d.link, false, commError);
    run.set("device", deviceJson(!commError, deviceIsXg));
    if (d.link.interrupted() || commError) {
        d.op.endProgress();
        run.set("transactions", d.link.transactions());
        return run.finish(d.link.interrupted() ? int(ExitInterrupted) : int(ExitUnreachable),
                          d.link.interrupted()
                              ? QString()
                              : QStringLiteral("no reply after %1 ms").arg(o.timeoutMs),
                          Outcome::Unreachable);
    }
    const QString problem = backupProblem(backup, deviceIsXg);
    if (!problem.isEmpty() && !o.force) {
        d.op.endProgress();
        run.set("transactions", d.link.transactions());
        return run.finish(ExitMismatch, problem, Outcome::Mismatch);
    }
    // Restoring unit A's backup into unit B would give B A's record.
    const QString url = storeUrlFor(o);
    run.set("store", shownStoreUrl(url));
    if (!url.isEmpty() && !o.force) {
        const QString inUse = recordInAnotherUnit(d, backup, deviceIsXg, url);
        if (!inUse.isEmpty()) {
            d.op.endProgress();
            run.set("transactions", d.link.transactions());
            return run.finish(d.link.interrupted() ? int(ExitInterrupted) : int(ExitFile), inUse,
                              Outcome::FileError);
        }
    }
    d.op.setQuestion(
        QStringLiteral("Write the 128 bytes of %1 into the EEPROM of the %2 device "
                       "at %3:%4?")
            .arg(path, deviceIsXg ? QStringLiteral("XG") : QStringLiteral("100/1000M"), o.address)
            .arg(o.port));
    d.link.requireFamilyBeforeEnable(deviceIsXg);
    return verifyAndFinish(run, d, restoreEeprom(d.link, backup, path));
}
