/*
 * Runs the command-line program as a child process and turns what it prints into data a test can
 * check. runCli returns the exit code and both output streams. jsonLines and resultOf read stdout
 * as one JSON object per line, with the last line taken as the result. The remaining helpers build
 * arguments and files, find an unused port and wait on the event loop.
 */
#include "clirunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

QString cliProgram()
{
    // The program is looked up next to the test binary's folder, in a sibling folder named cli.
    return QCoreApplication::applicationDirPath() + "/../cli/vorla-mpc";
}

Ran runCli(const QStringList &args, const QString &stdinPath)
{
    QProcess process;
    process.setStandardInputFile(stdinPath);
    process.start(cliProgram(), args);
    Ran ran;
    // After 60 s the child is killed and an empty Ran with code -1 is returned, its output
    // discarded.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return ran;
    }
    ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    ran.out = process.readAllStandardOutput();
    ran.err = process.readAllStandardError();
    return ran;
}

QList<QJsonObject> jsonLines(const QByteArray &bytes)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // A line that fails to parse still adds an empty object after the warning, so there is one
        // entry for each non-empty line.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            qWarning("not a JSON object: %s", line.constData());
        objects.append(document.object());
    }
    return objects;
}

QJsonObject resultOf(const Ran &ran)
{
    const QList<QJsonObject> objects = jsonLines(ran.out);
    return objects.isEmpty() ? QJsonObject() : objects.last();
}

QSet<QString> keysOf(const QJsonObject &object)
{
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

quint16 deadPort()
{
    QUdpSocket socket;
    socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
    // The socket closes when it goes out of scope, so once this returns nothing is bound to the
    // port the system chose.
    return socket.localPort();
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

QStringList cliTarget(quint16 port)
{
    return {"-a", "127.0.0.1", "-p", QString::number(port), "--timeout", "300"};
}

bool waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // cond is checked before the clock, so a condition that already holds returns true even with
    // timeoutMs 0.
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}
