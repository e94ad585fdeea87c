// vorla-mpc read: what the device holds, optionally saved to a new file or
// written to standard output.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "output.h"
#include "outputfile.h"
#include "readeeprom.h"
#include "recordinput.h"
#include "run.h"
#include "unitjob.h"

using namespace Cli;

int runRead(Run &run)
{
    const Options &o = run.o;
    const bool toStdout = o.output == QLatin1String("-");
    // -o FILE was checked in main(): a new file, no input, no store file.
    run.start();
    Device d(o);
    const EepromReading reading = readEeprom(d.link);
    d.op.endProgress();
    run.set("transactions", d.link.transactions());
    if (d.link.interrupted())
        return run.finish(ExitInterrupted);
    if (!reading.reached)
        return run.finish(ExitUnreachable,
                          Production::silenceText(d.link.portUnreachable(), o.timeoutMs),
                          Outcome::Unreachable);
    run.set("device", deviceJson(true, reading.deviceIsXg));
    run.set("eeprom", stateJson(reading.stateKnown, reading.needsInit));
    if (reading.eeprom.size() != DeviceMap::EepromSize)
        return run.finish(ExitUnreachable,
                          QStringLiteral("could not read the EEPROM: ") +
                              Production::silenceText(d.link.portUnreachable(), o.timeoutMs),
                          Outcome::Unreachable);
    run.before = reading.eeprom;
    const QByteArray record = installedRecord(reading.deviceIsXg, reading.eeprom);
    int kind = 0;
    run.set("record", QString::fromLatin1(record.toHex()));
    run.set("product", recordProduct(record, &kind));
    run.set("kind", kindName(kind));
    if (toStdout) {
        printStdout(reading.eeprom);
        run.stdoutTaken = true;
        return run.finish(ExitDone);
    }
    if (!o.output.isEmpty()) {
        QString error;
        if (!Production::saveNewFile(o.output, reading.eeprom, &error))
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    return run.finish(ExitDone);
}
