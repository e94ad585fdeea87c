#ifndef CLIBENCH_H
#define CLIBENCH_H

// Times vorla-mpc as whole processes against simulators on 127.0.0.1: one
// write, a batch over 64 devices, and the same batch with 8 silent devices.
// Prints its own table; returns false when vorla-mpc is not built.
bool benchCommandLine(int runs);

#endif // CLIBENCH_H
