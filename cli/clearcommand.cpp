// vorla-mpc clear: erases the record area, after an optional backup, and
// reads it back; with a record store, the store hears which record left the
// unit (it then goes back only into that unit).

#include "clear.h"
#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "outputfile.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "run.h"
#include "storeaccess.h"
#include "unitjob.h"

using namespace Cli;

int runClear(Run &run)
{
    const Options &o = run.o;
    // --backup was checked with every other output file before dispatch.
    const QString url = storeUrlFor(o);
    RecordStore store;
    if (!url.isEmpty()) {
        run.set("store", shownStoreUrl(url));
        QString error;
        if (!openStore(store, url, &error))
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    run.start();
    Device d(o);
    d.op.setQuestion(QStringLiteral("Erase the MPC record of the device at %1:%2 (0xFFFFFC00 to "
                                    "0xFFFFFC7F)?")
                         .arg(o.address)
                         .arg(o.port));
    // With a store, the record the unit held is what the store must hear of.
    EepromReading before;
    if (!o.backup.isEmpty() || store.isOpen()) {
        before = readEeprom(d.link);
        d.op.endProgress();
        run.set("transactions", d.link.transactions());
        if (!before.reached || before.eeprom.size() != DeviceMap::EepromSize)
            return run.finish(
                d.link.interrupted() ? int(ExitInterrupted) : int(ExitUnreachable),
                d.link.interrupted()
                    ? QString()
                    : QStringLiteral("could not read the EEPROM before erasing it: ") +
                          Production::silenceText(d.link.portUnreachable(), o.timeoutMs),
                Outcome::Unreachable);
        run.before = before.eeprom;
        run.set("device", deviceJson(true, before.deviceIsXg));
        run.set("eeprom", stateJson(true, stateNeedsInit(before.eeprom)));
        QString error;
        if (!o.backup.isEmpty() && !Production::saveNewFile(o.backup, before.eeprom, &error))
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    const auto recordIt = [&](const OperationResult &r) {
        if (!store.isOpen() || !r.eepromWriteSent)
            return QString();
        EventDetails details;
        details.unit = o.unit;
        details.address = o.address;
        details.port = o.port;
        details.exitCode = r.outcome == Outcome::Done ? 0 : -1;
        details.eepromBefore = before.eeprom;
        details.eepromAfter = r.eepromAfter;
        const StoreResult noted = store.noteCleared(before.deviceIsXg, before.eeprom, details);
        return noted.ok() ? QString() : noted.error;
    };
    return verifyAndFinish(run, d, clearMpc(d.link), recordIt);
}
