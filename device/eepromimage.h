#ifndef EEPROMIMAGE_H
#define EEPROMIMAGE_H
// Byte work of the EEPROM images (filled in by the EEPROM image work).
#endif
