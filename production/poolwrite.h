#ifndef POOLWRITE_H
#define POOLWRITE_H

#include "exitcode.h"
#include "recordstore.h"
#include "results.h"

#include <QByteArray>
#include <QString>

#include <functional>

class DeviceLink;

// Writing one record of the store into one unit and recording how it ended:
// the part that the station and a write from the pool share.
namespace Production
{

// The exit code of an operation's outcome.
int unitExitCodeFor(Outcome outcome);

// How a claimed write ends in the store: Installed only when written (or
// found installed) and verified with write enable off; Failed when no EEPROM
// write request went out, so nothing can have been stored; Uncertain
// otherwise.
ClaimEnd claimEndFor(const OperationResult &r);

// The exit code and the plain-words reason of an operation's result, as the
// command line's write gives them (this is the one place they are decided);
// write enable left on makes any result a device refusal.
struct UnitVerdict {
    int exitCode = ExitDone;
    QString error; // empty when done
};
// stoppedBy names what interrupted it ("SIGINT"), where known.
UnitVerdict unitVerdictFor(const OperationResult &r, int replyWaitMs,
                           const QString &stoppedBy = QString());

struct PoolWriteRequest {
    QString unit; // the unit's serial or name, stored with every event
    bool init = false;
    bool verify = true;
    // A claim made before (claimRecord): its id and the claimed 22 bytes.
    // Without one (0), the next available record of family is claimed,
    // narrowed to product when that is not empty.
    qint64 claimId = 0;
    QByteArray record;
    QString family;
    QString product;
    // The unit's 80 bytes of RAM settings where the caller read them already;
    // empty: read here, before the claim.
    QByteArray ramSettings;
    // Called with the EEPROM's 128 bytes before anything is written, as
    // WriteOptions::afterReading (e.g. a record held that must not be
    // replaced).
    std::function<Outcome(const QByteArray &eeprom, QString *error)> afterReading;
    int replyWaitMs = 5000; // for the reason of a lost reply
};

struct PoolWriteResult {
    // The store's failure: the claim was refused, none was left, or the
    // result could not be recorded (then the record stays claimed).
    StoreResult store;
    bool claimed = false; // a claim was made or given
    qint64 claimId = 0;
    StoredRecord record;       // the claimed record (bytes, product, sha256)
    bool ran = false;          // writeMpc ran
    OperationResult operation; // what it returned
    UnitVerdict verdict;       // of the operation, or of the store's failure
    ClaimEnd end = ClaimEnd::Failed;
    bool recorded = false;  // the claim was finished in the store
    QString recordState;    // the record's state afterwards; empty: no claim
    QByteArray ramSettings; // as read (or given)
};

// Claims (unless the request holds a claim), writes with every check of the
// command line's write (read before, skip what is installed, verify, the
// family read again before the enable, the extension area copied whole),
// and finishes the claim with the unit, the target, the exit code, the
// error, the EEPROM before and after, and the RAM settings. Nothing is
// written when the RAM settings cannot be read or no claim is made.
PoolWriteResult writeFromPool(RecordStore &store, DeviceLink &link,
                              const PoolWriteRequest &request);

// Reads the unit's 80 bytes of RAM settings; empty when the read fails.
QByteArray readRamSettings(DeviceLink &link);

} // namespace Production

#endif // POOLWRITE_H
