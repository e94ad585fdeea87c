#ifndef SCANBENCH_H
#define SCANBENCH_H

// Times a rack audit (Production::scanAddresses, as vorla-mpc scan runs it):
// 256 loopback addresses of which 16 answer (simulators on 127.0.1.x of one
// port), a 200 ms reply wait. Prints its own table.
void benchScan(int runs);

#endif // SCANBENCH_H
