// vorla-mpc write: installs one record, after reading what the device holds,
// and reads it back. A batch row is the same write.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "outputfile.h"
#include "readeeprom.h"
#include "recordinput.h"
#include "run.h"
#include "writempc.h"
#include "writexg.h"

using namespace Cli;

int runWrite(Run &run)
{
    Device d(run.o);
    return writeRecord(run, loadRecordInput(run.o.args.at(0)), d.link, d.op);
}

int writeRecord(Run &run, const RecordInput &input, DeviceLink &link, TerminalOperator &op)
{
    const Options &o = run.o;
    run.takeRecord(input);
    if (!input.usable())
        return run.finish(ExitFile, input.error, Outcome::FileError);
    if (!o.backup.isEmpty()) {
        const QString problem = outputPathProblem(o.backup, {input.file.path, o.journal});
        if (!problem.isEmpty())
            return run.finish(ExitFile, problem, Outcome::FileError);
    }
    if (!o.force && run.journal.isOpen() &&
        journalShowsWritten(run.journal.readAll(), input.sha256))
        return run.finish(ExitFile,
                          QStringLiteral("the journal shows this record as written before "
                                         "(--force writes it again)"),
                          Outcome::FileError);
    run.start();

    const QByteArray record(input.file.record.bytes(), DeviceMap::MpcRecordSize);
    const bool recordIsXg = input.kind == InterfaceXg;
    const QString question =
        QStringLiteral("Write the %1 record (SHA-256 %2) into %3 device at "
                       "%4:%5?")
            .arg(input.product, input.sha256, familyWithArticle(recordIsXg), o.address)
            .arg(o.port);
    op.setQuestion(question);

    WriteOptions options;
    options.forceInit = o.init;
    options.readBefore = true;
    options.skipInstalled = !o.force;
    options.verify = !o.noVerify;
    options.recheckFamily = true;
    options.extensionMustCopy = true;
    // Called once the device's 128 bytes are read, before anything is written.
    options.afterReading = [&](const QByteArray &eeprom, QString *error) {
        const QByteArray held = installedRecord(recordIsXg, eeprom);
        int heldKind = InterfaceUnknown;
        const QString heldProduct = recordProduct(held, &heldKind);
        if (heldKind != InterfaceUnknown && held != record) {
            const QString holds =
                QStringLiteral("the %1 record (SHA-256 %2)").arg(heldProduct, sha256Hex(held));
            if (!o.replace) {
                *error = QStringLiteral("the device holds another record, %1; --replace writes "
                                        "over it")
                             .arg(holds);
                return Outcome::Mismatch;
            }
            op.setQuestion(question +
                           QStringLiteral("\nIt replaces %1 that the device holds.").arg(holds));
        }
        if (!o.backup.isEmpty() && !saveNewFile(o.backup, eeprom, error))
            return Outcome::FileError;
        return Outcome::Done;
    };

    XgWorkingState xg;
    const OperationResult r = writeMpc(link, input.file, xg, options);
    op.endProgress();
    run.takeOperation(r, link);
    run.set("device", deviceJson(r.deviceReached, r.deviceIsXg));
    run.set("eeprom", stateJson(r.stateKnown, r.needsInit));
    Verdict v = verdictFor(r, link, o.timeoutMs);
    if (!r.extensionChunksFailed.isEmpty() && v.exitCode == ExitRefused)
        v.error += QStringLiteral("; write again with --init");
    return run.finish(v.exitCode, v.error, r.outcome);
}
