// vorla-mpc write: one unit's job (jobs/unitjob.h) with a record file
// or, with a record store, from its pool. This file builds the request from
// the options, words the question and prints the result; the job decides.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "outputfile.h"
#include "recordinput.h"
#include "recordstore.h"
#include "run.h"
#include "storeaccess.h"
#include "unitjob.h"

using namespace Cli;
using namespace Production;

namespace
{

// Words the confirmation from the job's plan: product, SHA-256, device family with its article,
// and the address. A second sentence names what the write replaces when the plan holds anything
// there.
QString writeQuestion(const Options &o, const UnitPlan &plan)
{
    QString text = QStringLiteral("Write the %1 record (SHA-256 %2) into %3 device at %4:%5?")
                       .arg(plan.record.product, plan.record.sha256,
                            familyWithArticle(plan.deviceIsXg), o.address)
                       .arg(o.port);
    if (!plan.replaces.isEmpty())
        text += QStringLiteral("\nIt replaces %1 that the device holds.").arg(plan.replaces);
    return text;
}

// Copies the job's result into the run's fields, then finishes. The record fields are set only
// when a record was chosen, with a non-empty SHA-256, and an empty family shows as "unknown".
int finishWrite(Run &run, const UnitJobResult &j)
{
    const Options &o = run.o;
    if (!j.record.sha256.isEmpty()) {
        run.set("sha256", j.record.sha256);
        run.set("product", j.record.product);
        run.set("kind", j.record.family.isEmpty() ? QStringLiteral("unknown") : j.record.family);
    }
    // record_state appears only when a store is in use, and is null when the job left it empty.
    if (!storeUrlFor(o).isEmpty())
        run.set("record_state", j.recordState.isEmpty() ? QJsonValue() : QJsonValue(j.recordState));
    run.set("device", deviceJson(j.deviceKnown, j.deviceIsXg));
    run.set("eeprom", stateJson(j.stateKnown, j.needsInit));
    // A dry run writes nothing, so "initialized" reports whether it would have been: the EEPROM
    // needed it or --init asked for it.
    run.set("initialized",
            j.end == UnitEnd::DryRun ? j.needsInit || o.init : j.operation.initialized);
    run.set("skipped", j.skipped);
    run.set("verified", j.operation.verified);
    run.set("bytes_written", j.operation.bytesWritten);
    run.set("transactions", j.transactions);
    run.set("write_enable_left_on", j.operation.writeEnableLeftOn);
    run.before = j.operation.eepromBefore;
    run.after = j.operation.eepromAfter;
    return run.finish(j.end, j.error);
}

} // namespace

int runWrite(Run &run)
{
    // Without an argument, the RecordInput is empty and no record file goes to the job.
    Device d(run.o);
    return writeRecord(run,
                       run.o.args.isEmpty() ? RecordInput() : loadRecordInput(run.o.args.at(0)),
                       d.client, d.link.target(), d.op);
}

int writeRecord(Run &run, const RecordInput &input, QVoAmo &client, const Target &target,
                TerminalOperator &op, const ReservedClaims &reserved, WorkerStore *session)
{
    const Options &o = run.o;
    // A named record file is put on the run first, so an unusable file ends with FileError before
    // any store is opened or the run is started.
    if (!input.file.path.isEmpty()) {
        run.takeRecord(input);
        if (!input.usable())
            return run.finish(ExitFile, input.error, Outcome::FileError);
    }
    const QString url = storeUrlFor(o);
    // --backup was checked with every other output file before dispatch.
    RecordStore ownStore;
    RecordStore *store = nullptr;
    if (!url.isEmpty()) {
        run.set("store", shownStoreUrl(url));
        run.set("record_state", QJsonValue());
        QString error;
        // A session supplies its store. Otherwise it is opened into ownStore, which lives until
        // this function returns.
        store = session ? session->get(&error)
                        : (openStore(ownStore, url, &error) ? &ownStore : nullptr);
        if (!store)
            return run.finish(ExitFile, error, Outcome::FileError);
    }
    // Started only once the record file and the store have both succeeded.
    run.start();

    UnitRequest request;
    request.unit = o.unit;
    request.unitIsSerial = !o.unit.isEmpty();
    request.stay = o.stay;
    if (input.file.loaded) {
        // Exactly MpcRecordSize bytes of the loaded record go to the job.
        request.record = QByteArray(input.file.record.bytes(), DeviceMap::MpcRecordSize);
        request.recordName = input.file.path;
    }
    request.product = o.product;
    request.reserved = reserved;
    request.init = o.init;
    request.verify = !o.noVerify;
    request.replace = o.replace;
    request.force = o.force;
    // Already installed units are skipped unless --force asks to write them anyway.
    request.skipInstalled = !o.force;
    request.dryRun = o.dryRun;
    request.skipDone = o.skipDone;
    request.replyWaitMs = o.timeoutMs;
    request.stoppedBy = stopSignalName;
    // The job calls this with its plan, and the question it sets replaces the operation's own text
    // in confirm.
    request.planned = [&o, &op](const UnitPlan &plan) { op.setQuestion(writeQuestion(o, plan)); };
    // A dry run clears the backup path, so no backup file is made.
    const QString backup = o.dryRun ? QString() : o.backup;
    // Runs with the EEPROM contents before writing. When a backup path is set and saving fails,
    // FileError is returned; with no path it is Done.
    request.beforeWriting = [backup](const QByteArray &eeprom, QString *why) {
        if (!backup.isEmpty() && !Production::saveNewFile(backup, eeprom, why))
            return Outcome::FileError;
        return Outcome::Done;
    };

    const UnitJobResult j = runUnitJob(client, target, op, store, request);
    // Closes the progress line before finishWrite's result is printed.
    op.endProgress();
    return finishWrite(run, j);
}
