#ifndef RECORDINPUT_H
#define RECORDINPUT_H

#include "results.h"

#include <QByteArray>
#include <QString>

// A record file as the command line takes it: looked at before it is read
// (a 3 GB file is refused by its size), loaded once, with its digest and
// product.
struct RecordInput {
    RecordFile file;
    QString error;  // empty when the record can be written
    QString sha256; // of the 22 bytes as loaded; empty when not loaded
    QString product;
    int kind = 0; // InterfaceKind
    bool usable() const { return error.isEmpty(); }
};

RecordInput loadRecordInput(const QString &path);

// The family's name in results: "xg", "gigabit" or "unknown".
QString kindName(int kind);

// The SHA-256 of bytes in hex.
QString sha256Hex(const QByteArray &bytes);

// The product of a 22-byte record, with the command line's rule that a
// 100/1000M record with an empty product field is of no known product; kind
// receives the interface kind (InterfaceUnknown then, and the text
// "unknown product").
QString recordProduct(const QByteArray &record, int *kind);

#endif // RECORDINPUT_H
