#ifndef TRAFFIC_H
#define TRAFFIC_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class KamoSimulator;

// What the window sent to the simulator, as one line a request, so that a
// test compares whole sequences with expected lines built by rd() and wr();
// and the bytes that expected images are built from.

// One request as "R ffffff08 4" or "W fffffc00 24 <data hex>", from its
// bytes; anything that is no well-formed read or write is "malformed <hex>".
QString describeRequest(const QByteArray &request);

// Every request the simulator has logged, described as above.
QStringList trafficOf(const KamoSimulator &sim);

// The number of write requests the simulator has logged (0 before a
// confirmation is answered).
int writeCount(const KamoSimulator &sim);

// The expected line for a read of n bytes, and for a write of data.
QString rd(quint32 address, int n);
QString wr(quint32 address, const QByteArray &data);

// The write enable switched on and off, and the Check stage that starts a
// Write: the type tag read and the EEPROM state read.
QString enableOn();
QString enableOff();
QStringList checkStage();

// The number of EEPROM writes (0xFFFFFC00 to 0xFFFFFC7F) the simulator has
// logged, not counting the write enable switch.
int eepromWriteCount(const KamoSimulator &sim);

// The 22 record bytes at the family's places of 128 EEPROM bytes, read
// with literal offsets (not the production code's).
QByteArray recordAtPlaces(const QByteArray &eeprom, bool xg);

// Logs each violation the simulator recorded (an EEPROM write while write
// enable was off, a RAM write) and tells whether there was none.
bool noViolations(const KamoSimulator &sim);

// The "write ..." lines of the client's debug log, one per EEPROM write it made.
QStringList clientWriteLines(const QStringList &debugLog);

// count bytes first, first + step, ... (wrapping at 256), as the simulator's
// memory and expected images are laid out.
QByteArray countingBytes(int first, int count, int step = 1);

// The 40 built-in settings bytes for a blank 100/1000M EEPROM whose RAM
// cannot be read, copied from the device documentation (not from the product).
QByteArray gigabitDefaultSettings();

#endif // TRAFFIC_H
