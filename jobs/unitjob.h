#ifndef UNITJOB_H
#define UNITJOB_H

#include "recordstore.h"
#include "results.h"
#include "target.h"
#include "unitend.h"

#include <QByteArray>
#include <QString>

#include <functional>

class DeviceLink;
class Operator;
class QVoAmo;

// One unit from its first read to its result: identify, read, decide (write,
// skip as already installed, recover the unit's own claim, refuse), claim,
// write, verify, finish the claim and record the event. `vorla-mpc write`
// (with a file or from the pool, with or without a store), every batch row
// and the station run this one job; they build the request, run it and show
// the result, and decide nothing of their own.
namespace Production
{

// How a finished operation ends a unit's job, and in which plain words
// (replyWaitMs names the wait of a lost reply; stoppedBy what stopped it).
struct UnitVerdict {
    UnitEnd end = UnitEnd::Internal;
    QString error; // empty when the unit passes
};
// Why a device is not reachable: nothing listens at its port (the system
// said so at once), or no reply came within the wait.
QString silenceText(bool portUnreachable, int replyWaitMs);
// What a check or a read found; neither writes anything.
struct LookFacts {
    bool interrupted = false;
    bool recordUsable = true; // a check's record file can be used
    QString recordProblem;    // why not
    bool reached = false;     // the device answered its type tag
    bool portUnreachable = false;
    bool eepromRead = true;    // a read got the 128 EEPROM bytes
    bool familyMatches = true; // a check's record is of the device's family
    bool recordIsXg = false;
    bool deviceIsXg = false;
};
// How a check or a read ends: a stop first, then the record, the device's
// silence, a family mismatch; else Checked. An interrupted end has no text
// of its own (the front end names the signal).
UnitVerdict lookVerdict(const LookFacts &facts, int replyWaitMs);
UnitVerdict operationVerdict(const OperationResult &r, int replyWaitMs,
                             const QString &stoppedBy = QString());

// How a claimed write ends in the store: Installed only when written (or
// found installed) and verified with write enable off; Failed when no EEPROM
// write request went out, so nothing can have been stored; Uncertain
// otherwise.
ClaimEnd claimEndFor(const OperationResult &r);

// "xg" or "gigabit".
QString familyOf(bool isXg);
// "an XG" or "a 100/1000M", before "device".
QString familyWithArticle(bool isXg);
// "the record is for an XG device, the device is a 100/1000M device".
QString mismatchText(bool recordIsXg, bool deviceIsXg);
// "record VX10XG 0123456789ab": a record as the texts name it (its product
// and the first 12 digits of its SHA-256).
QString recordLabel(const QString &product, const QString &sha256);

// What the job will write, for the front end's question before the write.
struct UnitPlan {
    StoredRecord record;
    bool deviceIsXg = false;
    QString replaces; // the valid record the unit holds that the write replaces; empty: none
};

// Records reserved for a batch before anything was sent; a job takes one of
// its unit's family instead of claiming one. Returns 0 when none is left.
using ReservedClaims = std::function<qint64(const QString &family, StoredRecord *record)>;

struct UnitRequest {
    QString unit;              // the unit's serial, or a name unique to the run; empty: none
    bool unitIsSerial = false; // a serial names one unit for good (checked against the store)
    // The unit's stay in its fixture, unique in the store, for the attempt
    // event (see AttemptEvent); empty: none known.
    QString stay;
    QByteArray record;       // the record to write; empty: the next of the pool
    QString recordName;      // its file, for the store and messages
    QString product;         // from the pool: only records of this product
    ReservedClaims reserved; // from the pool: take a reserved claim first
    bool init = false;       // initialize the EEPROM's settings
    bool verify = true;
    bool replace = false;      // write over another valid record the unit holds
    bool force = false;        // claim a record the store shows in use; write even when installed
    bool dryRun = false;       // up to the confirmation; the operator's answer is taken as no
    bool skipDone = false;     // a unit the store shows installed (by serial) is left untouched
    bool skipInstalled = true; // without a store: false writes an installed record again
    bool ownFixture = false;   // the station that holds the address and port runs this job
    int replyWaitMs = 5000;
    // Names what stopped the job (a signal), for its error; asked at the end.
    std::function<QString()> stoppedBy;
    // Called with the EEPROM's 128 bytes once read, before anything is
    // written (a backup); any outcome but Done ends the job there.
    std::function<Outcome(const QByteArray &eeprom, QString *error)> beforeWriting;
    // Called once the record is chosen, before the confirmation.
    std::function<void(const UnitPlan &plan)> planned;
};

struct UnitJobResult {
    UnitEnd end = UnitEnd::NotRun;
    QString error; // empty when the unit passes
    int exitCode() const { return unitEndExitCode(end); }
    QString word() const { return unitEndWord(end); }
    bool passes() const { return unitEndPasses(end); }

    // The unit as read.
    bool deviceKnown = false;
    bool deviceIsXg = false;
    bool stateKnown = false;
    bool needsInit = false;
    QByteArray ramSettings;

    // The record written, found or chosen; empty sha256 when none.
    StoredRecord record;
    // Its state in the store afterwards; empty without a store or record.
    QString recordState;
    bool claimed = false; // this job claimed it (or took a reserved claim)

    OperationResult operation; // what the write did (bytes, verified, EEPROM before and after)
    bool skipped = false;      // nothing written: the unit held the record
    int transactions = 0;
};

// Reads the unit's 80 bytes of RAM settings; empty when the read fails.
QByteArray readRamSettings(DeviceLink &link);

// Runs one unit's job on client, aimed at target. Without a store the
// record must be given. The operator confirms (unless dryRun) and may stop
// the job between transactions.
UnitJobResult runUnitJob(QVoAmo &client, const Target &target, Operator &op, RecordStore *store,
                         const UnitRequest &request);

} // namespace Production

#endif // UNITJOB_H
