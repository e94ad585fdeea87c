// vorla-mpc read: what the device holds, optionally saved to a new file or
// written to standard output.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "eepromrecord.h"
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
    Production::LookFacts facts;
    facts.interrupted = d.link.interrupted();
    facts.reached = reading.reached;
    facts.portUnreachable = d.link.portUnreachable();
    facts.eepromRead = reading.eeprom.size() == DeviceMap::EepromSize;
    if (!facts.interrupted && reading.reached) {
        run.set("device", deviceJson(true, reading.deviceIsXg));
        run.set("eeprom", stateJson(reading.stateKnown, reading.needsInit));
    }
    const Production::UnitVerdict verdict = Production::lookVerdict(facts, o.timeoutMs);
    if (verdict.end != Production::UnitEnd::Checked)
        return finishLook(run, verdict);
    run.before = reading.eeprom;
    const QByteArray record = installedRecord(reading.deviceIsXg, reading.eeprom);
    int kind = 0;
    run.set("record", QString::fromLatin1(record.toHex()));
    const QString product = recordProduct(record, &kind);
    // Places without a record are blank, as scan says, not a record of no product.
    const bool blank = recordBlank(record);
    run.set("product", blank ? QJsonValue(QJsonValue::Null) : QJsonValue(product));
    run.set("kind", blank ? blankRecordWord() : kindName(kind));
    if (toStdout) {
        printStdout(reading.eeprom);
        run.stdoutTaken = true;
        return finishLook(run, verdict);
    }
    if (!o.output.isEmpty()) {
        QString error;
        if (!Production::saveNewFile(o.output, reading.eeprom, &error))
            return finishLook(run, {Production::UnitEnd::OutputFailed, error});
    }
    return finishLook(run, verdict);
}
