#include "dialog.h"

// TODO(stub): replaced by the real operation.
void Dialog::updateGigabitDevice() {}
