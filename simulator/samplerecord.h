#ifndef SAMPLERECORD_H
#define SAMPLERECORD_H

#include <QByteArray>

// A valid 22-byte MPC record for trying the utility without a real one:
// kind 2 gives an XG record (the name must contain "XG"), kind 1 a 100/1000M
// record; name holds at most 7 of the characters an MPC product name allows.
// Returns an empty array when the name cannot be encoded for that kind.
QByteArray makeSampleRecord(int kind, const QByteArray &name);

// The same record with number (1 or more) in its last four bytes, big-endian:
// past both product fields, so every number gives other bytes (another
// SHA-256) of the same product and family, as serial-numbered records differ.
QByteArray makeSampleRecord(int kind, const QByteArray &name, quint32 number);

#endif // SAMPLERECORD_H
