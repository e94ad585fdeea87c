#include "recordinput.h"

#include "clitext.h"
#include "devicemap.h"
#include "productname.h"

#include <QCryptographicHash>
#include <QFileInfo>

QString kindName(int kind)
{
    return kind == InterfaceXg        ? QStringLiteral("xg")
           : kind == InterfaceGigabit ? QStringLiteral("gigabit")
                                      : QStringLiteral("unknown");
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString recordProduct(const QByteArray &record, int *kind)
{
    char name[ProductField::BufferSize] = {};
    *kind = record.size() == DeviceMap::MpcRecordSize
                ? decodeRecordProduct(record.constData(), name)
                : int(InterfaceUnknown);
    // An empty or all-NUL product field passes the character test, but no
    // product is named: such a record was never issued for a device.
    if (*kind != InterfaceUnknown && name[0] == '\0')
        *kind = InterfaceUnknown;
    // The window's own text for it is not the command line's.
    return *kind == InterfaceUnknown ? QStringLiteral("unknown product")
                                     : QString::fromLatin1(name);
}

RecordInput loadRecordInput(const QString &path)
{
    RecordInput input;
    input.file.path = path;
    const QFileInfo info(path);
    if (!info.exists()) {
        input.error = QStringLiteral("%1 does not exist").arg(path);
        return input;
    }
    if (!info.isFile()) {
        input.error = QStringLiteral("%1 is not a regular file").arg(path);
        return input;
    }
    // The size before anything is read: a huge file is refused at once.
    if (info.size() != DeviceMap::MpcRecordSize) {
        input.error = QStringLiteral("%1 holds %2 bytes, an MPC record %3")
                          .arg(path)
                          .arg(info.size())
                          .arg(DeviceMap::MpcRecordSize);
        return input;
    }
    input.file = RecordFile::load(path);
    if (!input.file.loaded) {
        input.error = QStringLiteral("%1 cannot be read as a 22-byte regular file").arg(path);
        return input;
    }
    const QByteArray bytes(input.file.record.bytes(), DeviceMap::MpcRecordSize);
    input.sha256 = sha256Hex(bytes);
    input.product = recordProduct(bytes, &input.kind);
    if (input.kind == InterfaceUnknown)
        input.error = QStringLiteral("the product of %1 is unknown").arg(path);
    return input;
}
