#include "simulator/samplerecord.h"
// TODO(stub)
QByteArray makeSampleRecord(int, const QByteArray &) { return QByteArray(); }
