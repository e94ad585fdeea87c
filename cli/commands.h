#ifndef COMMANDS_H
#define COMMANDS_H

class DeviceLink;
class Run;
class TerminalOperator;
struct Options;
struct RecordInput;

// One function per command, each in the file of its name.
int runCheck(Run &run);
int runWrite(Run &run);
int runClear(Run &run);
int runRead(Run &run);
int runRestore(Run &run);
int runBatch(const Options &o);
int runStation(const Options &o);
int runPool(const Options &o);

// What write does once the record is loaded, through link and its operator:
// a batch row runs it with a collecting Run.
int writeRecord(Run &run, const RecordInput &input, DeviceLink &link, TerminalOperator &op);

#endif // COMMANDS_H
