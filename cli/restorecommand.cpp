// vorla-mpc restore: reads a 128-byte backup and runs the restore job
// (jobs/restorejob.h), which says when a backup may go back and binds the
// record it holds in the store first.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "recordinput.h"
#include "recordstore.h"
#include "restorejob.h"
#include "run.h"
#include "storeaccess.h"

#include <QFile>
#include <QFileInfo>

using namespace Cli;

namespace
{

// The backup's 128 bytes; empty, with the reason, when the file is no backup.
QByteArray readBackup(const QString &path, QString *error)
{
    const QFileInfo info(path);
    // isFile is false for a path that does not exist too, so a missing file gets this same
    // message.
    if (!info.isFile()) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return QByteArray();
    }
    // The size comes from the file's metadata, so a file of the wrong size is refused without
    // being opened.
    if (info.size() != DeviceMap::EepromSize) {
        *error = QStringLiteral("%1 holds %2 bytes, a backup %3")
                     .arg(path)
                     .arg(info.size())
                     .arg(DeviceMap::EepromSize);
        return QByteArray();
    }
    QFile file(path);
    QByteArray backup;
    if (file.open(QIODevice::ReadOnly))
        backup = file.read(DeviceMap::EepromSize + 1);
    if (backup.size() != DeviceMap::EepromSize) {
        *error = QStringLiteral("%1 cannot be read").arg(path);
        return QByteArray();
    }
    return backup;
}

} // namespace

int runRestore(Run &run)
{
    const Options &o = run.o;
    const QString path = o.args.at(0);
    run.set("file", path);
    QString error;
    const QByteArray backup = readBackup(path, &error);
    // An empty backup always comes with error set by readBackup.
    if (backup.isEmpty())
        return run.finish(ExitFile, error, Outcome::FileError);
    run.set("sha256", sha256Hex(backup));
    // The store is optional: an empty URL leaves it closed, and the job then gets nullptr instead
    // of it.
    const QString url = storeUrlFor(o);
    run.set("store", shownStoreUrl(url));
    RecordStore store;
    if (!url.isEmpty() && !openStore(store, url, &error))
        return run.finish(ExitFile, error, Outcome::FileError);
    // start() comes after the file and the store are checked, so either failing ends the run
    // without a "start" event.
    run.start();

    Device d(o);
    Production::EepromJobRequest request = jobRequest(o);
    request.force = o.force;
    // Called with the device's family once it is known; it sets the question asked before writing,
    // naming the file, the family, the address and the port.
    request.planned = [&](bool deviceIsXg) {
        d.op.setQuestion(
            QStringLiteral("Write the 128 bytes of %1 into the EEPROM of the %2 device at %3:%4?")
                .arg(path, deviceIsXg ? QStringLiteral("XG") : QStringLiteral("100/1000M"),
                     o.address)
                .arg(o.port));
    };
    const Production::EepromJobResult job =
        Production::runRestoreJob(d.link, store.isOpen() ? &store : nullptr, backup, path, request);
    return finishEepromJob(run, d, job);
}
