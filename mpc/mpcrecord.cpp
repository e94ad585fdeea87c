#include "mpcrecord.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>

MpcRecord::MpcRecord()
{
    clear();
}

bool MpcRecord::assign(const QByteArray &bytes, const QString &name)
{
    clear();
    if (bytes.size() != Size || name.isEmpty())
        return false;
    std::memcpy(record, bytes.constData(), Size);
    path = name;
    return true;
}

void MpcRecord::clear()
{
    path = QString("");
    errorText = QString();
    failure = LoadFailure::None;
    kind = InterfaceUnknown;
    std::memset(record, 0, sizeof record);
}

namespace
{

// Opens a regular file for reading without ever blocking: a FIFO or a device
// node put in the file's place would hang a plain open(). size receives the
// size of what was opened.
bool openRegularFile(QFile &file, const QString &filePath, qint64 *size)
{
#ifdef Q_OS_UNIX
    const int fd =
        ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    *size = qint64(status.st_size);
    return true;
#else
    if (!QFileInfo(filePath).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    *size = file.size();
    return true;
#endif
}

} // namespace

bool MpcRecord::load(const QString &filePath)
{
    failure = LoadFailure::None;
    QFile file(filePath);
    // The size is checked before the file is opened.
    qint64 size = file.size();
    const auto wrongSize = [&] {
        // The size is appended, not substituted with arg(): a path may itself hold "%1".
        errorText = QString("Selected MPC File(") + filePath +
                    QString(") seems Invalid. size is ") + QString::number(size);
        failure = LoadFailure::WrongSize;
        return false;
    };
    if (size != Size)
        return wrongSize();
    if (!openRegularFile(file, filePath, &size)) {
        errorText = QString("Can't Open Selected MPC File(") + filePath + QString(").");
        failure = LoadFailure::CannotOpen;
        path = QString("");
        return false;
    }
    // Replaced by another file since the size was taken.
    if (size != Size) {
        path = QString("");
        return wrongSize();
    }
    if (file.read(record, Size) != Size) {
        errorText = QString("Selected MPC File(") + filePath + QString(") seems Invalid.");
        failure = LoadFailure::ShortRead;
        path = QString("");
        file.close();
        return false;
    }
    file.close();
    path = filePath;
    return true;
}

const char *MpcRecord::productName()
{
    if (path.isEmpty()) {
        kind = InterfaceUnknown;
        return UnknownProductName;
    }
    std::memset(name, 0, sizeof name);
    kind = decodeRecordProduct(record, name);
    return kind == InterfaceUnknown ? UnknownProductName : name;
}

int MpcRecord::interfaceKind()
{
    if (kind != InterfaceUnknown)
        return kind;
    productName(); // for its effect on kind
    return kind;
}
