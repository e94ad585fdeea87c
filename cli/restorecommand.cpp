// vorla-mpc restore: writes a 128-byte backup back into a device of the
// family it was taken from, and reads it back; jobs/restorecheck.h
// says when a backup may go back.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "identify.h"
#include "readeeprom.h"
#include "recordinput.h"
#include "recordstore.h"
#include "restorecheck.h"
#include "run.h"
#include "storeaccess.h"
#include "unitjob.h"

#include <QFile>
#include <QFileInfo>

using namespace Cli;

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
                              : Production::silenceText(d.link.portUnreachable(), o.timeoutMs),
                          Outcome::Unreachable);
    }
    const QString problem = Production::backupFamilyProblem(backup, deviceIsXg);
    if (!problem.isEmpty() && !o.force) {
        d.op.endProgress();
        run.set("transactions", d.link.transactions());
        return run.finish(ExitMismatch, problem, Outcome::Mismatch);
    }
    // Restoring unit A's backup into unit B would give B A's record.
    const QString url = storeUrlFor(o);
    run.set("store", shownStoreUrl(url));
    RecordStore store;
    if (!url.isEmpty()) {
        QString error;
        if (!openStore(store, url, &error))
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    if (store.isOpen() && !o.force) {
        const QString inUse =
            Production::backupRecordInAnotherUnit(store, d.link, backup, deviceIsXg);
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
    const auto recordIt = [&](const OperationResult &r) {
        if (!store.isOpen() || !r.eepromWriteSent)
            return QString();
        EventDetails details;
        details.unit = o.unit;
        details.address = o.address;
        details.port = o.port;
        details.eepromAfter = r.eepromAfter;
        const StoreResult noted =
            Production::noteRestored(store, deviceIsXg, backup, details, o.force);
        return noted.ok() ? QString() : noted.error;
    };
    return verifyAndFinish(run, d, restoreEeprom(d.link, backup, path), recordIt);
}
