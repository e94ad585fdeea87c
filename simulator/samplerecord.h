#ifndef SAMPLERECORD_H
#define SAMPLERECORD_H

#include <QByteArray>

// A valid 22-byte MPC record for trying the utility without a real one:
// kind 2 gives an XG record (the name must contain "XG"), kind 1 a 100/1000M
// record; name holds at most 7 of the characters an MPC product name allows.
// Returns an empty array when the name cannot be encoded for that kind.
QByteArray makeSampleRecord(int kind, const QByteArray &name);

#endif // SAMPLERECORD_H
