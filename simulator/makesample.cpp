// Writes a sample MPC record file for trying the utility without a real one:
//   vorla-make-sample --xg NAME out.mpcx
//   vorla-make-sample --gigabit NAME out.mpc
// and prints the product name and interface kind the utility decodes from it.

#include "mpcrecord.h"
#include "samplerecord.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace
{

// Exit status: the record was written and reads back as asked, or help was shown.
constexpr int ExitDone = 0;
// The file could not be written, or does not read back as asked.
constexpr int ExitNotWritten = 1;
// The command line was refused (nothing is written).
constexpr int ExitRefused = 2;

const char NameRule[] = "a product name is 1 to 7 characters, each a digit 0-9, a letter A-Z or "
                        "a-z, a space or a hyphen (-); an XG name contains \"XG\"";

void printHelp()
{
    std::printf("Usage: vorla-make-sample --xg NAME FILE\n"
                "       vorla-make-sample --gigabit NAME FILE\n"
                "Writes a sample 22-byte MPC record for product NAME into FILE, reads it back\n"
                "the way Vorla MPC Writer XG does and prints the product name and interface kind\n"
                "decoded from it. The record is for trying the utility with vorla-simulator; it\n"
                "is not valid for a real device.\n"
                "\n"
                "Options:\n"
                "  --xg NAME       A record for a 10 Gbit Ethernet (XG) device, usually saved\n"
                "                  as .mpcx. This is the family vorla-simulator simulates by\n"
                "                  default (--family xg).\n"
                "  --gigabit NAME  A record for a 100/1000 Mbit Ethernet device, usually saved\n"
                "                  as .mpc (vorla-simulator --family gigabit).\n"
                "  -h, --help      Show this help and exit.\n"
                "  --version       Show the version and exit.\n"
                "One of --xg and --gigabit is required; there is no default family.\n"
                "\n"
                "NAME: 1 to 7 characters, each a digit 0-9, a letter A-Z or a-z, a space or a\n"
                "hyphen (-). An XG name contains \"XG\" (capital letters), for example VX10XG.\n"
                "An existing FILE is replaced.\n"
                "\n"
                "Exit status: 0 written, 1 the file could not be written or read back,\n"
                "2 the command line was refused (nothing written).\n");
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

int refuse(const QString &reason)
{
    std::fprintf(stderr, "vorla-make-sample: %s\nTry \"vorla-make-sample --help\".\n",
                 reason.toLocal8Bit().constData());
    return ExitRefused;
}

// The record's own character test, for one character at the start of a field.
bool isNameCharacter(QChar character)
{
    const QByteArray bytes = QString(character).toLocal8Bit();
    if (bytes.size() != 1 || bytes[0] == '\0')
        return false;
    const char field[ProductField::Size] = {bytes[0]};
    return isProductNameText(field);
}

// Why the record cannot carry name as a product name of that kind, or an
// empty text when it can. Each character is put to the record's own test.
QString nameProblem(const QByteArray &name, int kind)
{
    if (name.isEmpty())
        return QStringLiteral("the product name is empty: %1").arg(QLatin1String(NameRule));

    QString refused;
    const QString text = QString::fromLocal8Bit(name);
    for (const QChar character : text) {
        if (!isNameCharacter(character) && !refused.contains(character))
            refused += character;
    }
    if (!refused.isEmpty()) {
        QStringList shown;
        for (const QChar character : refused)
            shown << QStringLiteral("\"%1\"").arg(character);
        return QStringLiteral("\"%1\" contains %2, which a product name cannot hold: %3")
            .arg(text, shown.join(QStringLiteral(", ")), QLatin1String(NameRule));
    }
    if (name.size() > ProductField::Size)
        return QStringLiteral("\"%1\" has %2 characters, at most %3 are allowed: %4")
            .arg(text)
            .arg(name.size())
            .arg(ProductField::Size)
            .arg(QLatin1String(NameRule));
    if (kind == InterfaceXg && !name.contains("XG"))
        return QStringLiteral("\"%1\" does not contain \"XG\": the utility reads an XG record "
                              "only when its product name contains \"XG\" (capital letters); "
                              "use --gigabit for a 100/1000 Mbit device")
            .arg(text);
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    int kind = InterfaceUnknown;
    QByteArray name;
    QByteArray outPath;
    bool outGiven = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        const bool isOption = !optionsEnded && argument.startsWith('-') && argument.size() > 1;
        if (isOption && (argument == "--help" || argument == "-h")) {
            printHelp();
            return ExitDone;
        } else if (isOption && argument == "--version") {
            std::printf("vorla-make-sample %s\n", VORLA_VERSION);
            return ExitDone;
        } else if (isOption && argument == "--") {
            optionsEnded = true;
        } else if (isOption && (argument == "--xg" || argument == "--gigabit")) {
            if (kind != InterfaceUnknown)
                return refuse(QStringLiteral("give one of --xg and --gigabit, once"));
            if (i + 1 >= argc)
                return refuse(QStringLiteral("%1 needs a product name: %2")
                                  .arg(QString::fromLatin1(argument), QLatin1String(NameRule)));
            kind = argument == "--xg" ? InterfaceXg : InterfaceGigabit;
            name = argv[++i];
        } else if (isOption) {
            return refuse(
                QStringLiteral("unknown option \"%1\"").arg(QString::fromLocal8Bit(argument)));
        } else if (outGiven) {
            return refuse(QStringLiteral("unexpected argument \"%1\": one output file only")
                              .arg(QString::fromLocal8Bit(argument)));
        } else {
            outPath = argument;
            outGiven = true;
        }
    }
    if (kind == InterfaceUnknown)
        return refuse(QStringLiteral("say which device family the record is for: --xg NAME "
                                     "(10 Gbit Ethernet) or --gigabit NAME (100/1000 Mbit)"));
    if (!outGiven || outPath.isEmpty())
        return refuse(QStringLiteral("no output file given"));

    const QString problem = nameProblem(name, kind);
    if (!problem.isEmpty())
        return refuse(problem);
    const QByteArray record = makeSampleRecord(kind, name);
    if (record.isEmpty())
        return refuse(
            QStringLiteral("cannot encode \"%1\" as %2 product name: %3")
                .arg(QString::fromLocal8Bit(name),
                     kind == InterfaceXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M"),
                     QLatin1String(NameRule)));

    const QString outName = QString::fromLocal8Bit(outPath);
    QFile out(outName);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(record) != record.size() || !out.flush()) {
        std::fprintf(stderr, "vorla-make-sample: cannot write %s: %s\n", outPath.constData(),
                     out.errorString().toLocal8Bit().constData());
        return ExitNotWritten;
    }
    out.close();

    // Read it back the way the utility does.
    MpcRecord check;
    if (!check.load(outName)) {
        std::fprintf(stderr, "vorla-make-sample: %s\n", check.errorText.toLocal8Bit().constData());
        return ExitNotWritten;
    }
    const int decodedKind = check.interfaceKind();
    std::printf("wrote %s: product \"%s\", interface kind %d, %s\n", outPath.constData(),
                check.productName(), decodedKind, kindText(decodedKind));
    if (decodedKind != kind) {
        std::fprintf(stderr, "vorla-make-sample: %s reads back as %s, not as asked\n",
                     outPath.constData(), kindText(decodedKind));
        return ExitNotWritten;
    }
    return ExitDone;
}
