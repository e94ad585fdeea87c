#include "simfixture.h"
// TODO(stub)
