#include "fixturelock.h"

#include "recordstore.h"
#include "target.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Readable by every local user: a command of another account must see the hold.
constexpr mode_t LockFileMode = 0644;

// One file per fixture in a folder every user of the host can lock in.
QString lockPath(const QString &key)
{
    const QString folder = FixtureLock::folder();
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 01777) == 0)
        ::chmod(name.constData(), 01777); // the umask took bits away
    QString safe = key;
    safe.replace(QLatin1Char(':'), QLatin1Char('-'));
    return folder + QLatin1Char('/') + safe + QStringLiteral(".lock");
}

int openLockFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW: a link planted in the shared folder is never followed.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LockFileMode);
    if (fd >= 0) {
        // A umask such as 077 would hide the file from other users' commands.
        struct stat info;
        if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
            (info.st_mode & 0777) != LockFileMode)
            ::fchmod(fd, LockFileMode);
    } else if (errno == EACCES) { // another user's file: locking needs no write access
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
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

// The local lock, exclusive; -1 with error set when it cannot be had.
int lockLocally(const QString &key, QString *error)
{
    const QString path = lockPath(key);
    const int file = openLockFile(path);
    if (file < 0) {
        *error = QStringLiteral("the fixture lock %1 cannot be opened: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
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
        *error = QStringLiteral("the fixture %1 is held by %2").arg(key, readHolder(file));
        ::close(file);
        return -1;
    }
    return file;
}

// The lock file as no other computer's can be named: this boot of this
// kernel, and the file's device and inode. Empty when it cannot be told.
QString lockNameOf(int fd)
{
    // A /proc file shows size 0: read it as a stream.
    char boot[64] = {};
    const int bootFile = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    const ssize_t n = bootFile < 0 ? -1 : ::read(bootFile, boot, sizeof boot - 1);
    if (bootFile >= 0)
        ::close(bootFile);
    struct stat info;
    if (n <= 0 || ::fstat(fd, &info) != 0)
        return QString();
    const QString bootId = QString::fromLatin1(boot, int(n)).trimmed();
    return QStringLiteral("%1 %2 %3")
        .arg(bootId)
        .arg(quint64(info.st_dev))
        .arg(quint64(info.st_ino));
}

} // namespace

QString fixtureKey(const Target &target)
{
    return QStringLiteral("%1:%2")
        .arg(QHostAddress(target.address.toIPv4Address()).toString())
        .arg(target.wirePort());
}

QString FixtureLock::folder()
{
    // /run/lock is the system's folder for lock files; a root without it
    // (a container) has /tmp. Either is fixed, never $TMPDIR.
    static const QString chosen = QFileInfo(QStringLiteral("/run/lock")).isDir()
                                      ? QStringLiteral("/run/lock/vorla-mpc-fixtures")
                                      : QStringLiteral("/tmp/vorla-mpc-fixtures");
    return chosen;
}

FixtureLock::~FixtureLock()
{
    release();
}

bool FixtureLock::hold(const Target &target, RecordStore *store, const QString &holder,
                       QString *error)
{
    release();
    key = fixtureKey(target);
    const int file = lockLocally(key, error);
    if (file < 0)
        return false;
    const QByteArray text = QStringLiteral("station %1 (pid %2)")
                                .arg(holder)
                                .arg(QCoreApplication::applicationPid())
                                .toUtf8();
    // In another user's file the hold stands without its holder's name.
    const bool named = ::ftruncate(file, 0) == 0 &&
                       ::pwrite(file, text.constData(), size_t(text.size()), 0) == text.size();
    Q_UNUSED(named)
    fd = file;
    lockName = lockNameOf(file);
    if (!store || holdInStore(store, holder, error))
        return true;
    release();
    return false;
}

bool FixtureLock::holdInStore(RecordStore *store, const QString &holder, QString *error)
{
    const HoldLookup taken = store->takeHold(
        HoldKind::Fixture, key,
        QStringLiteral("station %1 on %2").arg(holder, store->currentActor().host), lockName);
    if (!taken.ok()) {
        *error = taken.error;
        return false;
    }
    heldIn = store;
    return true;
}

void FixtureLock::release()
{
    if (heldIn)
        heldIn->releaseHold(HoldKind::Fixture, key);
    heldIn = nullptr;
    if (fd < 0)
        return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
    lockName.clear();
}

QString FixtureLock::holderOf(const Target &target, RecordStore *store)
{
    const QString key = fixtureKey(target);
    const QByteArray name = QFile::encodeName(lockPath(key));
    QString holder;
    const int file = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file >= 0) {
        if (::flock(file, LOCK_SH | LOCK_NB) != 0)
            holder = readHolder(file);
        ::close(file);
    }
    if (holder.isEmpty() && store && store->isOpen())
        holder = store->holderOf(HoldKind::Fixture, key).holder;
    return holder;
}
