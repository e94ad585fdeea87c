#include "batchreport.h"

#include <QSaveFile>
#include <QStringList>

namespace Production
{

namespace
{

QString csvValue(const QString &value)
{
    const bool quote = value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) ||
                       value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) ||
                       value != value.trimmed();
    if (!quote)
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QByteArray batchReportText(const QList<BatchReportRow> &rows)
{
    QByteArray text("row,address,port,unit,file,product,sha256,result,exit_code,error\r\n");
    for (const BatchReportRow &r : rows) {
        const QStringList values{QString::number(r.row),
                                 csvValue(r.address),
                                 QString::number(r.port),
                                 csvValue(r.unit),
                                 csvValue(r.file),
                                 csvValue(r.product),
                                 csvValue(r.sha256),
                                 csvValue(r.result),
                                 r.exitCode >= 0 ? QString::number(r.exitCode) : QString(),
                                 csvValue(r.error)};
        text += values.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    return text;
}

bool saveBatchReport(const QString &path, const QList<BatchReportRow> &rows, QString *error)
{
    QSaveFile file(path);
    const QByteArray text = batchReportText(rows);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write the report %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace Production
