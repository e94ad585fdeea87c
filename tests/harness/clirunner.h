#ifndef CLIRUNNER_H
#define CLIRUNNER_H

// Runs the built vorla-mpc as a separate program and reads what it printed.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QTemporaryDir;

struct Ran {
    int code = -1; // -2 after a crash, -1 when it did not finish in 60 s
    QByteArray out;
    QByteArray err;
};

QString cliProgram();
Ran runCli(const QStringList &args, const QString &stdinPath = QProcess::nullDevice());

QList<QJsonObject> jsonLines(const QByteArray &bytes);
QJsonObject resultOf(const Ran &ran); // the last JSON line
QSet<QString> keysOf(const QJsonObject &object);

// A UDP port on 127.0.0.1 that nobody listens on.
quint16 deadPort();

// The options that aim vorla-mpc at a simulator, with a short reply wait.
QStringList cliTarget(quint16 port);

// Waits, running the event loop (a program's output arrives through it),
// until cond holds; false after timeoutMs.
bool waitFor(const std::function<bool()> &cond, int timeoutMs = 10000);

// Writes bytes to name in dir and returns the path.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes);

#endif // CLIRUNNER_H
