#ifndef PRODUCTION_OUTPUTFILE_H
#define PRODUCTION_OUTPUTFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Production
{

// The one rule for every file the tool writes (a batch report, a backup, a
// read's bytes, a new journal). Such a file is never
//  - the record store's file or its companions (PATH-wal, PATH-shm,
//    PATH-journal), whether they exist or not;
//  - one of the command's inputs (record files, manifest, journal, backup);
//  - reached through a symbolic link (the last component a link, even a
//    dangling one);
//  - an existing file, unless the caller says it may be replaced or
//    appended to; it must then be a regular file.
// Paths are compared with their folders resolved, so that "a/../b" and a
// linked folder name the same file, and existing files by their inode, so
// that a hard link is the same file too.
struct OutputFileRule {
    enum class Existing {
        Refuse,  // a new file only
        Replace, // an existing regular file is replaced whole (batch --overwrite)
        Append,  // an existing regular file is appended to (the journal)
    };

    // The SQLite file of the store the command uses or would use; empty
    // when the store has no file.
    QString storeFile;
    QStringList inputs; // empty entries are left out
    Existing existing = Existing::Refuse;
    // The option that allows replacing, named in the refusal ("--overwrite").
    QString replaceOption;
};

// Empty when path may be written under rule; else why not, naming path.
QString outputFileProblem(const QString &path, const OutputFileRule &rule);

// Creates path (it must not exist; a link at path is not followed), writes
// bytes and syncs them to disk; a half-written file is removed.
bool saveNewFile(const QString &path, const QByteArray &bytes, QString *error);

// Writes bytes to a temporary file in path's folder, syncs it and gives it
// path's name: a reader sees the old file or the new one, never a part.
// With replace an existing path is replaced (a link at path is replaced, its
// target left alone); without, an existing path is left alone and refused.
bool saveFileWhole(const QString &path, const QByteArray &bytes, bool replace, QString *error);

} // namespace Production

#endif // PRODUCTION_OUTPUTFILE_H
