// Writes a sample MPC record file for trying the utility without a real one:
//   vorla-make-sample --xg NAME out.mpcx
//   vorla-make-sample --gigabit NAME out.mpc
//   vorla-make-sample --xg NAME --count 500 DIR   (DIR/NAME-0001.mpcx ...)
// and prints the product name and interface kind the utility decodes from it.

#include "mpcrecord.h"
#include "samplerecord.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// More than a production order of sample records is a typing mistake.
constexpr int MaxCount = 100000;

// Appended to every refusal of a name, so the user sees the whole rule whichever check failed.
const char NameRule[] = "a product name is 1 to 7 characters, each a digit 0-9, a letter A-Z or "
                        "a-z, a space or a hyphen (-); an XG name contains \"XG\"";

void printHelp()
{
    // The single %d is filled with MaxCount.
    std::printf("Usage: vorla-make-sample --xg NAME FILE\n"
                "       vorla-make-sample --gigabit NAME FILE\n"
                "       vorla-make-sample --xg NAME|--gigabit NAME --count N DIR\n"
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
                "  --count N       Write N distinct records (1 to %d) of product NAME into the\n"
                "                  folder DIR (made when missing) as NAME-0001.mpcx ... (.mpc\n"
                "                  for --gigabit). They differ in their last four bytes, the\n"
                "                  number, so each has its own SHA-256, and all decode to the\n"
                "                  same product and family: a pool to import for trying the\n"
                "                  record store. An existing file is never replaced: nothing\n"
                "                  is written when one of the N is there.\n"
                "  -h, --help      Show this help and exit.\n"
                "  --version       Show the version and exit.\n"
                "One of --xg and --gigabit is required; there is no default family.\n"
                "\n"
                "NAME: 1 to 7 characters, each a digit 0-9, a letter A-Z or a-z, a space or a\n"
                "hyphen (-). An XG name contains \"XG\" (capital letters), for example VX10XG.\n"
                "An existing FILE is replaced.\n"
                "\n"
                "Exit status: 0 written, 1 the file could not be written or read back,\n"
                "2 the command line was refused, or with --count a file exists (nothing\n"
                "written).\n",
                MaxCount);
}

// Any value other than the two interface kinds reads as "unknown", including a kind decoded from a
// file that matches neither.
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
    // Prints the reason in the local encoding plus the hint, and returns ExitRefused so that
    // callers can return it directly.
    std::fprintf(stderr, "vorla-make-sample: %s\nTry \"vorla-make-sample --help\".\n",
                 reason.toLocal8Bit().constData());
    return ExitRefused;
}

// The record's own character test, for one character at the start of a field.
bool isNameCharacter(QChar character)
{
    // A character that takes more than one byte in the local encoding, such as a non-ASCII letter
    // under a UTF-8 locale, or the NUL character, is refused before isProductNameText is
    // consulted.
    const QByteArray bytes = QString(character).toLocal8Bit();
    if (bytes.size() != 1 || bytes[0] == '\0')
        return false;
    // Aggregate initialisation zeroes the rest of the field, so the test sees one character
    // followed by zero bytes.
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
    // Each refused character is kept once, in order of first appearance: "A_B_!" reports "_" and
    // "!".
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
    // The length is counted in bytes and checked after the characters, so a name that is too long
    // and holds a bad character reports the character.
    if (name.size() > ProductField::Size)
        return QStringLiteral("\"%1\" has %2 characters, at most %3 are allowed: %4")
            .arg(text)
            .arg(name.size())
            .arg(ProductField::Size)
            .arg(QLatin1String(NameRule));
    // Case-sensitive: "vx10xg" is refused for --xg but would be accepted with --gigabit.
    if (kind == InterfaceXg && !name.contains("XG"))
        return QStringLiteral("\"%1\" does not contain \"XG\": the utility reads an XG record "
                              "only when its product name contains \"XG\" (capital letters); "
                              "use --gigabit for a 100/1000 Mbit device")
            .arg(text);
    return QString();
}

// Writes record to path and reads it back the way the utility does; prints
// what was written, or the error. False when it failed.
bool writeChecked(const QString &path, const QByteArray &record, int kind, bool report)
{
    const QByteArray shown = path.toLocal8Bit();
    QFile out(path);
    // Truncate replaces an existing file. A short write or a failed flush counts as failure, and
    // errorString gives the reason.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(record) != record.size() || !out.flush()) {
        std::fprintf(stderr, "vorla-make-sample: cannot write %s: %s\n", shown.constData(),
                     out.errorString().toLocal8Bit().constData());
        return false;
    }
    // Closed before load so that the read-back sees everything written.
    out.close();

    MpcRecord check;
    if (!check.load(path)) {
        std::fprintf(stderr, "vorla-make-sample: %s\n", check.errorText.toLocal8Bit().constData());
        return false;
    }
    // The report is printed before the comparison, so a record that reads back as the wrong kind
    // still shows what was decoded.
    const int decodedKind = check.interfaceKind();
    if (report)
        std::printf("wrote %s: product \"%s\", interface kind %d, %s\n", shown.constData(),
                    check.productName(), decodedKind, kindText(decodedKind));
    if (decodedKind != kind) {
        std::fprintf(stderr, "vorla-make-sample: %s reads back as %s, not as asked\n",
                     shown.constData(), kindText(decodedKind));
        return false;
    }
    return true;
}

// --count: every file is checked to be new before the first is written.
int writeMany(int kind, const QByteArray &name, int count, const QString &folder)
{
    const QString suffix = kind == InterfaceXg ? QStringLiteral(".mpcx") : QStringLiteral(".mpc");
    // At least 4 digits, more when count has more: count 500 gives NAME-0001 to NAME-0500, and
    // count 100000 gives NAME-000001 to NAME-100000.
    const int digits = qMax(4, QString::number(count).size());
    QStringList paths;
    for (int number = 1; number <= count; ++number) {
        const QString path = QDir(folder).filePath(QStringLiteral("%1-%2%3")
                                                       .arg(QString::fromLocal8Bit(name))
                                                       .arg(number, digits, 10, QLatin1Char('0'))
                                                       .arg(suffix));
        // exists follows links and is false for a dangling one, so isSymLink also catches a link
        // whose target is missing. Every path is checked before the folder is made, so a refusal
        // leaves the disk untouched.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            return refuse(QStringLiteral("%1 exists: nothing is written, an existing sample is "
                                         "never replaced")
                              .arg(path));
        paths << path;
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "vorla-make-sample: cannot make the folder %s\n",
                     folder.toLocal8Bit().constData());
        return ExitNotWritten;
    }
    // Record i+1 goes to the file of the same number, without a line per file. Writing stops at
    // the first failure, and files written before it remain.
    for (int i = 0; i < paths.size(); ++i)
        if (!writeChecked(paths.at(i), makeSampleRecord(kind, name, quint32(i + 1)), kind, false))
            return ExitNotWritten;
    std::printf("wrote %d records of product \"%s\" (%s) into %s: %s to %s\n", count,
                name.constData(), kindText(kind), folder.toLocal8Bit().constData(),
                QFileInfo(paths.first()).fileName().toLocal8Bit().constData(),
                QFileInfo(paths.last()).fileName().toLocal8Bit().constData());
    return ExitDone;
}

} // namespace

int main(int argc, char *argv[])
{
    // Starts as unknown so that a second --xg or --gigabit can be detected.
    int kind = InterfaceUnknown;
    QByteArray name;
    QByteArray outPath;
    bool outGiven = false;
    bool optionsEnded = false;
    int count = 0; // 0: one FILE, no --count
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        // A lone "-" is taken as a path, and after "--" every argument is, so a file named
        // "--help" can be written.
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
            // The next argument becomes the name as it stands, even when it starts with '-';
            // nameProblem checks it later.
            name = argv[++i];
        } else if (isOption && argument == "--count") {
            if (count != 0)
                return refuse(QStringLiteral("give --count once"));
            bool ok = false;
            // With no value left, count is 0 and ok is false, so the check below refuses it. A
            // valid count is at least 1, so the duplicate test above relies on 0 meaning not
            // given.
            count = i + 1 < argc ? QByteArray(argv[++i]).toInt(&ok, 10) : 0;
            if (!ok || count < 1 || count > MaxCount)
                return refuse(
                    QStringLiteral("--count needs a number of records, 1 to %1").arg(MaxCount));
        } else if (isOption) {
            return refuse(
                QStringLiteral("unknown option \"%1\"").arg(QString::fromLocal8Bit(argument)));
        } else if (outGiven) {
            return refuse(QStringLiteral("unexpected argument \"%1\": one output %2 only")
                              .arg(QString::fromLocal8Bit(argument),
                                   count > 0 ? QStringLiteral("folder") : QStringLiteral("file")));
        } else {
            outPath = argument;
            outGiven = true;
        }
    }
    // Checked after the loop, so options and the path may come in any order.
    if (kind == InterfaceUnknown)
        return refuse(QStringLiteral("say which device family the record is for: --xg NAME "
                                     "(10 Gbit Ethernet) or --gigabit NAME (100/1000 Mbit)"));
    // An empty argument counts as given but is refused here.
    if (!outGiven || outPath.isEmpty())
        return refuse(count > 0 ? QStringLiteral("no output folder given")
                                : QStringLiteral("no output file given"));

    const QString problem = nameProblem(name, kind);
    if (!problem.isEmpty())
        return refuse(problem);
    // In --count mode this record only proves that the name encodes; writeMany builds each
    // numbered record itself.
    const QByteArray record = makeSampleRecord(kind, name);
    if (record.isEmpty())
        return refuse(
            QStringLiteral("cannot encode \"%1\" as %2 product name: %3")
                .arg(QString::fromLocal8Bit(name),
                     kind == InterfaceXg ? QStringLiteral("an XG") : QStringLiteral("a 100/1000M"),
                     QLatin1String(NameRule)));

    const QString outName = QString::fromLocal8Bit(outPath);
    if (count > 0)
        return writeMany(kind, name, count, outName);
    return writeChecked(outName, record, kind, true) ? ExitDone : ExitNotWritten;
}
