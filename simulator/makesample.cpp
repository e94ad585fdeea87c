// Writes a sample MPC record file for trying the utility without a real one:
//   vorla-make-sample --xg NAME out.mpcx
//   vorla-make-sample --gigabit NAME out.mpc
// and prints the product name and interface kind the utility decodes from it.

#include "mpc/mpcrecord.h"
#include "simulator/samplerecord.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: vorla-make-sample --xg NAME out.mpcx\n"
                         "       vorla-make-sample --gigabit NAME out.mpc\n"
                         "NAME: 1 to 7 of 0-9 A-Z a-z space -; an XG name contains \"XG\"\n");
    return 2;
}

const char *kindText(int kind)
{
    switch (kind) {
    case InterfaceXg:
        return "10 Gbit Ethernet (XG)";
    case InterfaceGigabit:
        return "100/1000 Mbit Ethernet";
    default:
        return "unknown";
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return usage();
    int kind;
    if (std::strcmp(argv[1], "--xg") == 0)
        kind = InterfaceXg;
    else if (std::strcmp(argv[1], "--gigabit") == 0)
        kind = InterfaceGigabit;
    else
        return usage();

    const QByteArray name(argv[2]);
    const QString outPath = QString::fromLocal8Bit(argv[3]);
    const QByteArray record = makeSampleRecord(kind, name);
    if (record.isEmpty()) {
        std::fprintf(stderr, "vorla-make-sample: cannot encode \"%s\" as %s product name\n",
                     name.constData(), kind == InterfaceXg ? "an XG" : "a 100/1000M");
        return 1;
    }

    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(record) != record.size() || !out.flush()) {
        std::fprintf(stderr, "vorla-make-sample: cannot write %s: %s\n", argv[3],
                     out.errorString().toLocal8Bit().constData());
        return 1;
    }
    out.close();

    // Read it back the way the utility does.
    MpcRecord check;
    if (!check.load(outPath)) {
        std::fprintf(stderr, "vorla-make-sample: %s\n", check.errorText.toLocal8Bit().constData());
        return 1;
    }
    const int decodedKind = check.interfaceKind();
    std::printf("wrote %s: product \"%s\", interface kind %d, %s\n", argv[3], check.productName(),
                decodedKind, kindText(decodedKind));
    return decodedKind == kind ? 0 : 1;
}
