#ifndef MANIFEST_H
#define MANIFEST_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace Production
{

// One device of a batch: a manifest row.
struct ManifestRow {
    int line = 0; // 1-based line of the manifest where the row starts
    QString address;
    int port = 0;
    QString file; // as written; may be empty where a record store supplies the record
    QString path; // file resolved against baseDir (empty when file is)
    bool init = false;
    QString unit; // the unit's serial; may be empty
};

struct Manifest {
    QList<ManifestRow> rows;
    QString error; // empty when the whole manifest can be used
};

struct ManifestOptions {
    bool fileRequired = true; // false when a record store supplies the records
    // The manifest's folder: relative file names are taken from there. Empty:
    // path is file as written.
    QString baseDir;
};

// Reads a CSV manifest (RFC 4180: fields in double quotes may hold commas,
// doubled quotes and line breaks; CRLF or LF; a UTF-8 byte order mark is
// ignored). Blank lines and lines starting with '#' are skipped. A first
// row that names the columns (address, port, file, init, unit, in any order)
// says where each value is; without one the order is address,port,file[,init].
// Unquoted values are trimmed. Every address must be usable as a device
// address, every port 1 to 65535, init one of init, yes, 1, true, no, 0,
// false or empty, and no target (address and port) nor unit may appear
// twice. The first problem found is the error, naming its line, and no rows
// are returned.
Manifest parseManifest(const QByteArray &bytes, const ManifestOptions &options = {});

} // namespace Production

#endif // MANIFEST_H
