#ifndef COMMANDS_H
#define COMMANDS_H

#include "unitjob.h"
#include "workerstore.h"

class QVoAmo;
class Run;
struct Target;
class TerminalOperator;
struct Options;
struct RecordInput;
class RecordStore;

// One function per command, each in the file of its name.
int runCheck(Run &run);
int runWrite(Run &run);
int runClear(Run &run);
int runRead(Run &run);
int runRestore(Run &run);
int runBatch(const Options &o);
int runStation(const Options &o);
int runPool(const Options &o);
int runScan(const Options &o);
// pool events, in its own file: the store's events as a stream.
int poolEvents(const Options &o, RecordStore &store);
int poolVerify(const Options &o, RecordStore &store, const QString &url);

// What write does once the record is loaded, on client and through its
// operator: a batch row runs it with a collecting Run, the batch's reserved
// records and its worker's store session (opened by the row otherwise).
int writeRecord(Run &run, const RecordInput &input, QVoAmo &client, const Target &target,
                TerminalOperator &op,
                const Production::ReservedClaims &reserved = Production::ReservedClaims(),
                Production::WorkerStore *session = nullptr);

#endif // COMMANDS_H
