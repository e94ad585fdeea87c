/*
 * Builds a CSV report with one line per batch row and saves it to a file in one step.
 * batchReportText renders a fixed header and one CRLF-ended line per row. saveBatchReport writes
 * that text through QSaveFile, so the file at path is replaced only when every byte was written
 * and committed.
 */
#include "batchreport.h"

#include "csv.h"

#include <QSaveFile>
#include <QStringList>

namespace Production
{

QByteArray batchReportText(const QList<BatchReportRow> &rows)
{
    QByteArray text("row,address,port,unit,file,product,sha256,result,exit_code,error\r\n");
    for (const BatchReportRow &r : rows) {
        // Numbers go in unquoted and text fields pass through csvCell. A negative exitCode leaves
        // the exit_code cell empty, so exitCode -1 gives two adjacent commas before the error
        // cell.
        const QStringList values{QString::number(r.row),
                                 csvCell(r.address),
                                 QString::number(r.port),
                                 csvCell(r.unit),
                                 csvCell(r.file),
                                 csvCell(r.product),
                                 csvCell(r.sha256),
                                 csvCell(r.result),
                                 r.exitCode >= 0 ? QString::number(r.exitCode) : QString(),
                                 csvCell(r.error)};
        text += values.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    return text;
}

bool saveBatchReport(const QString &path, const QList<BatchReportRow> &rows, QString *error)
{
    QSaveFile file(path);
    const QByteArray text = batchReportText(rows);
    // An open failure, a short write or a failed commit each end in false. Without a commit,
    // QSaveFile drops its temporary file, so an older report at path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write the report %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace Production
