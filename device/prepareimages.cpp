#include "dialog.h"

// TODO(stub): replaced by the real operation.
bool Dialog::readDeviceSettings(bool)
{
    return false;
}
bool Dialog::prepareEepromImage(bool)
{
    return false;
}
void Dialog::placeXgRecord(const char *) {}
void Dialog::copyExtensionArea(QString &) {}
bool Dialog::prepareGigabitImage(char *, QString &)
{
    return false;
}
void Dialog::placeGigabitRecord(char *, const char *) {}
