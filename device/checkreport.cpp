#include "device/checkreport.h"
