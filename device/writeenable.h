#ifndef WRITEENABLE_H
#define WRITEENABLE_H

class QVoAmo;

// Switches EEPROM write enable on. An enable whose acknowledgement was lost
// has often been performed by the device, so after a failure a disable is sent
// anyway (its result is of no further use) and false is returned.
bool enableEepromWrite(QVoAmo &client);

#endif // WRITEENABLE_H
