#include "fixturelock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// One file per fixture in a folder every user of the host can lock in.
QString lockPath(const QString &address, int port)
{
    const QString folder = QDir::tempPath() + QStringLiteral("/vorla-mpc-fixtures");
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 01777) == 0)
        ::chmod(name.constData(), 01777); // the umask took bits away
    QString safe = address;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    return folder + QStringLiteral("/%1-%2.lock").arg(safe).arg(port);
}

int openLockFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW: a link planted in the shared folder is never followed.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) // another user's file: locking needs no write access
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

QString readHolder(int fd)
{
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return QStringLiteral("another station");
    return QString::fromUtf8(buffer, int(n)).trimmed();
}

} // namespace

FixtureLock::~FixtureLock()
{
    release();
}

bool FixtureLock::hold(const QString &address, int port, const QString &holder, QString *error)
{
    release();
    const QString path = lockPath(address, port);
    const int file = openLockFile(path);
    if (file < 0) {
        *error = QStringLiteral("the fixture lock %1 cannot be opened: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A moment's retry: a write asking who holds the fixture locks it shared
    // for an instant.
    bool locked = false;
    for (int attempt = 0; attempt < 5 && !locked; ++attempt) {
        locked = ::flock(file, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno == EWOULDBLOCK)
            ::usleep(20000);
    }
    if (!locked) {
        *error = QStringLiteral("the fixture %1:%2 is held by %3")
                     .arg(address)
                     .arg(port)
                     .arg(readHolder(file));
        ::close(file);
        return false;
    }
    const QByteArray text = QStringLiteral("station %1 (pid %2)")
                                .arg(holder)
                                .arg(QCoreApplication::applicationPid())
                                .toUtf8();
    // In another user's file the hold stands without its holder's name.
    const bool named = ::ftruncate(file, 0) == 0 &&
                       ::pwrite(file, text.constData(), size_t(text.size()), 0) == text.size();
    Q_UNUSED(named)
    fd = file;
    return true;
}

void FixtureLock::release()
{
    if (fd < 0)
        return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}

QString FixtureLock::holderOf(const QString &address, int port)
{
    const QByteArray name = QFile::encodeName(lockPath(address, port));
    const int file = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return QString(); // never held
    QString holder;
    if (::flock(file, LOCK_SH | LOCK_NB) != 0)
        holder = readHolder(file);
    ::close(file);
    return holder;
}
