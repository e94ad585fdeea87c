#ifndef BATCHBENCH_H
#define BATCHBENCH_H

#include <QString>

class PgServer;

// Batches of 64 and 1,000 simulated units with an SQLite store, a
// PostgreSQL store and no store, each figure per unit beside its target.
void benchBatchStores(PgServer &server, const QString &folder, int runs64, int runs1000);

#endif // BATCHBENCH_H
