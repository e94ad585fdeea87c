// The invariants that follow the history in time: what the store's events
// say against what the units held, write enable at each stay's end, open
// claims against their owner runs, and stations that stop finishing units.

#include "soakcheckparts.h"

#include <QJsonArray>

#include <algorithm>

namespace Soak
{
namespace Parts
{

namespace
{

// Events after which a unit need not hold the record it was installed with.
bool movesAway(const StoreEvent &next, const StoreEvent &install)
{
    static const QStringList kinds{QStringLiteral("cleared"), QStringLiteral("release"),
                                   QStringLiteral("reinstall"), QStringLiteral("retire"),
                                   QStringLiteral("force")};
    return kinds.contains(next.kind) || next.toState != QLatin1String("installed") ||
           next.unit != install.unit;
}

// Until when an install is the store's word: the next event of the record
// that moves it, or clears it from its unit.
qint64 installedUntil(const History &h, int index)
{
    const StoreEvent &install = h.events.at(index);
    for (int j = index + 1; j < h.events.size(); ++j) {
        const StoreEvent &next = h.events.at(j);
        if (next.sha256 == install.sha256 && movesAway(next, install))
            return next.ms < 0 ? install.ms : next.ms;
    }
    return EndOfTime;
}

QString heldText(const Snapshot &s)
{
    return s.sha.isEmpty() ? QStringLiteral("no record of the pool")
                           : QStringLiteral("record ") + shortSha(s.sha);
}

} // namespace

// What the store shows installed for a unit, the unit holds: at the end of
// every stay after the install, until an event explains otherwise.
void checkInstalledHeld(QVector<Violation> &out, const History &h, const Facts &facts)
{
    QSet<QString> reported;
    const auto report = [&](const QString &sha, const QString &serial, const QString &text) {
        if (reported.contains(serial + sha))
            return;
        reported.insert(serial + sha);
        add(out, h, QStringLiteral("store-disagrees"), text, {{sha}, {serial}, {}});
    };
    for (int i = 0; i < h.events.size(); ++i) {
        const StoreEvent &e = h.events.at(i);
        // A clear leaves the record installed for its unit, but not in it.
        if (e.toState != QLatin1String("installed") || e.kind == QLatin1String("cleared") ||
            e.unit.isEmpty() || e.ms < 0)
            continue;
        const qint64 until = installedUntil(h, i);
        for (int s = 0; s < h.stays.size(); ++s) {
            const Stay &stay = h.stays.at(s);
            if (stay.serial != e.unit || stay.toMs < e.ms || stay.toMs >= until)
                continue;
            const Snapshot *snap = facts.snapshotAt(stay.serial, s);
            if (!snap || snap->sha == e.sha256)
                continue;
            report(e.sha256, e.unit,
                   QStringLiteral("the store has record %1 installed for unit %2 since %3 s, but "
                                  "the unit left %4 at %5 s holding %6")
                       .arg(shortSha(e.sha256), e.unit)
                       .arg(e.ms / 1000.0)
                       .arg(stay.fixture)
                       .arg(stay.toMs / 1000.0)
                       .arg(heldText(*snap)));
        }
    }
    for (const StoreRecord &r : h.records) {
        if (r.state != QLatin1String("installed"))
            continue;
        const auto last = std::find_if(h.events.crbegin(), h.events.crend(),
                                       [&](const StoreEvent &e) { return e.sha256 == r.sha256; });
        if (last != h.events.crend() && last->kind == QLatin1String("cleared"))
            continue;
        const Snapshot *snap = facts.finalOf(r.unit);
        if (snap && snap->sha == r.sha256)
            continue;
        report(r.sha256, r.unit,
               QStringLiteral("at the end the store shows record %1 installed for unit %2, %3")
                   .arg(shortSha(r.sha256), r.unit.isEmpty() ? QStringLiteral("?") : r.unit,
                        snap ? QStringLiteral("which holds ") + heldText(*snap)
                             : QStringLiteral("a unit the soak never had")));
    }
}

// The store's own story: a record that ended installed or uncertain for one
// unit ends so for another only after a release; a retired one never.
void checkReplay(QVector<Violation> &out, const History &h)
{
    QMap<QString, QString> bound; // SHA-256 -> the unit it went to
    QSet<QString> retired;
    QSet<QString> reported;
    for (const StoreEvent &e : h.events) {
        if (e.sha256.isEmpty())
            continue;
        if (e.toState == QLatin1String("available") || e.toState == QLatin1String("retired")) {
            bound.remove(e.sha256);
            if (e.toState == QLatin1String("retired"))
                retired.insert(e.sha256);
            continue;
        }
        if ((e.toState != QLatin1String("installed") && e.toState != QLatin1String("uncertain")) ||
            e.unit.isEmpty())
            continue;
        const QString before = bound.value(e.sha256);
        const bool again = retired.contains(e.sha256) || (!before.isEmpty() && before != e.unit);
        bound.insert(e.sha256, e.unit);
        if (!again || reported.contains(e.sha256))
            continue;
        reported.insert(e.sha256);
        const QStringList units =
            before.isEmpty() ? QStringList{e.unit} : QStringList{before, e.unit};
        add(out, h, QStringLiteral("two-units"),
            retired.contains(e.sha256)
                ? QStringLiteral("the store's events take record %1 to %2 for unit %3 after it "
                                 "was retired")
                      .arg(shortSha(e.sha256), e.toState, e.unit)
                : QStringLiteral("the store's events take record %1 to %2 for unit %3 after it "
                                 "went to unit %4, with no release between")
                      .arg(shortSha(e.sha256), e.toState, e.unit, before),
            {{e.sha256}, setOf(units), {}});
    }
}

namespace
{

// Whether a command said it left write enable on in this stay's unit: a
// line stamped on arrival counts only in the stay it arrived in.
bool saidLeftOn(const Command &c, const Stay &stay)
{
    for (const QJsonObject &line : c.lines) {
        if (!isResult(line) || fixtureOf(line) != stay.fixture ||
            !line.value(QStringLiteral("write_enable_left_on")).toBool())
            continue;
        const qint64 ms = lineMs(c, line);
        if (line.contains(QStringLiteral("_soak_ms")) &&
            (ms < stay.fromMs || (stay.toMs >= 0 && ms > stay.toMs)))
            continue;
        const QString unit = unitOf(c, line);
        if (unit.isEmpty() || unit == stay.serial)
            return true;
    }
    return false;
}

} // namespace

// Write enable is off in every unit that leaves, or the command that left it
// on said so, or was killed while that unit was there.
void checkWriteEnable(QVector<Violation> &out, const History &h)
{
    for (const Stay &stay : h.stays) {
        if (!stay.writeEnabledAtEnd)
            continue;
        const qint64 to = stay.toMs < 0 ? EndOfTime : stay.toMs;
        bool told = false;
        for (const Command &c : h.commands) {
            if (!c.fixtures.contains(stay.fixture) || c.startMs > to ||
                (c.endMs >= 0 && c.endMs < stay.fromMs))
                continue;
            // A kill in another stay of a long-lived station excuses nothing here.
            told = (c.killed && c.endMs >= stay.fromMs && c.endMs <= to) || saidLeftOn(c, stay);
            if (told)
                break;
        }
        if (!told)
            add(out, h, QStringLiteral("write-enable"),
                QStringLiteral("unit %1 left %2 with write enable on, and no command said so")
                    .arg(stay.serial, stay.fixture),
                {{}, {stay.serial}, {}});
    }
}

namespace
{

// The commands a claim belongs to: by its owner run when the claim names
// one and a command has it; else by pid (a claim made before claims named
// their run: any command of that pid; else those whose run is not known).
QVector<const Command *> ownersOf(const History &h, const StoreRecord &r)
{
    QVector<const Command *> owners;
    if (!r.ownerRun.isEmpty())
        for (const Command &c : h.commands)
            if (c.runId == r.ownerRun)
                owners << &c;
    if (!owners.isEmpty())
        return owners;
    for (const Command &c : h.commands)
        if (c.pid == r.ownerPid && (r.ownerRun.isEmpty() || c.runId.isEmpty()))
            owners << &c;
    return owners;
}

bool saidLeftClaimed(const Command &c, const StoreRecord &r)
{
    for (const QJsonObject &line : c.lines) {
        // A result names the record, or (its claim's reply lost) the unit.
        const QString sha = line.value(QStringLiteral("sha256")).toString();
        const bool named =
            sha.isEmpty()
                ? !r.unit.isEmpty() && line.value(QStringLiteral("unit")).toString() == r.unit
                : sha == r.sha256;
        if (isResult(line) && named &&
            line.value(QStringLiteral("record_state")).toString() == QLatin1String("claimed"))
            return true;
        // A batch's summary names the reserved records it could not give back.
        if (line.value(QStringLiteral("left_claimed")).toArray().contains(QJsonValue(r.sha256)))
            return true;
    }
    return false;
}

} // namespace

// Every claim still open belongs to a run that died, or that said it left
// the record claimed.
void checkOpenClaims(QVector<Violation> &out, const History &h)
{
    for (const StoreRecord &r : h.records) {
        if (r.state != QLatin1String("claimed"))
            continue;
        const QString owner =
            r.ownerRun.isEmpty()
                ? QStringLiteral("pid %1").arg(r.ownerPid)
                : QStringLiteral("run %1 (pid %2)").arg(r.ownerRun).arg(r.ownerPid);
        QString why;
        if (!r.ownerHost.isEmpty() && !h.host.isEmpty() && r.ownerHost != h.host) {
            why = QStringLiteral("is owned by another host, %1").arg(r.ownerHost);
        } else {
            const QVector<const Command *> owners = ownersOf(h, r);
            const bool explained =
                std::any_of(owners.cbegin(), owners.cend(), [&](const Command *c) {
                    return c->endMs >= 0 && (c->killed || saidLeftClaimed(*c, r));
                });
            if (owners.isEmpty())
                why = QStringLiteral("is owned by %1, no command of this soak").arg(owner);
            else if (!explained)
                why = QStringLiteral("is owned by %1, which neither died nor said it left the "
                                     "record claimed")
                          .arg(owner);
        }
        if (!why.isEmpty())
            add(out, h, QStringLiteral("open-claim"),
                QStringLiteral("the claim of record %1 (unit %2) %3")
                    .arg(shortSha(r.sha256), r.unit.isEmpty() ? QStringLiteral("none") : r.unit,
                         why),
                {{r.sha256}, {}, {r.ownerPid}});
    }
}

namespace
{

// A moment that gives a waiting station a fresh start: a store outage (from
// its start to the grace after it), a station's end or start.
struct Reset {
    qint64 at;
    qint64 resume;
};

// The first stretch of a wait longer than the bound in which nothing gave
// the station a fresh start; false when there is none.
bool stuckStretch(const History &h, const QString &fixture, qint64 from, qint64 to,
                  qint64 *stuckFrom, qint64 *stuckTo)
{
    QVector<Reset> resets;
    for (const Outage &o : h.outages)
        if (o.fromMs <= to && o.toMs + StoreGraceMs >= from)
            resets.append({o.fromMs, o.toMs + StoreGraceMs});
    for (const Command &c : h.commands) {
        if (c.kind != QLatin1String("station") || !c.fixtures.contains(fixture))
            continue;
        if (c.startMs >= from && c.startMs <= to)
            resets.append({c.startMs, c.startMs});
        if (c.endMs >= from && c.endMs <= to)
            resets.append({c.endMs, c.endMs});
    }
    std::sort(resets.begin(), resets.end(),
              [](const Reset &a, const Reset &b) { return a.at < b.at; });
    resets.append({to, to});
    qint64 clock = from;
    for (const Reset &r : resets) {
        if (r.at - clock > StationBoundMs) {
            *stuckFrom = clock;
            *stuckTo = r.at;
            return true;
        }
        clock = std::max(clock, r.resume);
    }
    return false;
}

// The first unit result at the fixture from a station in this time.
qint64 firstResult(const History &h, const QString &fixture, qint64 from, qint64 to)
{
    qint64 first = EndOfTime;
    for (const Command &c : h.commands) {
        if (c.kind != QLatin1String("station"))
            continue;
        for (const QJsonObject &line : c.lines) {
            const qint64 ms = lineMs(c, line);
            if (isResult(line) && fixtureOf(line) == fixture && ms >= from && ms <= to)
                first = std::min(first, ms);
        }
    }
    return first;
}

} // namespace

// Liveness: a station with a unit in its fixture finishes it within the
// bound, once the store is back and the station is up.
void checkStations(QVector<Violation> &out, const History &h)
{
    QSet<QString> stationFixtures;
    for (const Command &c : h.commands)
        if (c.kind == QLatin1String("station"))
            for (const QString &f : c.fixtures)
                stationFixtures.insert(f);
    for (const Stay &stay : h.stays) {
        if (!stationFixtures.contains(stay.fixture))
            continue;
        qint64 end = stay.toMs < 0 ? EndOfTime : stay.toMs;
        if (h.windMs >= 0)
            end = std::min(end, h.windMs);
        end = std::min(end, firstResult(h, stay.fixture, stay.fromMs, end));
        if (end == EndOfTime || end <= stay.fromMs)
            continue;
        qint64 stuckFrom = 0;
        qint64 stuckTo = 0;
        if (!stuckStretch(h, stay.fixture, stay.fromMs, end, &stuckFrom, &stuckTo))
            continue;
        add(out, h, QStringLiteral("station-stuck"),
            QStringLiteral("the station at %1 finished no unit from %2 s to %3 s while unit %4 "
                           "waited there, and no fault explains it")
                .arg(stay.fixture)
                .arg(stuckFrom / 1000.0)
                .arg(stuckTo / 1000.0)
                .arg(stay.serial),
            {{}, {stay.serial}, {}});
    }
}

} // namespace Parts
} // namespace Soak
