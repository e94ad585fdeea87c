#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QString>
#include <QStringList>

// Captures Qt's debug log (each message as one entry) while alive.
class DebugLogCapture
{
public:
    DebugLogCapture();
    ~DebugLogCapture();
    QStringList lines() const;               // every message, as formatted by the caller
    QStringList lines(QtMsgType type) const; // only messages of one type, e.g. QtDebugMsg
    void clear();

private:
    QtMessageHandler previous = nullptr;
};

// Redirects the process's standard error (file descriptor 2, so fprintf and
// perror land here too) into a file while alive.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    QString text(); // everything written so far
private:
    int savedFd = -1;
    QString path;
};

#endif // LOGCAPTURE_H
