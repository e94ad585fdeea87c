#ifndef BATCHREPORT_H
#define BATCHREPORT_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace Production
{

// One manifest row as the batch report shows it. A row starts as not run;
// the front end fills it in when its job ends, so that a report written
// after an interrupt shows the rows that never ran.
struct BatchReportRow {
    int row = 0; // 1-based, in manifest order
    QString address;
    int port = 0;
    QString unit;
    QString file;
    QString product;
    QString sha256;
    QString result = QStringLiteral("not-run");
    int exitCode = -1; // < 0: no exit code (the row did not run)
    QString error;
};

// The report as CSV (RFC 4180, CRLF line ends): a header line, then one line
// per row in the order given. Text values go through csvCell() (csv.h):
// formulas are defused, control characters escaped, values quoted as needed;
// row, port and exit code are plain numbers.
QByteArray batchReportText(const QList<BatchReportRow> &rows);

// Writes the report whole (saveFileWhole() in outputfile.h): a reader never
// sees half a report. An existing file is replaced only with overwrite.
// False, with the reason in error, when it cannot be written.
bool saveBatchReport(const QString &path, const QList<BatchReportRow> &rows, bool overwrite,
                     QString *error);

} // namespace Production

#endif // BATCHREPORT_H
