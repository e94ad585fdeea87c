#ifndef CLITEXT_H
#define CLITEXT_H

// Byte and text work of vorla-mpc that needs no device: exit codes, JSON
// lines, the journal's memory of written records.
// Header-only, so that tests include it directly.

#include "results.h"
#include "target.h"
#include "unitend.h"
#include "unitjob.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>

namespace Cli
{

// The exit code of an outcome: the production layer decides it for every
// front end.
inline int exitCodeFor(Outcome outcome)
{
    return Production::unitEndExitCode(Production::unitEndFor(outcome));
}

// The word the result and the journal give for an outcome.
inline QString outcomeName(Outcome outcome)
{
    return Production::unitEndWord(Production::unitEndFor(outcome));
}

// A result's "exit_code": null for an end that has none (a job that never ran).
inline QJsonValue exitCodeJson(Production::UnitEnd end)
{
    return Production::unitEndHasExitCode(end) ? QJsonValue(Production::unitEndExitCode(end))
                                               : QJsonValue(QJsonValue::Null);
}

// Whether a result's "exit_code" says done; null (not run) is not.
inline bool exitCodeIsDone(const QJsonValue &code)
{
    return !code.isNull() && code.toInt(ExitInternal) == ExitDone;
}

// The one human line of a device command's result object: the target, the
// product where known, then what happened, e.g.
// "127.0.0.1:4660 VX10XG: done, 24 bytes written, verified" or
// "127.0.0.1:4660: failed (device not reachable): no reply after 5000 ms".
inline QString outcomeLine(const QJsonObject &r)
{
    QString line = r.value(QStringLiteral("address")).toString() + QLatin1Char(':') +
                   QString::number(r.value(QStringLiteral("port")).toInt());
    const QString command = r.value(QStringLiteral("command")).toString();
    const QJsonValue product = r.value(QStringLiteral("product"));
    if (product.isString() && command != QLatin1String("read"))
        line += QLatin1Char(' ') + product.toString();
    line += QStringLiteral(": ");
    const QString result = r.value(QStringLiteral("result")).toString();
    const int code = r.value(QStringLiteral("exit_code")).toInt(ExitInternal);
    using Production::UnitEnd;
    using Production::unitEndWord;
    if (result == unitEndWord(UnitEnd::NotRun))
        return line + QStringLiteral("not run");
    if (code != ExitDone) {
        line += QStringLiteral("failed (%1)").arg(exitCodeMeaning(code));
        const QJsonValue error = r.value(QStringLiteral("error"));
        if (error.isString() && !error.toString().isEmpty())
            line += QStringLiteral(": ") + error.toString();
        return line;
    }
    const QString verified =
        r.value(QStringLiteral("verified")).toBool() ? QStringLiteral(", verified") : QString();
    const int bytes = r.value(QStringLiteral("bytes_written")).toInt();
    if (command == QLatin1String("check"))
        return line + QStringLiteral("file and device match");
    if (command == QLatin1String("read") && !product.isString())
        return line +
               QStringLiteral("%1 device, EEPROM %2, record places %3")
                   .arg(r.value(QStringLiteral("device")).toString(),
                        r.value(QStringLiteral("eeprom")).toString(QStringLiteral("unknown")),
                        r.value(QStringLiteral("kind")).toString());
    if (command == QLatin1String("read"))
        return line +
               QStringLiteral("%1 device, EEPROM %2, record of %3 (%4): %5")
                   .arg(r.value(QStringLiteral("device")).toString(),
                        r.value(QStringLiteral("eeprom")).toString(QStringLiteral("unknown")),
                        product.toString(), r.value(QStringLiteral("kind")).toString(),
                        r.value(QStringLiteral("record")).toString());
    if (result == unitEndWord(UnitEnd::DryRun))
        return line + QStringLiteral("would be written (dry run%1)")
                          .arg(r.value(QStringLiteral("initialized")).toBool()
                                   ? QStringLiteral(", EEPROM to be initialized")
                                   : QString());
    if (result == unitEndWord(UnitEnd::SkippedDone))
        return line + QStringLiteral("skipped, the store shows it done");
    if (r.value(QStringLiteral("skipped")).toBool())
        return line + QStringLiteral("already installed, nothing written");
    if (command == QLatin1String("clear"))
        return line + QStringLiteral("done, %1 bytes erased%2").arg(bytes).arg(verified);
    if (command == QLatin1String("restore"))
        return line + QStringLiteral("done, %1 bytes restored%2").arg(bytes).arg(verified);
    return line + QStringLiteral("done, %1 bytes written%2%3")
                      .arg(bytes)
                      .arg(r.value(QStringLiteral("initialized")).toBool()
                               ? QStringLiteral(", EEPROM initialized")
                               : QString())
                      .arg(verified);
}

// A port text: decimal 1 to 65535; 0 when it is anything else.
inline int parsePort(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 && text.trimmed() == text ? port : 0;
}

// The --timeout text: 1 to 600000 ms; 0 when it is anything else.
inline int parseTimeout(const QString &text)
{
    bool ok = false;
    const int ms = text.toInt(&ok, 10);
    return ok && ms >= 1 && ms <= 600000 ? ms : 0;
}

// Operation texts use CRLF line ends; the terminal wants newlines.
inline QString terminalText(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Writes bytes to a stream at once: results, prompts and progress interleave.
inline void writeNow(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

inline QByteArray jsonLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace Cli

#endif // CLITEXT_H
