/*
 * Checks a recorded soak History against a set of invariants. Facts indexes the history once:
 * store records by SHA-256, every known SHA, and snapshots of which pool record each unit held
 * when it left each stay and at the end. storeAt replays timed store events up to a moment to show
 * a record's state and unit then, and it falls back to the final store contents when there are
 * none. check runs every invariant on a copy with its runs named, and collects violations in a
 * fixed order. describe turns one violation into text.
 */
#include "soakcheckparts.h"

#include "readeeprom.h"
#include "recordstore.h"

#include <algorithm>

namespace Soak
{

using namespace Parts;

// Returns the SHA only when the unit's EEPROM yields a record that the pool knows, so an empty or
// foreign record gives an empty string.
QString recordInUnit(const Unit &unit, const QSet<QString> &known)
{
    const QByteArray bytes = installedRecord(unit.xg, unit.eeprom);
    if (bytes.isEmpty())
        return QString();
    const QString sha = recordSha256(bytes);
    return known.contains(sha) ? sha : QString();
}

namespace Parts
{

// The pointers kept in store point into h.records, so h must stay alive and unchanged while the
// Facts are used.
Facts::Facts(const History &h)
{
    for (const StoreRecord &r : h.records) {
        store.insert(r.sha256, &r);
        known.insert(r.sha256);
    }
    for (const QString &sha : h.imported)
        known.insert(sha);
    QMap<QString, const Unit *> bySerial;
    for (const Unit &u : h.units)
        bySerial.insert(u.serial, &u);
    // A later stay overwrites an earlier one here, so lastStay ends with the index of each
    // serial's last stay.
    for (int i = 0; i < h.stays.size(); ++i) {
        const Stay &stay = h.stays.at(i);
        lastStay.insert(stay.serial, i);
        const Unit *unit = bySerial.value(stay.serial);
        if (stay.eeprom.isEmpty() || !unit)
            continue;
        // The family comes from the unit and the EEPROM contents from the stay.
        Unit then = *unit;
        then.eeprom = stay.eeprom;
        snapshots.append({stay.serial, stay.toMs, i, recordInUnit(then, known)});
    }
    // Each unit gets one final snapshot with stay -1 and time EndOfTime.
    for (const Unit &u : h.units)
        snapshots.append({u.serial, EndOfTime, -1, recordInUnit(u, known)});
    // The sort is stable, so snapshots with equal times keep the order they were added in.
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const Snapshot &a, const Snapshot &b) { return a.ms < b.ms; });
}

const Snapshot *Facts::snapshotAt(const QString &serial, int stay) const
{
    // The stay >= 0 test stops the final snapshot (stay -1) from matching here.
    for (const Snapshot &s : snapshots)
        if (s.serial == serial && s.stay == stay && stay >= 0)
            return &s;
    // A stay without its own snapshot: the last one ends with the unit's
    // state at the end, an earlier one is not known.
    return lastStay.value(serial, -1) == stay ? finalOf(serial) : nullptr;
}

const Snapshot *Facts::finalOf(const QString &serial) const
{
    for (const Snapshot &s : snapshots)
        if (s.serial == serial && s.stay < 0)
            return &s;
    return nullptr;
}

namespace
{

bool inUnitState(const QString &state)
{
    return state == QLatin1String("installed") || state == QLatin1String("uncertain") ||
           state == QLatin1String("claimed");
}

} // namespace

// The last event at or before ms wins. A state outside the unit states clears the unit, and a unit
// state with no unit keeps the previous one. For example, events claimed for A at 100, installed
// with no unit at 200 and available at 300, read at 250, give installed for A.
StoreView storeAt(const History &h, const Facts &facts, const QString &sha, qint64 ms)
{
    StoreView view;
    bool timed = false;
    if (ms != EndOfTime) {
        for (const StoreEvent &e : h.events) {
            if (e.sha256 != sha || e.ms < 0)
                continue;
            timed = true;
            if (e.ms > ms || e.toState.isEmpty())
                continue;
            view.state = e.toState;
            if (!inUnitState(e.toState))
                view.unit.clear();
            else if (!e.unit.isEmpty())
                view.unit = e.unit;
        }
    }
    // If the record has any timed event, even one that comes only after ms, the view is built from
    // events alone, and no event yet means available.
    if (timed) {
        if (view.state.isEmpty())
            view.state = QStringLiteral("available");
        return view;
    }
    // A record missing from the store gives an empty state and unit.
    const StoreRecord *r = facts.store.value(sha);
    if (r)
        view = {r->state, r->unit};
    return view;
}

} // namespace Parts

namespace
{

QString whenText(const History &h, const Snapshot &s)
{
    if (s.stay < 0)
        return QStringLiteral("at the end");
    const Stay &stay = h.stays.at(s.stay);
    return QStringLiteral("when it left %1 at %2 s").arg(stay.fixture).arg(stay.toMs / 1000.0);
}

// Every record is in at most one unit at any time, unless the store released
// it from the first before the second took it.
void checkTwoUnits(QVector<Violation> &out, const History &h, const Facts &facts)
{
    // The snapshots are sorted by time, so each list holds serials in the order they first held
    // the record.
    QMap<QString, QStringList> holders; // SHA-256 -> serials, by first holding
    QMap<QString, QMap<QString, qint64>> firstHeld;
    for (const Snapshot &s : facts.snapshots) {
        if (s.sha.isEmpty() || holders[s.sha].contains(s.serial))
            continue;
        holders[s.sha] << s.serial;
        firstHeld[s.sha].insert(s.serial, s.ms);
    }
    for (auto it = holders.cbegin(); it != holders.cend(); ++it) {
        const QStringList &units = it.value();
        bool twice = false;
        // Each pair of consecutive holders needs an available event between their first holds, or
        // an untimed one at any time. For A at 1000 ms and B at 5000 ms, an available event at
        // 3000 clears the pair. A pair whose earlier hold is at EndOfTime can never be cleared.
        for (int i = 1; i < units.size(); ++i) {
            const qint64 from = firstHeld[it.key()].value(units.at(i - 1));
            const qint64 to = firstHeld[it.key()].value(units.at(i));
            const bool released =
                std::any_of(h.events.cbegin(), h.events.cend(), [&](const StoreEvent &e) {
                    return e.sha256 == it.key() && e.toState == QLatin1String("available") &&
                           (e.ms < 0 || (e.ms >= from && e.ms <= to)) && from != EndOfTime;
                });
            // One uncleared pair is enough to report the record with all of its holders.
            twice = twice || !released;
        }
        if (twice)
            add(out, h, QStringLiteral("two-units"),
                QStringLiteral("record %1 was in %2 units: %3")
                    .arg(shortSha(it.key()))
                    .arg(units.size())
                    .arg(units.join(QStringLiteral(", "))),
                {{it.key()}, setOf(units), {}});
    }
}

// Every record in a unit is, in the store at that time, installed,
// uncertain or claimed for that unit.
void checkHeldAgrees(QVector<Violation> &out, const History &h, const Facts &facts)
{
    QSet<QString> reported;
    for (const Snapshot &s : facts.snapshots) {
        // Each unit and record pair is reported at most once, even if several snapshots show it.
        if (s.sha.isEmpty() || reported.contains(s.serial + s.sha))
            continue;
        const Subject subject{{s.sha}, {s.serial}, {}};
        QString text;
        if (!facts.store.contains(s.sha)) {
            text = QStringLiteral("unit %1 holds record %2, which the store does not have")
                       .arg(s.serial, shortSha(s.sha));
        } else {
            const StoreView view = storeAt(h, facts, s.sha, s.ms);
            // The store agrees only if the state ties the record to a unit and that unit is this
            // serial.
            if (inUnitState(view.state) && view.unit == s.serial)
                continue;
            text = QStringLiteral("unit %1 holds record %2 %3, which the store shows %4 for %5")
                       .arg(s.serial, shortSha(s.sha), whenText(h, s), view.state,
                            view.unit.isEmpty() ? QStringLiteral("no unit")
                                                : QStringLiteral("unit ") + view.unit);
        }
        reported.insert(s.serial + s.sha);
        add(out, h, QStringLiteral("store-disagrees"), text, subject);
    }
}

// No record is lost: imported = available + claimed + uncertain +
// installed + retired.
void checkLost(QVector<Violation> &out, const History &h)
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
    // The store must hold each imported SHA, nothing else, and each record in one of the five
    // states. For example, 600 imported with 598 counted gives a violation.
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
            text +=
                QStringLiteral("; missing: %1").arg(missing.mid(0, 5).join(QStringLiteral(", ")));
        if (!strangers.isEmpty())
            text += QStringLiteral("; never imported: %1")
                        .arg(strangers.mid(0, 5).join(QStringLiteral(", ")));
        if (!stateless.isEmpty())
            text += QStringLiteral("; in no state of the pool: %1")
                        .arg(stateless.mid(0, 5).join(QStringLiteral(", ")));
        Subject subject;
        // The subject names at most five SHAs from each list, as the text does.
        for (const QString &sha : missing.mid(0, 5) + strangers.mid(0, 5) + stateless.mid(0, 5))
            subject.shas.insert(sha);
        add(out, h, QStringLiteral("lost"), text, subject);
    }
}

// The stay of a unit at a fixture that a line at this time belongs to: the
// one it falls in, else the last one begun before it.
int stayAt(const History &h, const QString &serial, const QString &fixture, qint64 ms)
{
    int found = -1;
    for (int i = 0; i < h.stays.size(); ++i) {
        const Stay &s = h.stays.at(i);
        // Stays are scanned in order, and only those of this unit at this fixture begun by ms
        // count.
        if (s.serial != serial || s.fixture != fixture || s.fromMs > ms)
            continue;
        found = i;
        // The search stops at a stay that is still open or ends at or after ms. With stays 0–10 s
        // and 20–30 s, a line at 15 s gets the first stay and one at 25 s the second.
        if (s.toMs < 0 || s.toMs >= ms)
            break;
    }
    return found;
}

// Every output that says done names a unit that holds that record when it
// leaves the fixture.
void checkDone(QVector<Violation> &out, const History &h, const Facts &facts)
{
    for (const Command &c : h.commands) {
        for (const QJsonObject &line : c.lines) {
            if (!isResult(line) || resultWord(line) != QLatin1String("done"))
                continue;
            const QString sha = line.value(QStringLiteral("sha256")).toString();
            const QString unit = unitOf(c, line);
            const int stay = stayAt(h, unit, fixtureOf(line), lineMs(c, line));
            // A stay with no snapshot of its own is judged by the end.
            const Snapshot *snap = stay >= 0 ? facts.snapshotAt(unit, stay) : nullptr;
            // A line with no stay, or a stay with no snapshot, falls back to the unit's final
            // snapshot.
            if (!snap)
                snap = facts.finalOf(unit);
            const QString holds = snap ? snap->sha : QString();
            // An empty SHA never counts as held, so a done line without a SHA always fails.
            if (holds == sha && !sha.isEmpty())
                continue;
            add(out, h, QStringLiteral("false-done"),
                QStringLiteral("%1 said done for record %2 in unit %3 at %4, which holds %5%6")
                    .arg(commandName(c), shortSha(sha), unit.isEmpty() ? QStringLiteral("?") : unit,
                         fixtureOf(line),
                         holds.isEmpty() ? QStringLiteral("no record of the pool")
                                         : QStringLiteral("record ") + shortSha(holds),
                         snap ? QStringLiteral(" ") + whenText(h, *snap) : QString()),
                {{sha}, {unit}, {c.pid}});
        }
    }
}

} // namespace

QVector<Violation> check(const History &given)
{
    // Runs named once: claims and stories look them up by command.
    History h = given;
    // Naming runs on the copy leaves the caller's history unchanged, and the copy outlives facts,
    // whose pointers refer into it.
    nameRuns(h);
    QVector<Violation> out;
    const Facts facts(h);
    // The order of these calls sets the order of the violations in the result.
    checkTwoUnits(out, h, facts);
    checkReplay(out, h);
    checkHeldAgrees(out, h, facts);
    checkInstalledHeld(out, h, facts);
    checkLost(out, h);
    checkDone(out, h, facts);
    checkWriteEnable(out, h);
    checkOpenClaims(out, h);
    checkStations(out, h);
    return out;
}

QString describe(const Violation &v)
{
    // The invariant and text make the header line, followed by one line per story entry indented
    // by two spaces.
    QString text = QStringLiteral("VIOLATION %1: %2\n").arg(v.invariant, v.text);
    for (const QString &line : v.story)
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    return text;
}

} // namespace Soak
