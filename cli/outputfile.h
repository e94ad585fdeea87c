#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files the command line writes (backups, read -o): always new files, never
// one of the command's inputs.

// Empty when path may be written; else why not: it exists already, or it
// names one of the inputs (the record file, the journal, the manifest).
QString outputPathProblem(const QString &path, const QStringList &inputs);

// Creates path (it must not exist), writes bytes and syncs them to disk.
bool saveNewFile(const QString &path, const QByteArray &bytes, QString *error);

#endif // OUTPUTFILE_H
