#ifndef MPCRECORD_H
#define MPCRECORD_H

#include "devicemap.h"
#include "productname.h"

#include <QByteArray>
#include <QString>

// One 22-byte MPC record file and the product it was issued for. Each run
// constructs its own object, loads one file and asks for name and kind.
class MpcRecord
{
public:
    static constexpr int Size = DeviceMap::MpcRecordSize;
    static constexpr int NameSize = ProductField::BufferSize; // 7 characters and a NUL

    MpcRecord();

    void clear();
    bool load(const QString &path);
    // Takes 22 bytes that did not come from a file of their own (a record
    // from the record store); name stands in for the path. False for any
    // other size.
    bool assign(const QByteArray &bytes, const QString &name);
    const char *productName();
    int interfaceKind();

    const char *bytes() const { return record; }

    QString path; // of the loaded file; empty while nothing is loaded

private:
    char record[Size];
    char name[NameSize];

public:
    QString errorText; // reason of the last failed load

    // Which check the last load failed; None after a successful one.
    enum class LoadFailure { None, WrongSize, CannotOpen, ShortRead };
    LoadFailure failure = LoadFailure::None;

private:
    int kind; // decided by the first productName() or interfaceKind() call
};

#endif // MPCRECORD_H
