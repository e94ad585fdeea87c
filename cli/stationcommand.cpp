// vorla-mpc station: the production loop of a one-fixture line on the
// command line. The loop decides everything; this file shows it: a banner on
// a terminal, otherwise one JSON or human line per unit.

#include "clitext.h"
#include "commandline.h"
#include "commands.h"
#include "journal.h"
#include "output.h"
#include "recordstore.h"
#include "safetext.h"
#include "station.h"
#include "storeurl.h"
#include "terminaloperator.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace Cli;
using namespace Production;

namespace
{

// Five rows of block letters, readable from a metre away.
QStringList bigWord(const QString &word)
{
    static const QHash<QChar, QStringList> glyphs{
        {'P', {"#### ", "#   #", "#### ", "#    ", "#    "}},
        {'A', {" ### ", "#   #", "#####", "#   #", "#   #"}},
        {'S', {" ####", "#    ", " ### ", "    #", "#### "}},
        {'F', {"#####", "#    ", "#### ", "#    ", "#    "}},
        {'I', {"#####", "  #  ", "  #  ", "  #  ", "#####"}},
        {'L', {"#    ", "#    ", "#    ", "#    ", "#####"}},
    };
    QStringList rows{QString(), QString(), QString(), QString(), QString()};
    for (const QChar c : word)
        for (int i = 0; i < 5; ++i)
            rows[i] += glyphs.value(c).value(i) + QStringLiteral("  ");
    return rows;
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonValue hexOrNull(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QJsonValue(QJsonValue::Null)
                           : QJsonValue(QString::fromLatin1(bytes.toHex()));
}

// The journal's user, as the other commands name it: the account, else $USER.
QString userName()
{
    if (const passwd *pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

// Standard input as whole lines of any length, waited for no longer than
// asked, so that the loop can look whether the unit is still there and a stop
// ends the wait at once. Input read past a line waits for the next question,
// unless it is the same serial typed again: a double scan would otherwise
// answer the next unit's question with this unit's serial, and every unit
// after it with the one before.
class SerialInput
{
public:
    enum class Got { Line, Nothing, Ended };

    Got next(int waitMs, QString *line)
    {
        // Short polls: a stop signal delivered to another thread is seen too.
        constexpr int SliceMs = 50;
        QElapsedTimer timer;
        timer.start();
        readWaiting();
        for (;;) {
            if (takeLine(line)) {
                if (typed())
                    dropRepeats(*line);
                return Got::Line;
            }
            if (ended)
                return Got::Ended;
            const qint64 left = waitMs - timer.elapsed();
            if (cliStopSignal != 0 || left <= 0)
                return Got::Nothing;
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&input, 1, int(qMin<qint64>(left, SliceMs)));
            if (ready > 0)
                readSome();
            else if (ready < 0 && errno != EINTR)
                ended = true;
        }
    }

    // The input typed for a question that was withdrawn: what was read, what
    // waits in a pipe and a terminal's pending line. A file's lines were not
    // typed for any one unit: they stay for the next ones.
    void drop()
    {
        if (!typed())
            return;
        if (isatty(STDIN_FILENO))
            tcflush(STDIN_FILENO, TCIFLUSH);
        readWaiting();
        buffered.clear();
    }

private:
    // A terminal or a pipe: lines typed or scanned for the unit asked about.
    static bool typed()
    {
        struct stat file;
        return !(fstat(STDIN_FILENO, &file) == 0 && S_ISREG(file.st_mode));
    }

    // What waits in the pipe now, without waiting for more.
    void readWaiting()
    {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        while (!ended && ::poll(&input, 1, 0) > 0)
            readSome();
    }

    // Whole lines right after the one taken that repeat it.
    void dropRepeats(const QString &taken)
    {
        for (;;) {
            const int end = buffered.indexOf('\n');
            if (end < 0 || QString::fromLocal8Bit(buffered.left(end)).trimmed() != taken)
                return;
            buffered.remove(0, end + 1);
        }
    }

    bool takeLine(QString *line)
    {
        int end = buffered.indexOf('\n');
        // The last line may end without a newline.
        if (end < 0 && ended && !buffered.isEmpty())
            end = buffered.size();
        if (end < 0)
            return false;
        *line = QString::fromLocal8Bit(buffered.left(end)).trimmed();
        buffered.remove(0, end + 1);
        return true;
    }

    void readSome()
    {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count > 0)
            buffered.append(chunk, int(count));
        else if (count == 0 || (errno != EINTR && errno != EAGAIN))
            ended = true;
    }

    QByteArray buffered; // read, not yet taken as a line
    bool ended = false;
};

class CliStation : public StationFrontEnd
{
public:
    CliStation(const Options &o, const QString &store, const QString &name, Journal &journal)
        : o(o), store(store), name(name), journal(journal), user(userName())
    {
        terminal = isatty(STDOUT_FILENO) != 0 && !o.json;
        colour = terminal && !qEnvironmentVariableIsSet("NO_COLOR");
    }

    void phaseChanged(StationPhase phase) override
    {
        // Once when the outage or the question begins, however often the
        // loop looks again.
        const bool begins = phase != lastPhase;
        lastPhase = phase;
        if (phase == StationPhase::StoreWaiting && begins)
            printError(QStringLiteral("store unreachable, waiting"));
        else if (phase == StationPhase::AskingSerial && begins)
            prompt();
        else if (phase == StationPhase::Waiting && terminal && !o.quiet)
            printStdout(QStringLiteral("waiting for a unit at %1:%2… (%3 available)\n")
                            .arg(o.address)
                            .arg(o.port)
                            .arg(availableText())
                            .toLocal8Bit());
        else if (phase == StationPhase::Removing && terminal && !o.quiet)
            printStdout(lastFailed && o.unitPrompt && offersRescan()
                            ? QByteArrayLiteral("remove the unit, or scan its serial again\n")
                            : QByteArrayLiteral("remove the unit\n"));
    }

    void poolChanged(const QMap<QString, int> &counts, bool) override { available = counts; }

    bool waitForSerial(int waitMs, QString *serial) override
    {
        switch (input.next(waitMs, serial)) {
        case SerialInput::Got::Line:
            return true;
        case SerialInput::Got::Ended:
            // No serial will come: the station stops.
            inputEnded = true;
            break;
        case SerialInput::Got::Nothing:
            break;
        }
        return false;
    }

    // At a terminal, a failed unit's serial may be scanned again while the
    // unit is still in the fixture (the first scan read another unit's
    // label): it is written again in the same stay. Lines from a pipe or a
    // file wait for the next unit, one per unit as they stand.
    bool offersRescan() const override { return isatty(STDIN_FILENO) != 0; }
    bool waitForRescan(int waitMs, QString *serial) override
    {
        return waitForSerial(waitMs, serial);
    }

    void serialWithdrawn() override
    {
        printError(QStringLiteral("unit removed; serial not taken"));
        input.drop();
    }

    void serialRefused(const QString &why) override
    {
        printError(why);
        prompt();
    }

    void unitFinished(const UnitResult &r) override
    {
        ++(r.pass ? (r.alreadyInstalled ? skipped : done) : failed);
        lastFailed = !r.pass;
        if (journal.isOpen())
            appendJournal(r);
        if (o.json) {
            printStdout(jsonLine(json(r)));
        } else if (terminal) {
            banner(r);
        } else if (r.pass && !o.quiet) {
            printText(line(r) + QLatin1Char('\n'));
        } else if (!r.pass) {
            printError(line(r));
        }
    }

    void warning(const QString &text) override
    {
        if (!o.quiet || text.startsWith(QStringLiteral("no record left")))
            printError(text);
    }

    bool stopRequested() override { return cliStopSignal != 0 || inputEnded || journalFailed; }

    bool lastFailed = false; // the last unit's result, shown now
    // A unit whose journal line could not be stored ends the station: no
    // unit is written without its audit.
    bool journalFailed = false;

    // The run's closing line, as a batch ends with its own.
    void summary(int exitCode) const
    {
        const int units = done + failed + skipped;
        // A run that never got to a unit or a stop has said why already, and
        // --once's one unit its line.
        if (o.json || o.once || (o.quiet && exitCode == ExitDone) || (units == 0 && !cliStopSignal))
            return;
        printText(QStringLiteral("%1 unit%2: %3 done, %4 failed, %5 skipped%6\n")
                      .arg(units)
                      .arg(units == 1 ? QString() : QStringLiteral("s"))
                      .arg(done)
                      .arg(failed)
                      .arg(skipped)
                      .arg(cliStopSignal ? QStringLiteral("; stopped by %1").arg(stopSignalName())
                                         : QString()));
    }

private:
    void prompt() const
    {
        if (isatty(STDIN_FILENO))
            writeNow(stderr, QByteArrayLiteral("serial: "));
    }

    // One line per unit, as the other commands journal theirs: the result
    // without "event", with the time, host, user and the EEPROM before and
    // after.
    void appendJournal(const UnitResult &r)
    {
        QJsonObject line = json(r);
        line.remove(QStringLiteral("event"));
        line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        line.insert(QStringLiteral("host"), QSysInfo::machineHostName());
        line.insert(QStringLiteral("user"), user);
        line.insert(QStringLiteral("eeprom_before"), hexOrNull(r.eepromBefore));
        line.insert(QStringLiteral("eeprom_after"), hexOrNull(r.eepromAfter));
        QString why;
        if (!journal.append(jsonLine(line), &why)) {
            printError(QStringLiteral("the journal %1 could not be appended (%2); the station "
                                      "stops after %3")
                           .arg(journal.path(), why, r.unit));
            journalFailed = true;
        }
    }

    QString availableText() const
    {
        QStringList parts;
        for (auto it = available.cbegin(); it != available.cend(); ++it)
            parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
        return parts.isEmpty() ? QStringLiteral("no records") : parts.join(QStringLiteral(", "));
    }

    QString reasonOf(const UnitResult &r) const
    {
        if (r.exitCode == ExitInterrupted)
            return QStringLiteral("interrupted by %1").arg(stopSignalName()) +
                   r.reason.mid(r.reason.indexOf(QLatin1Char(';')));
        return r.reason;
    }

    QJsonObject json(const UnitResult &r) const
    {
        QJsonObject j;
        j.insert(QStringLiteral("event"), QStringLiteral("result"));
        j.insert(QStringLiteral("command"), QStringLiteral("station"));
        j.insert(QStringLiteral("station"), name);
        j.insert(QStringLiteral("run"), StoreActor::processRunId());
        j.insert(QStringLiteral("address"), o.address);
        j.insert(QStringLiteral("port"), o.port);
        j.insert(QStringLiteral("number"), r.number);
        j.insert(QStringLiteral("unit"), r.unit);
        j.insert(QStringLiteral("operator"), StoreActor::operatorFromEnvironment());
        j.insert(QStringLiteral("sha256"), textOrNull(r.sha256));
        j.insert(QStringLiteral("product"), textOrNull(r.product));
        j.insert(QStringLiteral("device"), textOrNull(r.family));
        j.insert(QStringLiteral("result"), r.result);
        j.insert(QStringLiteral("exit_code"), r.exitCode);
        j.insert(QStringLiteral("error"),
                 r.pass ? QJsonValue(QJsonValue::Null) : QJsonValue(reasonOf(r)));
        j.insert(QStringLiteral("next_step"), textOrNull(r.nextStep));
        j.insert(QStringLiteral("skipped"), r.alreadyInstalled);
        j.insert(QStringLiteral("verified"), r.verified);
        j.insert(QStringLiteral("initialized"), r.initialized);
        j.insert(QStringLiteral("bytes_written"), r.bytesWritten);
        j.insert(QStringLiteral("transactions"), r.transactions);
        j.insert(QStringLiteral("write_enable_left_on"), r.writeEnableLeftOn);
        j.insert(QStringLiteral("record_state"), textOrNull(r.recordState));
        j.insert(QStringLiteral("records_left"),
                 r.recordsLeft < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(r.recordsLeft));
        j.insert(QStringLiteral("store"), store);
        return j;
    }

    QString line(const UnitResult &r) const
    {
        QString text = safeText(r.unit);
        if (!r.product.isEmpty())
            text += QLatin1Char(' ') + r.product;
        text +=
            r.pass
                ? QStringLiteral(": PASS, %1")
                      .arg(r.alreadyInstalled ? QStringLiteral("already installed")
                                              : QStringLiteral("written, verified"))
                : QStringLiteral(": FAIL (%1): %2").arg(exitCodeMeaning(r.exitCode), reasonOf(r));
        if (!r.recordState.isEmpty())
            text += QStringLiteral(", record %1").arg(r.recordState);
        if (r.recordsLeft >= 0)
            text += QStringLiteral(", %1 records left").arg(r.recordsLeft);
        if (!r.nextStep.isEmpty())
            text += QStringLiteral("\n  next: %1").arg(r.nextStep);
        return text;
    }

    void banner(const UnitResult &r) const
    {
        const QString on =
            colour ? (r.pass ? QStringLiteral("\033[1;97;42m") : QStringLiteral("\033[1;97;41m"))
                   : QString();
        const QString off = colour ? QStringLiteral("\033[0m") : QString();
        QString text = QStringLiteral("\n");
        for (const QString &row : bigWord(r.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL")))
            text += on + QStringLiteral("  ") + row + off + QLatin1Char('\n');
        text += QLatin1Char('\n');
        // The banner's own colours aside, what came from the unit is escaped.
        text += QStringLiteral("  %1\n").arg(
            safeText(r.pass ? (r.alreadyInstalled ? QStringLiteral("already installed")
                                                  : QStringLiteral("written and verified"))
                            : reasonOf(r)));
        text += QStringLiteral("  unit:         %1\n").arg(safeText(r.unit));
        text += QStringLiteral("  product:      %1\n")
                    .arg(r.product.isEmpty() ? QStringLiteral("-") : safeText(r.product));
        if (!r.recordState.isEmpty())
            text += QStringLiteral("  record:       %1 (%2)\n").arg(r.sha256, r.recordState);
        if (!r.nextStep.isEmpty())
            text += QStringLiteral("  next:         %1\n").arg(r.nextStep);
        text += QStringLiteral("  records left: %1\n\n")
                    .arg(r.recordsLeft < 0 ? QStringLiteral("-") : QString::number(r.recordsLeft));
        printStdout(text.toLocal8Bit());
    }

    const Options &o;
    QString store;
    QString name; // the station's, unique on the store while it runs
    Journal &journal;
    QString user;
    bool terminal = false;
    bool colour = false;
    bool inputEnded = false;
    int done = 0;    // written and verified
    int failed = 0;  // every unit that did not pass
    int skipped = 0; // already installed: nothing written
    SerialInput input;
    StationPhase lastPhase = StationPhase::Stopped;
    QMap<QString, int> available;
};

} // namespace

int runStation(const Options &o)
{
    QString storeText = o.store;
    if (storeText.isEmpty()) {
        QString error;
        storeText = defaultStorePath(&error);
        if (!error.isEmpty()) {
            printError(error);
            return ExitFile;
        }
    }
    const StoreUrl url = StoreUrl::parse(storeText);
    if (!url.isValid()) {
        printError(url.error);
        return ExitUsage;
    }

    StationSettings settings;
    settings.storeUrl = storeText;
    settings.address = o.address;
    settings.port = o.port;
    settings.replyWaitMs = o.timeoutMs;
    settings.product = o.product;
    settings.init = o.init;
    settings.askSerial = o.unitPrompt;
    settings.serialPattern = o.serialPattern;
    settings.operatorName = StoreActor::operatorFromEnvironment(); // --operator set it
    settings.once = o.once;
    settings.pollMs = o.pollMs;
    settings.warnBelow = o.warnBelow;
    settings.stationName =
        o.station.trimmed().isEmpty() ? defaultStationName(o.address, o.port) : o.station.trimmed();
    // The path was checked in main(), before anything is sent.
    Journal journal;
    QString error;
    if (!o.journal.isEmpty() && !journal.open(o.journal, &error)) {
        printError(error);
        return ExitFile;
    }
    CliStation front(o, url.redacted(), settings.stationName, journal);
    Station station(settings, front);
    int exitCode = station.run();
    if (front.journalFailed)
        exitCode = ExitFile;
    front.summary(exitCode);
    return exitCode;
}
