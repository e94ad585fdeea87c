#include "simulator/kamosimulator.h"
// TODO(stub)
