#ifndef COMMANDS_H
#define COMMANDS_H

class Run;
struct Options;

// One function per command, each in the file of its name.
int runCheck(Run &run);
int runWrite(Run &run);
int runClear(Run &run);
int runRead(Run &run);
int runRestore(Run &run);
int runBatch(const Options &o);
int runStation(const Options &o);

#endif // COMMANDS_H
