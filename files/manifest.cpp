#include "manifest.h"

#include "target.h"

#include <QDir>
#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QVector>

namespace Production
{

namespace
{

struct CsvRecord {
    int line = 0; // where the record starts
    QStringList fields;
};

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

// Splits the text into records; blank lines and '#' lines (outside quotes)
// are left out. False with error and errorLine at the first malformed record.
bool csvRecords(const QString &text, QList<CsvRecord> &records, QString &error, int &errorLine)
{
    const int n = text.size();
    int i = 0;
    int line = 1;
    while (i < n) {
        int lineEnd = text.indexOf(QLatin1Char('\n'), i);
        if (lineEnd < 0)
            lineEnd = n;
        const QString physical = text.mid(i, lineEnd - i).trimmed();
        if (physical.isEmpty() || physical.startsWith(QLatin1Char('#'))) {
            i = lineEnd + 1;
            ++line;
            continue;
        }
        CsvRecord record;
        record.line = line;
        for (;;) {
            while (i < n && isBlank(text.at(i)) && text.at(i) != QLatin1Char('\r'))
                ++i;
            QString value;
            if (i < n && text.at(i) == QLatin1Char('"')) {
                ++i;
                for (;;) {
                    if (i >= n) {
                        error = QStringLiteral("a quoted value is not closed");
                        errorLine = record.line;
                        return false;
                    }
                    const QChar c = text.at(i);
                    if (c == QLatin1Char('"')) {
                        if (i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                            value += c;
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (c == QLatin1Char('\n'))
                        ++line;
                    value += c;
                    ++i;
                }
                while (i < n && isBlank(text.at(i)))
                    ++i;
                if (i < n && text.at(i) != QLatin1Char(',') && text.at(i) != QLatin1Char('\n')) {
                    error = QStringLiteral("text after the closing quote of a value");
                    errorLine = line;
                    return false;
                }
            } else {
                const int start = i;
                while (i < n && text.at(i) != QLatin1Char(',') && text.at(i) != QLatin1Char('\n'))
                    ++i;
                value = text.mid(start, i - start).trimmed();
                if (value.contains(QLatin1Char('"'))) {
                    error = QStringLiteral("a quote inside an unquoted value");
                    errorLine = line;
                    return false;
                }
            }
            record.fields.append(value);
            if (i < n && text.at(i) == QLatin1Char(',')) {
                ++i;
                continue;
            }
            if (i < n) { // the line break that ends the record
                ++i;
                ++line;
            }
            break;
        }
        records.append(record);
    }
    return true;
}

enum Column { Address, Port, File, Init, Unit };

const QStringList &columnNames()
{
    static const QStringList names{QStringLiteral("address"), QStringLiteral("port"),
                                   QStringLiteral("file"), QStringLiteral("init"),
                                   QStringLiteral("unit")};
    return names;
}

// A first record that names a column, and does not start with an address,
// is the header.
bool isHeader(const CsvRecord &record)
{
    if (!parseTargetAddress(record.fields.at(0)).isNull())
        return false;
    for (const QString &field : record.fields) {
        if (columnNames().contains(field.toLower()))
            return true;
    }
    return false;
}

// A port text: decimal digits only, 1 to 65535; 0 when it is anything else.
int parsePort(const QString &text)
{
    if (text.isEmpty() || text.size() > 5)
        return 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

} // namespace

Manifest parseManifest(const QByteArray &bytes, const ManifestOptions &options)
{
    Manifest manifest;
    const auto fail = [&manifest](int line, const QString &why) {
        manifest.rows.clear();
        manifest.error = QStringLiteral("manifest line %1: %2").arg(line).arg(why);
        return manifest;
    };

    QByteArray utf8 = bytes;
    if (utf8.startsWith("\xEF\xBB\xBF"))
        utf8.remove(0, 3);
    QList<CsvRecord> records;
    QString csvError;
    int csvErrorLine = 0;
    // With its size: Qt 5's fromUtf8(QByteArray) would end the text at a NUL.
    if (!csvRecords(QString::fromUtf8(utf8.constData(), utf8.size()), records, csvError,
                    csvErrorLine))
        return fail(csvErrorLine, csvError);

    // Where each column is: its index in a record, -1 when absent.
    QVector<int> at{0, 1, 2, 3, -1};
    int expected = 0; // the values a row of a manifest with a header has
    QString headerText;
    if (!records.isEmpty() && isHeader(records.first())) {
        const CsvRecord header = records.takeFirst();
        for (const QString &field : header.fields)
            if (field.contains(QChar(0)))
                return fail(header.line, QStringLiteral("a NUL character in the header"));
        at.fill(-1);
        for (int k = 0; k < header.fields.size(); ++k) {
            const QString name = header.fields.at(k).toLower();
            const int column = columnNames().indexOf(name);
            if (column < 0)
                return fail(
                    header.line,
                    QStringLiteral("unknown column \"%1\" (the columns are %2)")
                        .arg(header.fields.at(k), columnNames().join(QStringLiteral(", "))));
            if (at[column] >= 0)
                return fail(header.line, QStringLiteral("column %1 appears twice").arg(name));
            at[column] = k;
        }
        if (at[Address] < 0)
            return fail(header.line, QStringLiteral("no address column"));
        if (at[Port] < 0)
            return fail(header.line, QStringLiteral("no port column"));
        if (options.fileRequired && at[File] < 0)
            return fail(header.line, QStringLiteral("no file column"));
        expected = header.fields.size();
        headerText = header.fields.join(QLatin1Char(','));
    }

    QHash<QString, int> targets; // address:port -> line
    QHash<QString, int> units;   // serial -> line
    for (const CsvRecord &record : records) {
        const QStringList &fields = record.fields;
        const auto fieldAt = [&fields, &at](Column column) {
            const int k = at[column];
            return k >= 0 && k < fields.size() ? fields.at(k) : QString();
        };
        // A NUL would cut a path or an address short where it is passed on
        // as C text.
        for (int k = 0; k < fields.size(); ++k) {
            if (!fields.at(k).contains(QChar(0)))
                continue;
            const int column = at.indexOf(k);
            return fail(record.line,
                        column >= 0 ? QStringLiteral("a NUL character in the %1 column")
                                          .arg(columnNames().at(column))
                                    : QStringLiteral("a NUL character in value %1").arg(k + 1));
        }
        if (expected > 0 && fields.size() != expected)
            return fail(record.line, QStringLiteral("expected %1 values (%2), found %3")
                                         .arg(expected)
                                         .arg(headerText)
                                         .arg(fields.size()));
        if (expected == 0 && (fields.size() < (options.fileRequired ? 3 : 2) || fields.size() > 4))
            return fail(record.line, options.fileRequired
                                         ? QStringLiteral("expected address,port,file[,init]")
                                         : QStringLiteral("expected address,port[,file[,init]]"));
        ManifestRow row;
        row.line = record.line;
        row.address = fieldAt(Address);
        row.port = parsePort(fieldAt(Port));
        row.file = fieldAt(File);
        row.unit = fieldAt(Unit);
        const QString init = fieldAt(Init).trimmed().toLower();
        if (init == QLatin1String("init") || init == QLatin1String("1") ||
            init == QLatin1String("yes") || init == QLatin1String("true"))
            row.init = true;
        else if (!(init.isEmpty() || init == QLatin1String("0") || init == QLatin1String("no") ||
                   init == QLatin1String("false")))
            return fail(record.line,
                        QStringLiteral("init must be init, yes, 1, true, no, 0, false or empty"));
        if (row.address.isEmpty())
            return fail(record.line, QStringLiteral("no device address"));
        const QHostAddress address = parseTargetAddress(row.address);
        if (address.isNull())
            return fail(record.line,
                        QStringLiteral("%1 cannot be a device address").arg(row.address));
        if (row.port == 0)
            return fail(record.line, fieldAt(Port).isEmpty()
                                         ? QStringLiteral("no UDP port")
                                         : QStringLiteral("%1 is no UDP port").arg(fieldAt(Port)));
        if (options.fileRequired && row.file.isEmpty())
            return fail(record.line, QStringLiteral("no MPC file"));
        const QString target = address.toString() + QLatin1Char(':') + QString::number(row.port);
        if (targets.contains(target))
            return fail(record.line, QStringLiteral("target %1 appears twice (also on line %2)")
                                         .arg(target)
                                         .arg(targets.value(target)));
        targets.insert(target, record.line);
        if (!row.unit.isEmpty()) {
            if (units.contains(row.unit))
                return fail(record.line, QStringLiteral("unit %1 appears twice (also on line %2)")
                                             .arg(row.unit)
                                             .arg(units.value(row.unit)));
            units.insert(row.unit, record.line);
        }
        if (!row.file.isEmpty())
            row.path = options.baseDir.isEmpty() || QDir::isAbsolutePath(row.file)
                           ? row.file
                           : QDir(options.baseDir).filePath(row.file);
        manifest.rows.append(row);
    }
    if (manifest.rows.isEmpty())
        manifest.error = QStringLiteral("the manifest has no rows");
    return manifest;
}

} // namespace Production
