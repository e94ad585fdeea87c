// Feeds arbitrary files of 0 to 64 bytes to MpcRecord and checks that the
// product name is always a NUL-terminated text of at most 7 characters or
// "Unkonwn Prodcut", and that the interface kind agrees with it.

#include "mpcrecord.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

const char Unknown[] = "Unkonwn Prodcut";

QString recordPath()
{
    static const QString path =
        QStringLiteral("/tmp/fuzz_mpc_record_%1.mpcx").arg(qint64(getpid()));
    return path;
}

void checkName(const char *name, int kind)
{
    if (std::strcmp(name, Unknown) == 0) {
        if (kind != 0)
            abort();
        return;
    }
    if (::strnlen(name, 8) > 7 || (kind != 1 && kind != 2))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64)
        return 0;
    {
        QFile file(recordPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }

    MpcRecord byName;
    const bool loaded = byName.load(recordPath());
    if (loaded != (size == 22))
        abort();
    const char *name = byName.productName();
    checkName(name, byName.interfaceKind());

    // The kind is decided by whichever of the two is asked first.
    MpcRecord byKind;
    byKind.load(recordPath());
    const int kind = byKind.interfaceKind();
    if (kind != byName.interfaceKind() || std::strcmp(byKind.productName(), name) != 0)
        abort();
    if (byKind.interfaceKind() != kind)
        abort();
    return 0;
}
