#include "logcapture.h"
// TODO(stub)
