#ifndef STATIONBENCH_H
#define STATIONBENCH_H

// Times the production station's unit cycle against a simulator on
// 127.0.0.1 that plays units arriving and leaving, next to the same device
// transactions and removal poll without the station. Prints its own table.
void benchStation(int runs);

#endif // STATIONBENCH_H
