/*
 * Checks whether a path may be written under an OutputFileRule, and writes files so that an
 * interrupted write leaves either no file or a complete, synced one. outputFileProblem only
 * reports: it compares the path with the store's files and the command's inputs by resolved folder
 * and by inode, and refuses links and, unless the rule allows it, existing names. saveNewFile
 * creates the name exclusively and removes it when the write fails. saveFileWhole writes a hidden
 * temporary beside the target, then renames or hard-links it into place, falling back to
 * saveNewFile where links are unsupported.
 */
#include "outputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Production
{

namespace
{

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The path with its folder resolved: "a/../b" and a linked folder name the
// same file. The last component is kept as it is.
QString resolved(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = info.absoluteDir().canonicalPath();
    // A folder that does not exist has an empty canonical path, so the unresolved absolute folder
    // is used and two paths into it still compare by their cleaned text.
    const QString base = folder.isEmpty() ? info.absolutePath() : folder;
    return QDir::cleanPath(base + QLatin1Char('/') + info.fileName());
}

// True when both name one existing file (hard links included).
bool sameInode(const QString &a, const QString &b)
{
    struct stat x;
    struct stat y;
    // Any stat failure, such as a name that does not exist yet, gives false, so a new output can
    // only match by name through resolved().
    return ::stat(QFile::encodeName(a).constData(), &x) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool sameFile(const QString &a, const QString &b)
{
    // The name match also covers files that do not exist yet; the inode match covers hard links
    // and other spellings of an existing file.
    return resolved(a) == resolved(b) || sameInode(a, b);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    // write() may take fewer bytes than asked, so the loop resumes at done; EINTR is retried and a
    // zero return is turned into EIO so that errno always names a reason for the caller.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

// A new name in a folder is only durable once the folder is synced.
void syncFolder(const QString &path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure to open or sync the folder is ignored; the file's own bytes were already synced by
    // the caller.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QString outputFileProblem(const QString &path, const OutputFileRule &rule)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    // lstat examines the last component itself, so a dangling link counts as existing and is
    // refused.
    const bool exists = ::lstat(name.constData(), &info) == 0;
    if (exists && S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a symbolic link; a file this program writes is never "
                              "reached through one")
            .arg(path);

    if (!rule.storeFile.isEmpty()) {
        // Companions are checked whether they exist or not, since sameFile also matches by
        // resolved name.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            const QString file = rule.storeFile + QLatin1String(suffix);
            if (sameFile(path, file))
                return *suffix ? QStringLiteral("%1 is %2, a file of the record store %3")
                                     .arg(path, file, rule.storeFile)
                               : QStringLiteral("%1 is the record store's file").arg(path);
        }
    }
    for (const QString &input : rule.inputs)
        if (!input.isEmpty() && sameFile(path, input))
            return QStringLiteral("%1 is also an input of this command; nothing was written")
                .arg(path);

    if (exists) {
        // Refuse rejects any existing name; Replace and Append accept only a regular file.
        if (rule.existing == OutputFileRule::Existing::Refuse)
            return rule.replaceOption.isEmpty()
                       ? QStringLiteral("%1 exists already; it is never overwritten").arg(path)
                       : QStringLiteral("%1 exists already; %2 replaces it")
                             .arg(path, rule.replaceOption);
        if (!S_ISREG(info.st_mode))
            return QStringLiteral("%1 is not a regular file").arg(path);
        return QString();
    }
    // For a new file only the folder's existence is checked; permission is left to the write
    // itself.
    const QFileInfo folder(QFileInfo(path).absolutePath());
    if (!folder.isDir())
        return QStringLiteral("cannot create %1: the folder %2 does not exist")
            .arg(path, folder.filePath());
    return QString();
}

bool saveNewFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL fails on any existing name, a dangling link included.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, systemError(errno));
        return false;
    }
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // errno is saved before close() can change it; when writeAll fails, fsync is skipped, so errno
    // still holds the write's reason.
    const int reason = errno;
    ::close(fd);
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, systemError(reason));
        ::unlink(name.constData());
        return false;
    }
    syncFolder(path);
    return true;
}

bool saveFileWhole(const QString &path, const QByteArray &bytes, bool replace, QString *error)
{
    const QFileInfo info(path);
    QByteArray temp =
        QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    // mkostemp replaces the XXXXXX in temp in place, so temp then holds the real name used by
    // rename, link and unlink.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot create a file beside %1: %2").arg(path, systemError(errno));
        return false;
    }
    // mkostemp makes it readable by its owner only; a report is for anyone.
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    int reason = errno;
    ::close(fd);
    const QByteArray name = QFile::encodeName(path);
    bool named = false;
    if (ok) {
        // rename() replaces the name itself: a link there is never followed.
        // link() refuses any existing name, so that nothing is replaced.
        named = replace ? ::rename(temp.constData(), name.constData()) == 0
                        : ::link(temp.constData(), name.constData()) == 0;
        reason = errno;
    }
    // After a rename the temporary name is gone; otherwise it is removed, also after a successful
    // link, where path keeps the bytes under its own name.
    if (!named || !replace)
        ::unlink(temp.constData());
    // A file system without hard links: a new file written in place.
    if (ok && !named && !replace && (reason == EPERM || reason == ENOTSUP || reason == EMLINK))
        return saveNewFile(path, bytes, error);
    if (!named) {
        *error = reason == EEXIST
                     ? QStringLiteral("%1 exists already; it is never overwritten").arg(path)
                     : QStringLiteral("cannot write %1: %2").arg(path, systemError(reason));
        return false;
    }
    syncFolder(path);
    return true;
}

} // namespace Production
