#ifndef WRITEGIGABIT_H
#define WRITEGIGABIT_H

#include "results.h"

#include <QString>

class DeviceLink;

// Given the 64-byte image as read from 0xFFFFFC10: when the EEPROM counts as
// blank, fills its settings from RAM (or the built-in defaults) and appends
// the line that says so to the confirmation. True when it did.
bool prepareGigabitImage(DeviceLink &link, char *gigabitImage, QString &confirmation);

void placeGigabitRecord(char *gigabitImage, const char *record);

// The 100/1000M Write procedure: one 64-byte block at 0xFFFFFC10 between
// enable and disable, after confirmation.
OperationResult updateGigabitDevice(DeviceLink &link, const RecordFile &file);

#endif // WRITEGIGABIT_H
