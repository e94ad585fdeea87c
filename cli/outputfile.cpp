/*
 * Checks a path the command line is about to write, then creates it as a new file.
 * outputPathProblem compares the path, with its folder resolved, against every input and refuses
 * anything already there. saveNewFile then creates it exclusively, writes all bytes, syncs, and
 * removes the file it made when any step fails.
 */
#include "outputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// The path with its folder resolved, so that "a/../b" and a link to the
// folder name the same file.
QString resolved(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = info.absoluteDir().canonicalPath();
    // canonicalPath is empty when the folder does not exist, so the absolute folder is used as
    // written; e.g. "out/../rec.bin" run in an existing /w resolves to /w/rec.bin.
    const QString base = folder.isEmpty() ? info.absolutePath() : folder;
    return QDir::cleanPath(base + QLatin1Char('/') + info.fileName());
}

} // namespace

QString outputPathProblem(const QString &path, const QStringList &inputs)
{
    const QString target = resolved(path);
    for (const QString &input : inputs)
        if (!input.isEmpty() && resolved(input) == target)
            return QStringLiteral("%1 is also an input of this command; nothing was written")
                .arg(path);
    // A dangling link reports exists() as false, so isSymLink is asked too.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
        return QStringLiteral("%1 exists already; it is never overwritten").arg(path);
    return QString();
}

bool saveNewFile(const QString &path, const QByteArray &bytes, QString *error)
{
    // O_CREAT with O_EXCL fails on any name already present, a symbolic link included, so nothing
    // is ever overwritten or followed.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    // On failure, the partly written file is removed so that a retry can create it again.
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, reason);
        ::unlink(QFile::encodeName(path).constData());
    }
    return ok;
}
