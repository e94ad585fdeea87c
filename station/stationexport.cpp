/*
 * Lets the operator save one station's attempts of the shift as a CSV file. A save dialog offers a
 * name in the last export folder, the chosen path gets a .csv suffix when it needs one, and the
 * rows are streamed from the store into a QSaveFile. The folder is updated and the row count
 * reported only when both the export and the commit succeed; any other outcome shows a warning.
 */
#include "stationexport.h"

#include "recordstore.h"
#include "stationview.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QStandardPaths>

void StationExport::shiftAttempts(QWidget *parent, RecordStore &store, const QString &station,
                                  const QDateTime &shiftStart, QString *folder)
{
    // With no earlier folder, the dialog starts in the user's Documents location.
    const QString where = folder->isEmpty()
                              ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                              : *folder;
    const QString chosen = QFileDialog::getSaveFileName(
        parent, tr("Export the shift's attempts"),
        QDir(where).filePath(Production::shiftExportName(station, shiftStart)),
        tr("CSV files (*.csv)"));
    // Cancelling the dialog gives an empty path, and nothing is written.
    if (chosen.isEmpty())
        return;
    const QString path = Production::withCsvSuffix(chosen);
    // Written as the store hands the rows over: a shift may be long.
    QSaveFile file(path);
    Production::ShiftExport written;
    if (file.open(QIODevice::WriteOnly)) {
        written = Production::eachShiftAttemptCsv(
            store, station, shiftStart,
            [&file](const QString &line) { file.write(line.toUtf8()); });
        if (written.ok() && file.commit()) {
            *folder = QFileInfo(path).absolutePath();
            QMessageBox::information(
                parent, tr("Export"),
                tr("%n attempt(s) of this shift saved to %1.", nullptr, written.rows)
                    .arg(QDir::toNativeSeparators(path)));
            return;
        }
    }
    // A failed store read reports the store's error; otherwise the file's own error is shown.
    QMessageBox::warning(parent, tr("Export"),
                         tr("The attempts could not be written to %1: %2")
                             .arg(QDir::toNativeSeparators(path),
                                  written.ok() ? file.errorString() : written.error));
}
