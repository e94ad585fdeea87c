#ifndef EEPROMJOB_H
#define EEPROMJOB_H

#include "readeeprom.h"
#include "unitend.h"

#include <QString>

#include <functional>

class DeviceLink;
class RecordStore;

// What the jobs that write a unit's whole EEPROM range (clear, restore)
// share: how they are asked and how they end. The front end owns the link
// (its client, operator and progress) and the store; the job decides and
// records everything else, as a unit job does.
namespace Production
{

struct EepromJobRequest {
    QString unit;            // the unit's name for the store's events; empty: none
    bool verify = true;      // read the range back afterwards
    bool force = false;      // restore: the store's and the family's objections overridden
    bool ownFixture = false; // the station that holds the address and port runs this job
    bool readFirst = false;  // clear: read the range first even without a store (a backup)
    int replyWaitMs = 5000;
    // Names what stopped the job (a signal), for its error; asked at the end.
    std::function<QString()> stoppedBy;
    // clear: called with the 128 bytes read before anything is written (a
    // backup); an error ends the job there, nothing written.
    std::function<QString(const QByteArray &eeprom)> beforeWriting;
    // restore: called once the device's family is known, before the question.
    std::function<void(bool deviceIsXg)> planned;
};

struct EepromJobResult {
    UnitEnd end = UnitEnd::NotRun;
    QString error; // empty when the unit passes
    int exitCode() const { return unitEndExitCode(end); }
    QString word() const { return unitEndWord(end); }

    bool deviceKnown = false;
    bool deviceIsXg = false;
    EepromReading before;      // read before the write, where it was
    bool operated = false;     // the operation ran (its result below)
    OperationResult operation; // finished: verified where asked, write enable state known
    QString recordSha256;      // the store's record the job bound or noted; empty: none
    QString recordState;       // its state afterwards
};

// Empty when the job may go on; else the end of a fixture that a station
// holds (nothing was sent).
QString fixtureHolderProblem(const DeviceLink &link, bool ownFixture, RecordStore *store);

// "interrupted", or "interrupted by" what the request names.
QString stopText(const EepromJobRequest &request);

// Takes an operation's result: its read-back where asked, the link's last
// word on it (write enable), and the end it gives.
void judgeOperation(DeviceLink &link, OperationResult r, const EepromJobRequest &request,
                    EepromJobResult *res);
// Where the store could not hear of it (storeError not empty), the job ends
// NotRecorded, saying what the device got.
void notRecordedIf(const QString &storeError, EepromJobResult *res);

} // namespace Production

#endif // EEPROMJOB_H
