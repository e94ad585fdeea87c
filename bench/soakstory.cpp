// The checker's shared pieces: names of lines, commands and records, run ids
// and times of lines, and the story of a violation.

#include "soakcheckparts.h"

#include <QJsonDocument>
#include <QMultiHash>
#include <QPair>

#include <algorithm>

namespace Soak
{

qint64 lineMs(const Command &c, const QJsonObject &line)
{
    // A line's own _soak_ms stamp wins when it is a number; otherwise the line is placed at the
    // command's end, or at its start while endMs is below 0, as for a command still running.
    const QJsonValue ms = line.value(QStringLiteral("_soak_ms"));
    if (ms.isDouble())
        return qint64(ms.toDouble());
    return c.endMs < 0 ? c.startMs : c.endMs;
}

namespace
{

// The pid in a run id made as HOST-PID-TIME-RANDOM (the host may hold
// dashes, the other parts do not); 0 when it is not made so.
qint64 pidInRunId(const QString &runId)
{
    // Counting from the end keeps dashes in the host harmless: "a-b-123-456-789" splits into five
    // parts and the third from the end, 123, is the pid. Fewer than four parts, or a part that is
    // not a number, gives 0.
    const QStringList parts = runId.split(QLatin1Char('-'));
    if (parts.size() < 4)
        return 0;
    bool ok = false;
    const qint64 pid = parts.at(parts.size() - 3).toLongLong(&ok);
    return ok ? pid : 0;
}

} // namespace

namespace
{

// The store's runs by the pid in their ids: when each was seen, once for all
// commands.
using RunsByPid = QMultiHash<qint64, QPair<qint64, QString>>;

RunsByPid runsByPid(const History &h)
{
    // Every event with a run id and a stamp of 0 or more is kept under its pid, so one run may sit
    // there many times; building this once in nameRuns spares each command a scan of all events.
    RunsByPid runs;
    for (const StoreEvent &e : h.events)
        if (!e.runId.isEmpty() && e.ms >= 0)
            runs.insert(pidInRunId(e.runId), qMakePair(e.ms, e.runId));
    return runs;
}

QString runIdOf(const RunsByPid &runs, const Command &c)
{
    // The command's own run id comes first, then the first output line carrying a "run" field;
    // only then is the run guessed from the store's events of the same pid.
    if (!c.runId.isEmpty())
        return c.runId;
    for (const QJsonObject &line : c.lines) {
        const QString run = line.value(QStringLiteral("run")).toString();
        if (!run.isEmpty())
            return run;
    }
    // Pids wrap: only an event of this pid while this command ran names it.
    QString found;
    // The window reaches one second either side: a command from 5000 to 8000 ms accepts events
    // stamped 4000 to 9000 ms, and one with no end accepts any from 4000 ms on. Repeats of the
    // same id agree and are kept.
    for (auto it = runs.constFind(c.pid); it != runs.cend() && it.key() == c.pid; ++it) {
        const qint64 ms = it.value().first;
        if (ms < c.startMs - 1000 || (c.endMs >= 0 && ms > c.endMs + 1000))
            continue;
        // A second, different id inside the window makes the answer empty rather than picking one.
        if (!found.isEmpty() && found != it.value().second)
            return QString(); // two runs fit: none is known
        found = it.value().second;
    }
    return found;
}

} // namespace

QString runIdOf(const History &h, const Command &c)
{
    return runIdOf(runsByPid(h), c);
}

void nameRuns(History &h)
{
    // The index is built once for all commands; each result is stored in runId, which runIdOf then
    // returns first and gatherCommands prints.
    const RunsByPid runs = runsByPid(h);
    for (Command &c : h.commands)
        c.runId = runIdOf(runs, c);
}

namespace Parts
{

QString fixtureOf(const QJsonObject &line)
{
    // Gives "ADDRESS:PORT", the form fixtures are named in; a line without a port yields 0 there
    // and one without an address an empty host.
    return QStringLiteral("%1:%2")
        .arg(line.value(QStringLiteral("address")).toString())
        .arg(line.value(QStringLiteral("port")).toInt());
}

bool isResult(const QJsonObject &line)
{
    return line.value(QStringLiteral("event")).toString() == QLatin1String("result");
}

QString resultWord(const QJsonObject &line)
{
    return line.value(QStringLiteral("result")).toString();
}

QString unitOf(const Command &c, const QJsonObject &line)
{
    // A unit the line names wins; otherwise the command's units map is looked up by the line's
    // fixture, and the result is empty when neither has it.
    const QString named = line.value(QStringLiteral("unit")).toString();
    if (!named.isEmpty())
        return named;
    return c.units.value(fixtureOf(line));
}

// QSet's range constructor is newer than Qt 5.12.
QSet<QString> setOf(const QStringList &list)
{
    QSet<QString> set;
    for (const QString &item : list)
        set.insert(item);
    return set;
}

QString shortSha(const QString &sha)
{
    // A sha shorter than 12 characters, or empty, comes back whole.
    return sha.left(12);
}

QString commandName(const Command &c)
{
    return QStringLiteral("%1 #%2 (pid %3)").arg(c.kind).arg(c.id).arg(c.pid);
}

namespace
{

struct Line {
    qint64 ms;
    QString text;
};

// The parts of the history a story shows, gathered in no order.
struct Gathered {
    QVector<Line> lines;
    QSet<QString> fixtures;
    qint64 first = -1;
    qint64 last = -1;
    // Both ends start at -1 as unset; the first span sets first, later ones only widen. Spans 5000
    // to 8000 then 3000 to 6000 give first 3000 and last 8000.
    void span(qint64 from, qint64 to)
    {
        first = first < 0 ? from : std::min(first, from);
        last = std::max(last, to);
    }
};

void gatherStays(const History &h, const Subject &s, Gathered &g)
{
    // Each stay of a subject's serial adds its fixture, which gatherNotes uses to let that
    // fixture's notes in, and two lines: into the fixture at fromMs and out of it at toMs.
    for (const Stay &stay : h.stays) {
        if (!s.serials.contains(stay.serial))
            continue;
        g.fixtures.insert(stay.fixture);
        g.span(stay.fromMs, stay.toMs);
        g.lines.append(
            {stay.fromMs, QStringLiteral("unit %1 into %2").arg(stay.serial, stay.fixture)});
        g.lines.append({stay.toMs, QStringLiteral("unit %1 out of %2, write enable %3")
                                       .arg(stay.serial, stay.fixture,
                                            stay.writeEnabledAtEnd ? QStringLiteral("ON")
                                                                   : QStringLiteral("off"))});
    }
}

QString resultText(const Command &c, const QJsonObject &line)
{
    const QString sha = line.value(QStringLiteral("sha256")).toString();
    // The arg calls fill in order: the four strings take %1 to %4, the exit code %5, and the last
    // four strings %6 to %9, so the ending stays empty unless write enable was left on or an error
    // string is present.
    return QStringLiteral("%1 %2 unit %3: %4 (exit %5) record %6 %7%8%9")
        .arg(commandName(c), fixtureOf(line), unitOf(c, line), resultWord(line))
        .arg(line.value(QStringLiteral("exit_code")).toInt())
        .arg(shortSha(sha), line.value(QStringLiteral("record_state")).toString(),
             line.value(QStringLiteral("write_enable_left_on")).toBool()
                 ? QStringLiteral(", write enable left on")
                 : QString(),
             line.value(QStringLiteral("error")).isString()
                 ? QStringLiteral(": ") + line.value(QStringLiteral("error")).toString()
                 : QString());
}

// A command's lines that touch the subject; whether it is involved at all.
bool commandLines(const Command &c, const Subject &s, QVector<Line> &own)
{
    // A named pid involves the command outright and shows its summary lines even though they are
    // not results; a result line counts when its sha, its unit or the pid belongs to the subject.
    bool involved = s.pids.contains(c.pid);
    for (const QJsonObject &line : c.lines) {
        // A process the violation names shows its summary too.
        if (s.pids.contains(c.pid) &&
            line.value(QStringLiteral("event")).toString() == QLatin1String("summary")) {
            own.append({lineMs(c, line),
                        QStringLiteral("%1 summary: %2")
                            .arg(commandName(c), QString::fromUtf8(QJsonDocument(line).toJson(
                                                     QJsonDocument::Compact)))});
            continue;
        }
        if (!isResult(line))
            continue;
        const QString sha = line.value(QStringLiteral("sha256")).toString();
        if (s.shas.contains(sha) || s.serials.contains(unitOf(c, line)) || s.pids.contains(c.pid)) {
            involved = true;
            own.append({lineMs(c, line), resultText(c, line)});
        }
    }
    // A command that held one of the subject's units is involved even with no matching line, so
    // its start and end still appear.
    for (auto it = c.units.cbegin(); it != c.units.cend(); ++it)
        involved = involved || s.serials.contains(it.value());
    return involved;
}

void gatherCommands(const History &h, const Subject &s, Gathered &g)
{
    for (const Command &c : h.commands) {
        QVector<Line> own;
        if (!commandLines(c, s, own))
            continue;
        for (const QString &f : c.fixtures)
            g.fixtures.insert(f);
        // A command with no end is spanned, and its errors placed, at its start.
        const qint64 end = c.endMs < 0 ? c.startMs : c.endMs;
        g.span(c.startMs, end);
        const QString &run = c.runId; // named by check()
        g.lines.append(
            {c.startMs,
             QStringLiteral("%1 started%2: vorla-mpc %3")
                 .arg(commandName(c), run.isEmpty() ? QString() : QStringLiteral(", run ") + run,
                      c.arguments.join(QLatin1Char(' ')))});
        g.lines += own;
        // Only a named process's error output is shown, all of it stamped at the command's end.
        if (s.pids.contains(c.pid))
            for (const QString &error : c.errors)
                g.lines.append({end, QStringLiteral("%1 said: %2").arg(commandName(c), error)});
        // The closing line appears only for commands that ended; a kill without a recorded signal
        // reads "killed (signal)".
        if (c.endMs >= 0)
            g.lines.append(
                {c.endMs,
                 c.killed
                     ? QStringLiteral("%1 killed (%2)")
                           .arg(commandName(c),
                                c.signalSent.isEmpty() ? QStringLiteral("signal") : c.signalSent)
                     : QStringLiteral("%1 exited %2").arg(commandName(c)).arg(c.exitCode)});
    }
}

// Needs the span and fixtures gathered before it. For a span of 40000 to 50000 ms, notes without a
// fixture pass from 39000 ms and notes of a gathered fixture from 10000 ms, both up to 51000 ms.
// With nothing gathered, first and last stay -1 and only fixture-less notes stamped 999 ms or
// earlier pass.
void gatherNotes(const History &h, Gathered &g)
{
    // A fault armed at a fixture waits for the next unit there: those notes
    // reach further back than the rest.
    for (const Note &n : h.notes)
        if (((n.fixture.isEmpty() && n.ms >= g.first - 1000) ||
             (g.fixtures.contains(n.fixture) && n.ms >= g.first - 30000)) &&
            n.ms <= g.last + 1000)
            g.lines.append(
                {n.ms, n.fixture.isEmpty() ? n.text : n.fixture + QStringLiteral(": ") + n.text});
}

// The store's events of the subject and its last word on each record.
QStringList storeTail(const History &h, const Subject &s)
{
    // Events come in the history's order, matched by sha or by a non-empty unit; then each subject
    // sha the final records lack, in QSet order, skipping empty ones; then the final state of each
    // matching record, with its owner only when it is claimed.
    QStringList story;
    for (const StoreEvent &e : h.events)
        if (s.shas.contains(e.sha256) || (!e.unit.isEmpty() && s.serials.contains(e.unit)))
            story << QStringLiteral("store %1 %2 %3 unit %4 %5 -> %6 run %7%8")
                         .arg(e.time, e.kind, shortSha(e.sha256), e.unit, e.fromState, e.toState,
                              e.runId,
                              e.error.isEmpty() ? QString() : QStringLiteral(": ") + e.error);
    QSet<QString> unseen = s.shas;
    for (const StoreRecord &r : h.records)
        unseen.remove(r.sha256);
    for (const QString &sha : unseen)
        if (!sha.isEmpty())
            story << QStringLiteral("at the end the store does not have %1").arg(shortSha(sha));
    for (const StoreRecord &r : h.records)
        if (s.shas.contains(r.sha256))
            story << QStringLiteral("at the end the store shows %1 %2%3%4")
                         .arg(shortSha(r.sha256), r.state,
                              r.unit.isEmpty() ? QString() : QStringLiteral(" for unit ") + r.unit,
                              r.state == QLatin1String("claimed")
                                  ? QStringLiteral(", owner pid %1 run %2 on %3")
                                        .arg(r.ownerPid)
                                        .arg(r.ownerRun, r.ownerHost)
                                  : QString());
    return story;
}

} // namespace

QStringList storyOf(const History &h, const Subject &s)
{
    Gathered g;
    gatherStays(h, s, g);
    gatherCommands(h, s, g);
    gatherNotes(h, g);
    // The stable sort keeps the gathering order among equal stamps: stays before commands before
    // notes, and a command's start line before its own lines.
    std::stable_sort(g.lines.begin(), g.lines.end(),
                     [](const Line &a, const Line &b) { return a.ms < b.ms; });
    QStringList story;
    for (const Line &l : g.lines)
        story << QStringLiteral("%1.%2 s  %3")
                     .arg(l.ms / 1000, 5)
                     .arg(l.ms % 1000, 3, 10, QLatin1Char('0'))
                     .arg(l.text);
    // The store's lines carry no stamp of the soak's clock and follow the timed lines.
    return story + storeTail(h, s);
}

void add(QVector<Violation> &out, const History &h, const QString &invariant, const QString &text,
         const Subject &subject)
{
    // The story is built from the whole history at the moment the violation is added.
    out.append({invariant, text, storyOf(h, subject)});
}

} // namespace Parts
} // namespace Soak
