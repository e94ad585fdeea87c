#include "device/eepromimage.h"
