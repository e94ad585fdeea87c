#ifndef JOURNAL_H
#define JOURNAL_H

#include <QByteArray>
#include <QString>

// The audit journal: one JSON line per command, appended to a regular file.
class Journal
{
public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();

    // Opens the journal without blocking, creating it when it is missing: a
    // FIFO, a device or a folder is refused, since a reader that never comes
    // would hang the command and a device cannot keep an audit; a symbolic
    // link is refused, never followed. The store's files and the command's
    // inputs are refused before (journalPathProblem() in outputpaths.h).
    bool open(const QString &path, QString *error);
    bool isOpen() const { return fd >= 0; }
    QString path() const { return name; }

    // Appends one line under an exclusive lock, after a line break where the
    // file does not end with one (a line cut by a crash is not glued to the
    // next one); false with the reason when it was not stored whole.
    bool append(const QByteArray &line, QString *error);

    // The whole file, for the memory of written records.
    QByteArray readAll() const;

private:
    int fd = -1;
    QString name;
};

#endif // JOURNAL_H
