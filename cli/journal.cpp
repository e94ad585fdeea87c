/*
 * Journal appends lines to a file that other processes may share, keeping one descriptor from open
 * until it is destroyed. open refuses symbolic links and anything that is not a regular file, and
 * creates the file when it is missing. append holds an exclusive flock while it writes, so lines
 * from different processes do not interleave, and it fsyncs each line. readAll reads the whole
 * file back through the same descriptor. append and readAll rely on the descriptor that a
 * successful open set.
 */
#include "journal.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

Journal::~Journal()
{
    if (fd >= 0)
        ::close(fd);
}

bool Journal::open(const QString &path, QString *error)
{
    name = path;
    const QByteArray file = QFile::encodeName(path);
    struct stat info;
    // lstat looks at the path itself, not a link's target. A missing file makes lstat fail, which
    // passes here and leads on to creation.
    if (::lstat(file.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *error = S_ISLNK(info.st_mode)
                     ? QStringLiteral("the journal %1 is a symbolic link").arg(path)
                     : QStringLiteral("the journal %1 is not a regular file").arg(path);
        return false;
    }
    // An existing journal is appended to; a missing one is created, never
    // through a link (O_NOFOLLOW, O_EXCL).
    const int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    fd = ::open(file.constData(), flags);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL fails if anything already exists at the path, a link included, so creation never
        // follows one.
        fd = ::open(file.constData(), flags | O_CREAT | O_EXCL, 0644);
        // Another process created it in between: append to theirs.
        if (fd < 0 && errno == EEXIST)
            fd = ::open(file.constData(), flags);
    }
    if (fd < 0) {
        *error =
            errno == ELOOP
                ? QStringLiteral("the journal %1 is a symbolic link").arg(path)
                : QStringLiteral("cannot append to the journal %1: %2").arg(path, systemError());
        return false;
    }
    // It may have been swapped for something else between the two looks.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
        *error = QStringLiteral("the journal %1 is not a regular file").arg(path);
        return false;
    }
    return true;
}

bool Journal::append(const QByteArray &line, QString *error)
{
    if (::flock(fd, LOCK_EX) != 0) {
        *error = systemError();
        return false;
    }
    QByteArray bytes = line;
    struct stat info;
    // Starting with '\n' means an empty file, or a failed read, adds nothing. When the file's last
    // byte is not a newline, one is prepended so the new line starts on a line of its own.
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 &&
        ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        bytes.prepend('\n');
    qint64 done = 0;
    bool ok = true;
    // The loop handles short writes and retries on EINTR. A zero return counts as failure so the
    // loop cannot spin.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? systemError() : QStringLiteral("nothing written");
            ok = false;
            break;
        }
        done += n;
    }
    if (ok && ::fsync(fd) != 0) {
        *error = systemError();
        ok = false;
    }
    ::flock(fd, LOCK_UN);
    return ok;
}

QByteArray Journal::readAll() const
{
    QByteArray bytes;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        // pread reads from offset 0 without moving the descriptor's offset, and takes no lock. The
        // loop stops at the end of the file or on a read error, returning whatever was read so
        // far.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0)
            break;
        bytes.append(buffer, int(n));
        offset += n;
    }
    return bytes;
}
