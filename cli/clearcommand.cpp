// vorla-mpc clear: the clear job (jobs/clearjob.h) with an optional backup
// written before the erase; the job tells the store which record left the
// unit.

#include "clearjob.h"
#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "outputfile.h"
#include "recordstore.h"
#include "run.h"
#include "storeaccess.h"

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
    Production::EepromJobRequest request = jobRequest(o);
    request.readFirst = !o.backup.isEmpty();
    if (!o.backup.isEmpty())
        request.beforeWriting = [&o](const QByteArray &eeprom) {
            QString error;
            return Production::saveNewFile(o.backup, eeprom, &error) ? QString() : error;
        };
    const Production::EepromJobResult job =
        Production::runClearJob(d.link, store.isOpen() ? &store : nullptr, request);
    return finishEepromJob(run, d, job);
}
