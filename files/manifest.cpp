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

// The manifest's records, its byte order mark left out. False with error and
// errorLine at the first malformed record.
bool decodeRecords(const QByteArray &bytes, QList<CsvRecord> &records, QString &error,
                   int &errorLine)
{
    QByteArray utf8 = bytes;
    if (utf8.startsWith("\xEF\xBB\xBF"))
        utf8.remove(0, 3);
    // With its size: Qt 5's fromUtf8(QByteArray) would end the text at a NUL.
    return csvRecords(QString::fromUtf8(utf8.constData(), utf8.size()), records, error, errorLine);
}

// Where each column is in a record: as the header says, else in the order
// address,port,file,init.
struct Columns {
    QVector<int> at{0, 1, 2, 3, -1}; // index in a record, -1 when absent
    int expected = 0;                // the values a row of a manifest with a header has
    QString headerText;

    QString field(const QStringList &fields, Column column) const
    {
        const int k = at[column];
        return k >= 0 && k < fields.size() ? fields.at(k) : QString();
    }
};

// Reads the header into columns; why it cannot be used, empty when it can.
QString readHeader(const CsvRecord &header, const ManifestOptions &options, Columns &columns)
{
    for (const QString &field : header.fields)
        if (field.contains(QChar(0)))
            return QStringLiteral("a NUL character in the header");
    columns.at.fill(-1);
    for (int k = 0; k < header.fields.size(); ++k) {
        const QString name = header.fields.at(k).toLower();
        const int column = columnNames().indexOf(name);
        if (column < 0)
            return QStringLiteral("unknown column \"%1\" (the columns are %2)")
                .arg(header.fields.at(k), columnNames().join(QStringLiteral(", ")));
        if (columns.at[column] >= 0)
            return QStringLiteral("column %1 appears twice").arg(name);
        columns.at[column] = k;
    }
    if (columns.at[Address] < 0)
        return QStringLiteral("no address column");
    if (columns.at[Port] < 0)
        return QStringLiteral("no port column");
    if (options.fileRequired && columns.at[File] < 0)
        return QStringLiteral("no file column");
    columns.expected = header.fields.size();
    columns.headerText = header.fields.join(QLatin1Char(','));
    return QString();
}

// Why the record's values cannot make a row whatever they say (a NUL, too
// few or too many of them); empty when they can.
QString shapeError(const QStringList &fields, const Columns &columns,
                   const ManifestOptions &options)
{
    // A NUL would cut a path or an address short where it is passed on as
    // C text.
    for (int k = 0; k < fields.size(); ++k) {
        if (!fields.at(k).contains(QChar(0)))
            continue;
        const int column = columns.at.indexOf(k);
        return column >= 0 ? QStringLiteral("a NUL character in the %1 column")
                                 .arg(columnNames().at(column))
                           : QStringLiteral("a NUL character in value %1").arg(k + 1);
    }
    if (columns.expected > 0 && fields.size() != columns.expected)
        return QStringLiteral("expected %1 values (%2), found %3")
            .arg(columns.expected)
            .arg(columns.headerText)
            .arg(fields.size());
    if (columns.expected == 0 &&
        (fields.size() < (options.fileRequired ? 3 : 2) || fields.size() > 4))
        return options.fileRequired ? QStringLiteral("expected address,port,file[,init]")
                                    : QStringLiteral("expected address,port[,file[,init]]");
    return QString();
}

// Reads a record into row, and its target as address:port; why it cannot be
// a row, empty when it can.
QString readRow(const CsvRecord &record, const Columns &columns, const ManifestOptions &options,
                ManifestRow &row, QString &target)
{
    const QStringList &fields = record.fields;
    const QString shape = shapeError(fields, columns, options);
    if (!shape.isEmpty())
        return shape;
    row.line = record.line;
    row.address = columns.field(fields, Address);
    row.port = parsePort(columns.field(fields, Port));
    row.file = columns.field(fields, File);
    row.unit = columns.field(fields, Unit);
    const QString init = columns.field(fields, Init).trimmed().toLower();
    if (init == QLatin1String("init") || init == QLatin1String("1") ||
        init == QLatin1String("yes") || init == QLatin1String("true"))
        row.init = true;
    else if (!(init.isEmpty() || init == QLatin1String("0") || init == QLatin1String("no") ||
               init == QLatin1String("false")))
        return QStringLiteral("init must be init, yes, 1, true, no, 0, false or empty");
    if (row.address.isEmpty())
        return QStringLiteral("no device address");
    const QHostAddress address = parseTargetAddress(row.address);
    if (address.isNull())
        return QStringLiteral("%1 cannot be a device address").arg(row.address);
    if (row.port == 0) {
        const QString port = columns.field(fields, Port);
        return port.isEmpty() ? QStringLiteral("no UDP port")
                              : QStringLiteral("%1 is no UDP port").arg(port);
    }
    if (options.fileRequired && row.file.isEmpty())
        return QStringLiteral("no MPC file");
    target = address.toString() + QLatin1Char(':') + QString::number(row.port);
    if (!row.file.isEmpty())
        row.path = options.baseDir.isEmpty() || QDir::isAbsolutePath(row.file)
                       ? row.file
                       : QDir(options.baseDir).filePath(row.file);
    return QString();
}

// The targets and units of the rows so far, with their lines: no target nor
// unit may appear twice.
class SeenRows
{
public:
    // Takes in a row's target and unit (which may be empty); why they cannot
    // be taken, empty when they can.
    QString add(const QString &target, const QString &unit, int line)
    {
        const QString why =
            firstUse(targets, target, line, "target %1 appears twice (also on line %2)");
        if (!why.isEmpty() || unit.isEmpty())
            return why;
        return firstUse(units, unit, line, "unit %1 appears twice (also on line %2)");
    }

private:
    QHash<QString, int> targets; // address:port -> line
    QHash<QString, int> units;   // serial -> line

    // Takes in key at line unless it was seen: then twice, filled in with the
    // key and the line it was first seen on.
    static QString firstUse(QHash<QString, int> &seen, const QString &key, int line,
                            const char *twice)
    {
        if (seen.contains(key))
            // One pass: a serial holding "%1" stays as it was typed.
            return QString::fromLatin1(twice).arg(key, QString::number(seen.value(key)));
        seen.insert(key, line);
        return QString();
    }
};

} // namespace

Manifest parseManifest(const QByteArray &bytes, const ManifestOptions &options)
{
    Manifest manifest;
    const auto fail = [&manifest](int line, const QString &why) {
        manifest.rows.clear();
        manifest.error = QStringLiteral("manifest line %1: %2").arg(line).arg(why);
        return manifest;
    };

    QList<CsvRecord> records;
    QString csvError;
    int csvErrorLine = 0;
    if (!decodeRecords(bytes, records, csvError, csvErrorLine))
        return fail(csvErrorLine, csvError);

    Columns columns;
    if (!records.isEmpty() && isHeader(records.first())) {
        const CsvRecord header = records.takeFirst();
        const QString why = readHeader(header, options, columns);
        if (!why.isEmpty())
            return fail(header.line, why);
    }

    SeenRows seen;
    for (const CsvRecord &record : records) {
        ManifestRow row;
        QString target;
        QString why = readRow(record, columns, options, row, target);
        if (why.isEmpty())
            why = seen.add(target, row.unit, record.line);
        if (!why.isEmpty())
            return fail(record.line, why);
        manifest.rows.append(row);
    }
    if (manifest.rows.isEmpty())
        manifest.error = QStringLiteral("the manifest has no rows");
    return manifest;
}

} // namespace Production
