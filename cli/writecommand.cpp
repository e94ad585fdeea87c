// vorla-mpc write: installs one record, after reading what the device holds,
// and reads it back. With a record store, the store decides whether the
// record may go into this unit (or hands out the next one) and records how
// it went. A batch row is the same write.

#include "clitext.h"
#include "commands.h"
#include "device.h"
#include "devicemap.h"
#include "identify.h"
#include "outputfile.h"
#include "poolwrite.h"
#include "readeeprom.h"
#include "recordinput.h"
#include "recordstore.h"
#include "run.h"
#include "storeaccess.h"
#include "writempc.h"
#include "writexg.h"

using namespace Cli;

namespace
{

QString writeQuestion(const Options &o, const QString &product, const QString &sha256,
                      bool recordIsXg)
{
    return QStringLiteral("Write the %1 record (SHA-256 %2) into %3 device at %4:%5?")
        .arg(product, sha256, familyWithArticle(recordIsXg), o.address)
        .arg(o.port);
}

// The record a device holds at its family's places, when it is a valid one.
struct HeldRecord {
    QByteArray bytes;
    QString product;
    bool valid = false;
    QString description() const
    {
        return QStringLiteral("the %1 record (SHA-256 %2)").arg(product, sha256Hex(bytes));
    }
};

HeldRecord heldRecord(bool deviceIsXg, const QByteArray &eeprom)
{
    HeldRecord held;
    held.bytes = installedRecord(deviceIsXg, eeprom);
    int kind = InterfaceUnknown;
    held.product = recordProduct(held.bytes, &kind);
    held.valid = kind != InterfaceUnknown;
    return held;
}

// Called once the device's 128 bytes are read, before anything is written:
// another valid record is not overwritten without --replace, and the backup
// is on disk first.
std::function<Outcome(const QByteArray &, QString *)>
checkBeforeWriting(const Options &o, const QByteArray &record, bool recordIsXg,
                   TerminalOperator &op, const QString &question)
{
    return [&o, record, recordIsXg, &op, question](const QByteArray &eeprom, QString *error) {
        const HeldRecord held = heldRecord(recordIsXg, eeprom);
        if (held.valid && held.bytes != record) {
            if (!o.replace) {
                *error = QStringLiteral("the device holds another record, %1; --replace writes "
                                        "over it")
                             .arg(held.description());
                return Outcome::Mismatch;
            }
            op.setQuestion(
                question +
                QStringLiteral("\nIt replaces %1 that the device holds.").arg(held.description()));
        }
        if (!o.backup.isEmpty() && !o.dryRun && !saveNewFile(o.backup, eeprom, error))
            return Outcome::FileError;
        return Outcome::Done;
    };
}

// The result of a write; storeProblem: the store could not take the
// result, which makes the command fail while saying what the device got.
int finishWrite(Run &run, const OperationResult &r, DeviceLink &link, const TerminalOperator &op,
                const QString &storeProblem = QString())
{
    run.takeOperation(r, link);
    run.set("device", deviceJson(r.deviceReached, r.deviceIsXg));
    run.set("eeprom", stateJson(r.stateKnown, r.needsInit));
    Verdict v = verdictFor(r, link, run.o.timeoutMs);
    if (!r.extensionChunksFailed.isEmpty() && v.exitCode == ExitRefused)
        v.error += QStringLiteral("; write again with --init");
    if (run.o.dryRun && r.outcome == Outcome::Cancelled && v.exitCode == ExitAnsweredNo &&
        op.reachedConfirmation()) {
        // Everything up to the confirmation went well; nothing was written.
        run.resultWord = QStringLiteral("dry-run");
        run.set("initialized", r.needsInit || run.o.init);
        return run.finish(ExitDone);
    }
    if (!storeProblem.isEmpty())
        return run.finish(
            ExitFile,
            QStringLiteral("the store could not record the result (%1); the "
                           "record stays claimed; on the device: %2")
                .arg(storeProblem, v.error.isEmpty() ? outcomeName(r.outcome) : v.error),
            Outcome::FileError);
    return run.finish(v.exitCode, v.error, r.outcome);
}

int writeWithoutStore(Run &run, const RecordFile &file, const QString &product,
                      const QString &sha256, int kind, DeviceLink &link, TerminalOperator &op)
{
    const Options &o = run.o;
    const QByteArray record(file.record.bytes(), DeviceMap::MpcRecordSize);
    const bool recordIsXg = kind == InterfaceXg;
    const QString question = writeQuestion(o, product, sha256, recordIsXg);
    op.setQuestion(question);

    WriteOptions options;
    options.forceInit = o.init;
    options.readBefore = true;
    options.skipInstalled = !o.force;
    options.verify = !o.noVerify;
    options.recheckFamily = true;
    options.extensionMustCopy = true;
    options.afterReading = checkBeforeWriting(o, record, recordIsXg, op, question);
    XgWorkingState xg;
    const OperationResult r = writeMpc(link, file, xg, options);
    op.endProgress();
    return finishWrite(run, r, link, op);
}

// What the store needs to hear about this unit besides the outcome.
EventDetails unitDetails(const Options &o)
{
    EventDetails details;
    details.unit = o.unit;
    details.address = o.address;
    details.port = o.port;
    return details;
}

int storeFailure(Run &run, const QString &error, Outcome outcome = Outcome::FileError)
{
    return run.finish(ExitFile, error, outcome);
}

// A dry run with a store claims nothing: it tells which record a write would
// take (or refuses as a write would), then goes up to the confirmation.
int dryRunWithStore(Run &run, RecordStore &store, const RecordInput &input, bool deviceIsXg,
                    DeviceLink &link, TerminalOperator &op, const QString &replaces)
{
    const Options &o = run.o;
    if (!input.file.path.isEmpty()) {
        const RecordLookup known = store.findRecord(input.sha256);
        if (!known.ok())
            return storeFailure(run, known.error);
        if (known.found && known.record.state != RecordState::Available && !o.force) {
            run.set("record_state", recordStateName(known.record.state));
            return storeFailure(run, QStringLiteral("the store shows this record %1; a record "
                                                    "goes into one unit only")
                                         .arg(recordStateName(known.record.state)));
        }
        run.set("record_state",
                known.found ? recordStateName(known.record.state) : QStringLiteral("new"));
        return writeWithoutStore(run, input.file, input.product, input.sha256, input.kind, link,
                                 op);
    }
    const QString family = deviceIsXg ? QStringLiteral("xg") : QStringLiteral("gigabit");
    const RecordLookup next = store.nextAvailable(family, o.product);
    if (!next.ok())
        return storeFailure(run, next.error);
    if (!next.found)
        return storeFailure(run, QStringLiteral("no record left of %1 in the store")
                                     .arg(o.product.isEmpty() ? family : o.product));
    run.set("sha256", next.record.sha256);
    run.set("product", next.record.product);
    run.set("kind", next.record.family);
    run.set("record_state", recordStateName(next.record.state));
    Q_UNUSED(replaces)
    return writeWithoutStore(
        run,
        RecordFile::fromBytes(next.record.bytes, QStringLiteral("store:") + next.record.sha256),
        next.record.product, next.record.sha256, deviceIsXg ? InterfaceXg : InterfaceGigabit, link,
        op);
}

int writeWithStore(Run &run, const RecordInput &input, DeviceLink &link, TerminalOperator &op)
{
    const Options &o = run.o;
    const bool fromPool = input.file.path.isEmpty();
    const QString url = storeUrlFor(o);
    run.set("store", shownStoreUrl(url));
    run.set("record_state", QJsonValue());
    RecordStore store;
    QString error;
    if (!openStore(store, url, &error))
        return storeFailure(run, error);
    run.start();

    // What the unit holds decides before anything is claimed: a record the
    // store knows there is "already installed", another one is not replaced.
    const EepromReading reading = readEeprom(link);
    if (link.interrupted())
        return run.finish(ExitInterrupted);
    if (!reading.reached || reading.eeprom.size() != DeviceMap::EepromSize)
        return run.finish(ExitUnreachable, QStringLiteral("no reply after %1 ms").arg(o.timeoutMs),
                          Outcome::Unreachable);
    run.set("device", deviceJson(true, reading.deviceIsXg));
    run.set("eeprom", stateJson(reading.stateKnown, reading.needsInit));
    run.before = reading.eeprom;
    const HeldRecord held = heldRecord(reading.deviceIsXg, reading.eeprom);
    const QByteArray record =
        fromPool ? QByteArray() : QByteArray(input.file.record.bytes(), DeviceMap::MpcRecordSize);

    if (held.valid && (fromPool || held.bytes == record) && !o.init &&
        recordInstalled(reading.deviceIsXg, reading.eeprom, held.bytes)) {
        const RecordLookup known = store.findRecordBytes(held.bytes);
        if (!known.ok())
            return storeFailure(run, known.error);
        const RecordState state = known.found ? known.record.state : RecordState::Available;
        if (known.found && (state == RecordState::Installed || state == RecordState::Uncertain)) {
            if (state == RecordState::Uncertain) {
                const StoreResult marked = store.markInstalled(known.record.sha256, unitDetails(o));
                if (!marked.ok())
                    return storeFailure(run, marked.error);
            }
            run.set("sha256", known.record.sha256);
            run.set("product", known.record.product);
            run.set("kind", known.record.family);
            run.set("skipped", true);
            run.set("record_state", recordStateName(RecordState::Installed));
            run.set("transactions", link.transactions());
            return run.finish(ExitDone);
        }
    }
    QString replaces;
    if (held.valid && (fromPool || held.bytes != record)) {
        if (!o.replace)
            return run.finish(ExitMismatch,
                              QStringLiteral("the device holds another record, %1; --replace "
                                             "writes over it")
                                  .arg(held.description()),
                              Outcome::Mismatch);
        replaces =
            QStringLiteral("\nIt replaces %1 that the device holds.").arg(held.description());
    }

    if (o.dryRun)
        return dryRunWithStore(run, store, input, reading.deviceIsXg, link, op, replaces);

    Production::PoolWriteRequest request;
    request.unit = o.unit;
    request.init = o.init;
    request.replyWaitMs = o.timeoutMs;
    if (fromPool) {
        request.family = reading.deviceIsXg ? QStringLiteral("xg") : QStringLiteral("gigabit");
        request.product = o.product;
    } else {
        const RecordLookup known = store.findRecord(input.sha256);
        if (!known.ok())
            return storeFailure(run, known.error);
        if (known.found && known.record.state != RecordState::Available && !o.force) {
            run.set("record_state", recordStateName(known.record.state));
            return storeFailure(
                run, QStringLiteral("the store shows this record %1%2; a record goes into one "
                                    "unit only (--force writes it anyway)")
                         .arg(recordStateName(known.record.state),
                              known.record.unit.isEmpty()
                                  ? QString()
                                  : QStringLiteral(" for unit %1").arg(known.record.unit)));
        }
        const ClaimResult claim =
            store.claimRecord(record, input.file.path, unitDetails(o), o.force);
        if (!claim.ok())
            return storeFailure(run, claim.error);
        request.claimId = claim.claimId;
        request.record = record;
    }
    request.afterReading = [&o](const QByteArray &eeprom, QString *why) {
        if (!o.backup.isEmpty() && !saveNewFile(o.backup, eeprom, why))
            return Outcome::FileError;
        return Outcome::Done;
    };
    op.setQuestion(
        (fromPool ? QStringLiteral("Write the next %1 record of the store into the "
                                   "device at %2:%3?")
                        .arg(o.product.isEmpty() ? request.family : o.product, o.address)
                        .arg(o.port)
                  : writeQuestion(o, input.product, input.sha256, input.kind == InterfaceXg)) +
        replaces);

    const Production::PoolWriteResult r = Production::writeFromPool(store, link, request);
    op.endProgress();
    if (r.claimed) {
        run.set("sha256", r.record.sha256);
        run.set("product", r.record.product);
        run.set("kind", r.record.family);
    }
    if (!r.recordState.isEmpty())
        run.set("record_state", r.recordState);
    if (!r.claimed) {
        run.set("transactions", link.transactions());
        return storeFailure(
            run, r.store.failure == StoreFailure::NoneLeft
                     ? QStringLiteral("no record left of %1 in the store")
                           .arg(request.product.isEmpty() ? request.family : request.product)
                     : r.store.error);
    }
    return finishWrite(run, r.operation, link, op, r.recorded ? QString() : r.store.error);
}

} // namespace

int runWrite(Run &run)
{
    Device d(run.o);
    return writeRecord(run,
                       run.o.args.isEmpty() ? RecordInput() : loadRecordInput(run.o.args.at(0)),
                       d.link, d.op);
}

int writeRecord(Run &run, const RecordInput &input, DeviceLink &link, TerminalOperator &op)
{
    const Options &o = run.o;
    if (!input.file.path.isEmpty()) {
        run.takeRecord(input);
        if (!input.usable())
            return run.finish(ExitFile, input.error, Outcome::FileError);
    }
    if (!o.backup.isEmpty()) {
        const QString problem = outputPathProblem(o.backup, {input.file.path, o.journal});
        if (!problem.isEmpty())
            return run.finish(ExitFile, problem, Outcome::FileError);
    }
    if (!storeUrlFor(o).isEmpty())
        return writeWithStore(run, input, link, op);
    run.start();
    return writeWithoutStore(run, input.file, input.product, input.sha256, input.kind, link, op);
}
