#ifndef OUTPUT_H
#define OUTPUT_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct Options;

// Standard output and standard error of vorla-mpc. A closed output (a pipe
// whose reader went away) is ignored: the device work goes on safely.
void printStdout(const QByteArray &bytes);
void printError(const QString &text); // "vorla-mpc: text" on standard error
// Human text on standard output. It and printError show what came from units,
// operators and records escaped (safeLines): no control reaches the terminal.
void printText(const QString &text);

// A device command's result: with --json its JSON line; otherwise its one
// human line, on standard output when done (not with --quiet), on standard
// error when failed.
void printResult(const Options &o, const QJsonObject &result);

// Debug lines of the operations and the client: shown with --verbose or
// VORLA_MPC_DEBUG=1; warnings always.
void installMessageHandler();
void setVerboseMessages(bool verbose);

#endif // OUTPUT_H
