/*
 * Renders batch report rows as CSV and writes it to a file in one piece.
 */
#include "batchreport.h"

#include "csv.h"
#include "outputfile.h"

#include <QStringList>

namespace Production
{

QByteArray batchReportText(const QList<BatchReportRow> &rows)
{
    // The header columns follow the order of the values below; lines end in CRLF and the text is
    // UTF-8.
    QByteArray text("row,address,port,unit,file,product,sha256,result,exit_code,error\r\n");
    for (const BatchReportRow &r : rows) {
        // A negative exit code gives an empty cell, so a row that did not run differs from one
        // that exited with 0.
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

bool saveBatchReport(const QString &path, const QList<BatchReportRow> &rows, bool overwrite,
                     QString *error)
{
    QString why;
    // The reason is gathered locally, so error is only touched on failure and only when it is not
    // null.
    const bool saved = saveFileWhole(path, batchReportText(rows), overwrite, &why);
    if (!saved && error)
        *error = why;
    return saved;
}

} // namespace Production
