// vorla-mpc clear: erases the record area, after an optional backup, and
// reads it back.

#include "clear.h"
#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "outputfile.h"
#include "readeeprom.h"
#include "run.h"

using namespace Cli;

int runClear(Run &run)
{
    const Options &o = run.o;
    // --backup was checked with every other output file before dispatch.
    run.start();
    Device d(o);
    d.op.setQuestion(QStringLiteral("Erase the MPC record of the device at %1:%2 (0xFFFFFC00 to "
                                    "0xFFFFFC7F)?")
                         .arg(o.address)
                         .arg(o.port));
    if (!o.backup.isEmpty()) {
        d.link.aim();
        d.link.setPhase(Phase::Read);
        QByteArray backup;
        const bool read = readEepromRange(d.link, backup);
        d.op.endProgress();
        run.set("transactions", d.link.transactions());
        if (!read)
            return run.finish(d.link.interrupted() ? int(ExitInterrupted) : int(ExitUnreachable),
                              d.link.interrupted()
                                  ? QString()
                                  : QStringLiteral("could not read the EEPROM for the backup: no "
                                                   "reply after %1 ms")
                                        .arg(o.timeoutMs),
                              Outcome::Unreachable);
        run.before = backup;
        run.set("eeprom", stateJson(true, stateNeedsInit(backup)));
        QString error;
        if (!Production::saveNewFile(o.backup, backup, &error))
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    return verifyAndFinish(run, d, clearMpc(d.link));
}
