/*
 * Provides two scoped captures for tests. One swaps in a Qt message handler that stores each
 * message in a shared list. The other points file descriptor 2 at a temporary file. Each undoes
 * its change in its destructor.
 */
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{

// The message handler is a plain function, so the captured lines live here.
// Captures may nest: the inner one collects into the same list.
QMutex logMutex;
QList<QPair<QtMsgType, QString>> captured;
int activeCaptures = 0;

// Stores the bare message and does not pass it on to the previous handler, so nothing reaches the
// console during a capture.
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&logMutex);
    captured.append(qMakePair(type, message));
}

} // namespace

DebugLogCapture::DebugLogCapture()
{
    QMutexLocker lock(&logMutex);
    // Only the outermost capture empties the list; an inner one keeps what was collected before
    // it.
    if (activeCaptures++ == 0)
        captured.clear();
    previous = qInstallMessageHandler(captureMessage);
}

DebugLogCapture::~DebugLogCapture()
{
    QMutexLocker lock(&logMutex);
    --activeCaptures;
    // Restores the handler that was current when this capture began, so nested captures must end
    // in reverse order.
    qInstallMessageHandler(previous);
}

QStringList DebugLogCapture::lines() const
{
    QMutexLocker lock(&logMutex);
    QStringList result;
    for (const auto &entry : captured)
        result << entry.second;
    return result;
}

QStringList DebugLogCapture::lines(QtMsgType type) const
{
    QMutexLocker lock(&logMutex);
    QStringList result;
    for (const auto &entry : captured)
        if (entry.first == type)
            result << entry.second;
    return result;
}

void DebugLogCapture::clear()
{
    QMutexLocker lock(&logMutex);
    captured.clear();
}

StderrCapture::StderrCapture()
{
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/stderr-XXXXXX"));
    const int fileFd = mkstemp(pattern.data());
    if (fileFd < 0)
        return; // text() stays empty; the test comparing it fails
    path = QFile::decodeName(pattern);
    // Flushing first sends text already buffered for stderr to the old destination instead of into
    // the file.
    fflush(stderr);
    savedFd = dup(STDERR_FILENO);
    dup2(fileFd, STDERR_FILENO);
    // Descriptor 2 now holds the file open, so the descriptor from mkstemp is no longer needed.
    close(fileFd);
}

StderrCapture::~StderrCapture()
{
    if (savedFd >= 0) {
        fflush(stderr);
        dup2(savedFd, STDERR_FILENO);
        close(savedFd);
    }
    if (!path.isEmpty())
        QFile::remove(path);
}

QString StderrCapture::text()
{
    fflush(stderr);
    QFile file(path);
    // The file is opened afresh and read from its start, so everything written since the
    // constructor comes back.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}
