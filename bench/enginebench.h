#ifndef ENGINEBENCH_H
#define ENGINEBENCH_H

// Times the in-process device job engine against simulators on 127.0.0.1:
// 64 verified Writes with 8 jobs, the same with 8 silent devices, and the
// peak memory of 100 against 1,000 jobs (each in a child process of its own).
// Prints its own table.
void benchEngine(int runs);

// The child's side of the memory rows: vorla-bench --engine-memory JOBS PORTS
// runs JOBS Writes over the simulators at the comma-separated PORTS and
// prints its peak resident size in KiB. Returns the exit code.
int engineMemoryChild(int argc, char *argv[]);

#endif // ENGINEBENCH_H
