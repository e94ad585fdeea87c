#include "modalanswerer.h"
// TODO(stub)
