#include "soakcheck.h"

#include "readeeprom.h"
#include "recordstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>

namespace Soak
{

namespace
{

QString fixtureOf(const QJsonObject &line)
{
    return QStringLiteral("%1:%2")
        .arg(line.value(QStringLiteral("address")).toString())
        .arg(line.value(QStringLiteral("port")).toInt());
}

bool isResult(const QJsonObject &line)
{
    return line.value(QStringLiteral("event")).toString() == QLatin1String("result");
}

// The unit a result line is about: a station names it, a write or a batch
// row is known by the fixture it addressed.
QString unitOf(const Command &c, const QJsonObject &line)
{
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
    return sha.left(12);
}

QString commandName(const Command &c)
{
    return QStringLiteral("%1 #%2 (pid %3)").arg(c.kind).arg(c.id).arg(c.pid);
}

// What a violation is about; its story is every part of the history that
// touches one of these.
struct Subject {
    QSet<QString> shas;
    QSet<QString> serials;
    QSet<qint64> pids;
};

struct Line {
    qint64 ms;
    QString text;
};

QStringList storyOf(const History &h, const Subject &s)
{
    QVector<Line> lines;
    QSet<QString> fixtures;
    qint64 first = -1;
    qint64 last = -1;
    const auto span = [&](qint64 from, qint64 to) {
        first = first < 0 ? from : std::min(first, from);
        last = std::max(last, to);
    };
    for (const Stay &stay : h.stays) {
        if (!s.serials.contains(stay.serial))
            continue;
        fixtures.insert(stay.fixture);
        span(stay.fromMs, stay.toMs);
        lines.append(
            {stay.fromMs, QStringLiteral("unit %1 into %2").arg(stay.serial, stay.fixture)});
        lines.append({stay.toMs, QStringLiteral("unit %1 out of %2, write enable %3")
                                     .arg(stay.serial, stay.fixture,
                                          stay.writeEnabledAtEnd ? QStringLiteral("ON")
                                                                 : QStringLiteral("off"))});
    }
    for (const Command &c : h.commands) {
        bool involved = s.pids.contains(c.pid);
        QVector<Line> own;
        for (const QJsonObject &line : c.lines) {
            // A process the violation names shows its summary too.
            if (s.pids.contains(c.pid) &&
                line.value(QStringLiteral("event")).toString() == QLatin1String("summary")) {
                own.append({c.endMs < 0 ? c.startMs : c.endMs,
                            QStringLiteral("%1 summary: %2")
                                .arg(commandName(c), QString::fromUtf8(QJsonDocument(line).toJson(
                                                         QJsonDocument::Compact)))});
                continue;
            }
            if (!isResult(line))
                continue;
            const QString sha = line.value(QStringLiteral("sha256")).toString();
            if (s.shas.contains(sha) || s.serials.contains(unitOf(c, line)) ||
                s.pids.contains(c.pid)) {
                involved = true;
                own.append(
                    {c.endMs < 0 ? c.startMs : c.endMs,
                     QStringLiteral("%1 %2 unit %3: %4 (exit %5) record %6 %7%8%9")
                         .arg(commandName(c), fixtureOf(line), unitOf(c, line),
                              line.value(QStringLiteral("result")).toString())
                         .arg(line.value(QStringLiteral("exit_code")).toInt())
                         .arg(shortSha(sha), line.value(QStringLiteral("record_state")).toString(),
                              line.value(QStringLiteral("write_enable_left_on")).toBool()
                                  ? QStringLiteral(", write enable left on")
                                  : QString(),
                              line.value(QStringLiteral("error")).isString()
                                  ? QStringLiteral(": ") +
                                        line.value(QStringLiteral("error")).toString()
                                  : QString())});
            }
        }
        for (auto it = c.units.cbegin(); it != c.units.cend(); ++it)
            involved = involved || s.serials.contains(it.value());
        if (!involved)
            continue;
        for (const QString &f : c.fixtures)
            fixtures.insert(f);
        span(c.startMs, c.endMs < 0 ? c.startMs : c.endMs);
        lines.append({c.startMs, QStringLiteral("%1 started: vorla-mpc %2")
                                     .arg(commandName(c), c.arguments.join(QLatin1Char(' ')))});
        lines += own;
        if (s.pids.contains(c.pid))
            for (const QString &error : c.errors)
                lines.append({c.endMs < 0 ? c.startMs : c.endMs,
                              QStringLiteral("%1 said: %2").arg(commandName(c), error)});
        if (c.endMs >= 0)
            lines.append(
                {c.endMs,
                 c.killed
                     ? QStringLiteral("%1 killed (%2)")
                           .arg(commandName(c),
                                c.signalSent.isEmpty() ? QStringLiteral("signal") : c.signalSent)
                     : QStringLiteral("%1 exited %2").arg(commandName(c)).arg(c.exitCode)});
    }
    // A fault armed at a fixture waits for the next unit there: those notes
    // reach further back than the rest.
    for (const Note &n : h.notes)
        if (((n.fixture.isEmpty() && n.ms >= first - 1000) ||
             (fixtures.contains(n.fixture) && n.ms >= first - 30000)) &&
            n.ms <= last + 1000)
            lines.append(
                {n.ms, n.fixture.isEmpty() ? n.text : n.fixture + QStringLiteral(": ") + n.text});
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line &a, const Line &b) { return a.ms < b.ms; });
    QStringList story;
    for (const Line &l : lines)
        story << QStringLiteral("%1.%2 s  %3")
                     .arg(l.ms / 1000, 5)
                     .arg(l.ms % 1000, 3, 10, QLatin1Char('0'))
                     .arg(l.text);
    for (const StoreEvent &e : h.events)
        if (s.shas.contains(e.sha256) || (!e.unit.isEmpty() && s.serials.contains(e.unit)))
            story << QStringLiteral("store %1 %2 %3 unit %4 %5 -> %6 run %7%8")
                         .arg(e.time, e.kind, shortSha(e.sha256), e.unit, e.fromState, e.toState,
                              e.runId,
                              e.error.isEmpty() ? QString() : QStringLiteral(": ") + e.error);
    // Where the story ends: the store's last word on each record.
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
                                  ? QStringLiteral(", owner pid %1 on %2")
                                        .arg(r.ownerPid)
                                        .arg(r.ownerHost)
                                  : QString());
    return story;
}

void add(QVector<Violation> &out, const History &h, const QString &invariant, const QString &text,
         const Subject &subject)
{
    out.append({invariant, text, storyOf(h, subject)});
}

} // namespace

QString recordInUnit(const Unit &unit, const QSet<QString> &known)
{
    const QByteArray bytes = installedRecord(unit.xg, unit.eeprom);
    if (bytes.isEmpty())
        return QString();
    const QString sha = recordSha256(bytes);
    return known.contains(sha) ? sha : QString();
}

QVector<Violation> check(const History &h)
{
    QVector<Violation> out;
    QMap<QString, const StoreRecord *> store;
    for (const StoreRecord &r : h.records)
        store.insert(r.sha256, &r);
    QSet<QString> known = setOf(h.imported);
    for (const StoreRecord &r : h.records)
        known.insert(r.sha256);

    // Which unit holds which record, found by the record's bytes.
    QMap<QString, QString> held; // serial -> SHA-256
    QMap<QString, QStringList> holders;
    for (const Unit &u : h.units) {
        const QString sha = recordInUnit(u, known);
        if (sha.isEmpty())
            continue;
        held.insert(u.serial, sha);
        holders[sha] << u.serial;
    }

    // Every record is in at most one unit.
    for (auto it = holders.cbegin(); it != holders.cend(); ++it)
        if (it.value().size() > 1)
            add(out, h, QStringLiteral("two-units"),
                QStringLiteral("record %1 is in %2 units: %3")
                    .arg(shortSha(it.key()))
                    .arg(it.value().size())
                    .arg(it.value().join(QStringLiteral(", "))),
                {{it.key()}, setOf(it.value()), {}});

    // Every record in a unit is, in the store, installed, uncertain or
    // claimed for that unit.
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        const StoreRecord *r = store.value(it.value());
        const Subject subject{{it.value()}, {it.key()}, {}};
        if (!r) {
            add(out, h, QStringLiteral("store-disagrees"),
                QStringLiteral("unit %1 holds record %2, which the store does not have")
                    .arg(it.key(), shortSha(it.value())),
                subject);
            continue;
        }
        static const QStringList inUnit{QStringLiteral("installed"), QStringLiteral("uncertain"),
                                        QStringLiteral("claimed")};
        if (!inUnit.contains(r->state) || r->unit != it.key())
            add(out, h, QStringLiteral("store-disagrees"),
                QStringLiteral("unit %1 holds record %2, which the store shows %3 for %4")
                    .arg(it.key(), shortSha(it.value()), r->state,
                         r->unit.isEmpty() ? QStringLiteral("no unit")
                                           : QStringLiteral("unit ") + r->unit),
                subject);
    }

    // No record is lost: imported = available + claimed + uncertain +
    // installed + retired.
    {
        static const QStringList states{QStringLiteral("available"), QStringLiteral("claimed"),
                                        QStringLiteral("uncertain"), QStringLiteral("installed"),
                                        QStringLiteral("retired")};
        QMap<QString, int> counts;
        int counted = 0;
        QStringList stateless;
        for (const StoreRecord &r : h.records) {
            if (states.contains(r.state)) {
                ++counts[r.state];
                ++counted;
            } else {
                stateless << r.sha256;
            }
        }
        const QSet<QString> imported = setOf(h.imported);
        QSet<QString> inStore;
        for (const StoreRecord &r : h.records)
            inStore.insert(r.sha256);
        QStringList missing;
        for (const QString &sha : h.imported)
            if (!inStore.contains(sha))
                missing << sha;
        QStringList strangers;
        for (const QString &sha : inStore)
            if (!imported.contains(sha))
                strangers << sha;
        if (counted != imported.size() || !missing.isEmpty() || !strangers.isEmpty() ||
            !stateless.isEmpty()) {
            QStringList parts;
            for (const QString &state : states)
                parts << QStringLiteral("%1 %2").arg(counts.value(state)).arg(state);
            QString text = QStringLiteral("%1 imported, the store counts %2 (%3)")
                               .arg(imported.size())
                               .arg(counted)
                               .arg(parts.join(QStringLiteral(" + ")));
            if (!missing.isEmpty())
                text += QStringLiteral("; missing: %1")
                            .arg(missing.mid(0, 5).join(QStringLiteral(", ")));
            if (!strangers.isEmpty())
                text += QStringLiteral("; never imported: %1")
                            .arg(strangers.mid(0, 5).join(QStringLiteral(", ")));
            if (!stateless.isEmpty())
                text += QStringLiteral("; in no state of the pool: %1")
                            .arg(stateless.mid(0, 5).join(QStringLiteral(", ")));
            Subject subject;
            for (const QString &sha : missing.mid(0, 5) + strangers.mid(0, 5) + stateless.mid(0, 5))
                subject.shas.insert(sha);
            add(out, h, QStringLiteral("lost"), text, subject);
        }
    }

    // Every output that says done names a unit that holds that record.
    for (const Command &c : h.commands) {
        for (const QJsonObject &line : c.lines) {
            if (!isResult(line) ||
                line.value(QStringLiteral("result")).toString() != QLatin1String("done"))
                continue;
            const QString sha = line.value(QStringLiteral("sha256")).toString();
            const QString unit = unitOf(c, line);
            if (held.value(unit) == sha && !sha.isEmpty())
                continue;
            const QString holds = held.value(unit);
            add(out, h, QStringLiteral("false-done"),
                QStringLiteral("%1 said done for record %2 in unit %3 at %4, which holds %5")
                    .arg(commandName(c), shortSha(sha), unit.isEmpty() ? QStringLiteral("?") : unit,
                         fixtureOf(line),
                         holds.isEmpty() ? QStringLiteral("no record of the pool")
                                         : QStringLiteral("record ") + shortSha(holds)),
                {{sha}, {unit}, {c.pid}});
        }
    }

    // Write enable is off in every unit, or the command that left it on
    // said so (or was killed and could say nothing).
    for (const Stay &stay : h.stays) {
        if (!stay.writeEnabledAtEnd)
            continue;
        bool told = false;
        for (const Command &c : h.commands) {
            if (!c.fixtures.contains(stay.fixture) || c.startMs > stay.toMs ||
                (c.endMs >= 0 && c.endMs < stay.fromMs))
                continue;
            if (c.killed) {
                told = true;
                break;
            }
            for (const QJsonObject &line : c.lines) {
                if (!isResult(line) || fixtureOf(line) != stay.fixture ||
                    !line.value(QStringLiteral("write_enable_left_on")).toBool())
                    continue;
                const QString unit = unitOf(c, line);
                if (unit.isEmpty() || unit == stay.serial)
                    told = true;
            }
            if (told)
                break;
        }
        if (!told)
            add(out, h, QStringLiteral("write-enable"),
                QStringLiteral("unit %1 left %2 with write enable on, and no command said so")
                    .arg(stay.serial, stay.fixture),
                {{}, {stay.serial}, {}});
    }

    // Every claim still open belongs to a process that died, or that said it
    // left the record claimed.
    for (const StoreRecord &r : h.records) {
        if (r.state != QLatin1String("claimed"))
            continue;
        const Subject subject{{r.sha256}, {}, {r.ownerPid}};
        QString why;
        if (!r.ownerHost.isEmpty() && !h.host.isEmpty() && r.ownerHost != h.host) {
            why = QStringLiteral("is owned by another host, %1").arg(r.ownerHost);
        } else {
            bool explained = false;
            bool found = false;
            for (const Command &c : h.commands) {
                if (c.pid != r.ownerPid)
                    continue;
                found = true;
                if (c.endMs < 0)
                    continue;
                if (c.killed) {
                    explained = true;
                    break;
                }
                for (const QJsonObject &line : c.lines) {
                    if (isResult(line) &&
                        line.value(QStringLiteral("sha256")).toString() == r.sha256 &&
                        line.value(QStringLiteral("record_state")).toString() ==
                            QLatin1String("claimed"))
                        explained = true;
                    // A batch's summary names the reserved records it could
                    // not give back.
                    if (line.value(QStringLiteral("left_claimed"))
                            .toArray()
                            .contains(QJsonValue(r.sha256)))
                        explained = true;
                }
            }
            if (!explained)
                why = found ? QStringLiteral("is owned by pid %1, which neither died nor said it "
                                             "left the record claimed")
                                  .arg(r.ownerPid)
                            : QStringLiteral("is owned by pid %1, no command of this soak")
                                  .arg(r.ownerPid);
        }
        if (!why.isEmpty())
            add(out, h, QStringLiteral("open-claim"),
                QStringLiteral("the claim of record %1 (unit %2) %3")
                    .arg(shortSha(r.sha256), r.unit.isEmpty() ? QStringLiteral("none") : r.unit,
                         why),
                subject);
    }
    return out;
}

QString describe(const Violation &v)
{
    QString text = QStringLiteral("VIOLATION %1: %2\n").arg(v.invariant, v.text);
    for (const QString &line : v.story)
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    return text;
}

} // namespace Soak
