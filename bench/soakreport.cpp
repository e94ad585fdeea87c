// The soak's end: the store read whole, and what is printed.

#include "soakrun.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

#include <cstdio>

namespace SoakBench
{

// Reads the final store in full: every event is appended to the history, then each record is
// looked up by hash and appended with its state and owner. Any store error fills *error and
// returns false at once, though events appended before that point stay in the history.
bool SoakRun::collectStore(QString *error)
{
    RecordStore final;
    const StoreResult opened = final.open(storeUrl);
    if (!opened.ok()) {
        *error = opened.error;
        return false;
    }
    // Every record the store knows of: those imported here, and any other
    // an import event names.
    EventList events = final.events(EventFilter());
    if (!events.ok()) {
        *error = events.error;
        return false;
    }
    // The hash list starts with the imported hashes in their order, and seen keeps each event's
    // hash from being added a second time. Hashes named only by events are appended in the order
    // they first appear.
    QStringList shas = history.imported;
    QSet<QString> seen;
    for (const QString &sha : shas)
        seen.insert(sha);
    for (const EventRow &e : events.rows) {
        // On the soak's clock, to be set beside the stays and the lines.
        const qint64 ms = e.time.isValid() ? startedAt.msecsTo(e.time) : -1;
        history.events.append({e.id, e.time.toUTC().toString(Qt::ISODateWithMs), e.kind, e.sha256,
                               e.unit, e.fromState, e.toState, e.runId, e.error, ms, e.station});
        if (!e.sha256.isEmpty() && !seen.contains(e.sha256)) {
            seen.insert(e.sha256);
            shas << e.sha256;
        }
    }
    for (const QString &sha : shas) {
        const RecordLookup r = final.findRecord(sha);
        if (!r.ok()) {
            *error = r.error;
            return false;
        }
        // A hash the store no longer knows of is skipped rather than treated as an error.
        if (!r.found)
            continue;
        history.records.append({sha, recordStateName(r.record.state), r.record.unit,
                                r.record.ownerPid, r.record.ownerHost, r.record.ownerRun});
    }
    return true;
}

// How many processes of each kind ran, and their unit results by word.
void SoakRun::reportProcesses() const
{
    // QMap keeps its keys sorted, so kinds and result words print in alphabetical order.
    QMap<QString, int> byKind;
    QMap<QString, QMap<QString, int>> results; // by command kind, then result word
    int killed = 0;
    for (const Soak::Command &c : history.commands) {
        ++byKind[c.kind];
        // Only a QProcess::CrashExit sets killed, so a command that ends with a nonzero exit code
        // is not counted here.
        killed += c.killed ? 1 : 0;
        for (const QJsonObject &line : c.lines)
            if (line.value(QStringLiteral("event")).toString() == QLatin1String("result"))
                ++results[c.kind][line.value(QStringLiteral("result")).toString()];
    }
    QStringList kinds;
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        kinds << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    QStringList words;
    int unitResults = 0;
    for (auto kind = results.cbegin(); kind != results.cend(); ++kind) {
        QStringList parts;
        int sum = 0;
        for (auto it = kind.value().cbegin(); it != kind.value().cend(); ++it) {
            parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
            sum += it.value();
        }
        unitResults += sum;
        // A station kind with 3 done and 1 failed results prints as "station 4: 1 failed, 3 done".
        words << QStringLiteral("%1 %2: %3")
                     .arg(kind.key())
                     .arg(sum)
                     .arg(parts.join(QStringLiteral(", ")));
    }
    std::printf("processes: %d (%s), %d killed by a signal\n", history.commands.size(),
                qPrintable(kinds.join(QStringLiteral(", "))), killed);
    std::printf("unit results: %d\n", unitResults);
    for (const QString &w : words)
        std::printf("  %s\n", qPrintable(w));
}

// What was injected, and per kind how often it was drawn and injected.
void SoakRun::reportFaults() const
{
    QStringList faults;
    for (auto it = faultCounts.cbegin(); it != faultCounts.cend(); ++it)
        faults << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    // The rate divides by the configured duration rather than the measured one, with qMax guarding
    // against zero: 30 faults with durationS 600 prints "30 in 10.0 min = 3.0 a minute".
    std::printf("faults: %d in %.1f min = %.1f a minute (%s)\n", faultsInjected, o.durationS / 60.0,
                faultsInjected * 60.0 / qMax(1, o.durationS),
                qPrintable(faults.join(QStringLiteral(", "))));
    QStringList kinds;
    // Each kind that was drawn is listed with its injected count, which is 0 if it was never
    // injected. A kind that was injected but never drawn does not appear in this line.
    for (auto it = drawn.cbegin(); it != drawn.cend(); ++it)
        kinds << QStringLiteral("%1 %2/%3")
                     .arg(it.key())
                     .arg(it.value())
                     .arg(injected.value(it.key()));
    std::printf("faults drawn/injected: %s\n", qPrintable(kinds.join(QStringLiteral(", "))));
}

void SoakRun::report(const QVector<Soak::Violation> &violations)
{
    reportProcesses();
    // Every insertion adds a stay, so a unit that returns from the shelf counts once in units but
    // several times in stays.
    std::printf("units: %zu, stays in fixtures: %d\n", this->units.size(), history.stays.size());
    reportStations();
    reportFaults();
    reportPauses();
    QMap<QString, int> states;
    for (const Soak::StoreRecord &r : history.records)
        ++states[r.state];
    QStringList stateList;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        stateList << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    std::printf("records: %d imported; store: %s\n", history.imported.size(),
                qPrintable(stateList.join(QStringLiteral(", "))));
    for (const Soak::Violation &v : violations) {
        Soak::Violation shown = v;
        // A story longer than 80 lines keeps its first 40 and last 40 lines around a marker: 100
        // lines gives cut 20 and 81 printed lines. The copy leaves the caller's violations
        // untouched.
        if (shown.story.size() > 80) {
            const int cut = shown.story.size() - 80;
            shown.story = shown.story.mid(0, 40) +
                          QStringList{QStringLiteral("... %1 lines left out ...").arg(cut)} +
                          shown.story.mid(shown.story.size() - 40);
        }
        std::printf("%s", qPrintable(Soak::describe(shown)));
    }
    // The history is written before the verdict. An empty path means the write failed, so only the
    // history line is left out and the verdict is still printed.
    const QString kept = saveHistory();
    if (!kept.isEmpty())
        std::printf("history: %s\n", qPrintable(kept));
    if (violations.isEmpty())
        std::printf("verdict: PASS, 0 violations (seed %llu, %s)\n",
                    static_cast<unsigned long long>(o.seed), qPrintable(o.backend));
    else
        std::printf("verdict: FAIL, %d violation%s (seed %llu, %s)\n", violations.size(),
                    violations.size() == 1 ? "" : "s", static_cast<unsigned long long>(o.seed),
                    qPrintable(o.backend));
    // Flushing makes the verdict reach a piped stdout before the application exits.
    std::fflush(stdout);
}

namespace
{

bool isResultLine(const QJsonObject &line)
{
    return line.value(QStringLiteral("event")).toString() == QLatin1String("result");
}

// Builds an "address:port" key from a result line. reportStations merges these keys with the
// station fixture names, and reportPauses compares them with those names.
QString fixtureOfLine(const QJsonObject &line)
{
    return QStringLiteral("%1:%2")
        .arg(line.value(QStringLiteral("address")).toString())
        .arg(line.value(QStringLiteral("port")).toInt());
}

} // namespace

// Units finished (any result) and passed (done) at each station's fixture,
// to set one backend beside the other at the same seed.
void SoakRun::reportStations() const
{
    QMap<QString, int> finished;
    QMap<QString, int> passed;
    // Each station fixture is seeded with 0 so that it prints a line even when it finished no
    // units.
    for (const Fixture &fx : fixtures)
        if (fx.kind == FixtureKind::Station)
            finished.insert(fx.name, 0);
    int total = 0;
    int totalPassed = 0;
    for (const Soak::Command &c : history.commands) {
        if (c.kind != QLatin1String("station"))
            continue;
        for (const QJsonObject &line : c.lines) {
            if (!isResultLine(line))
                continue;
            const QString fixture = fixtureOfLine(line);
            // A key taken from a line that matches no seeded fixture name adds a line of its own
            // to the output.
            ++finished[fixture];
            ++total;
            if (line.value(QStringLiteral("result")).toString() == QLatin1String("done")) {
                ++passed[fixture];
                ++totalPassed;
            }
        }
    }
    for (auto it = finished.cbegin(); it != finished.cend(); ++it)
        std::printf("station %s: %d units finished, %d passed\n", qPrintable(it.key()), it.value(),
                    passed.value(it.key()));
    std::printf("stations in total: %d units finished, %d passed\n", total, totalPassed);
}

// For each PostgreSQL server restart, each station's time from the server
// accepting connections again to its next passed unit.
void SoakRun::reportPauses() const
{
    double largest = -1;
    for (const Soak::Outage &outage : history.outages) {
        // Only PostgreSQL outages that have ended are used, since toMs stays negative until the
        // server is back.
        if (!outage.what.startsWith(QLatin1String("PostgreSQL")) || outage.toMs < 0)
            continue;
        QStringList pauses;
        for (const Fixture &fx : fixtures) {
            if (fx.kind != FixtureKind::Station)
                continue;
            qint64 next = -1;
            // Scans every command's lines to find the earliest done result from this fixture's
            // station at or after the moment the server came back.
            for (const Soak::Command &c : history.commands)
                for (const QJsonObject &line : c.lines) {
                    const qint64 ms = Soak::lineMs(c, line);
                    if (c.kind == QLatin1String("station") && isResultLine(line) &&
                        fixtureOfLine(line) == fx.name && ms >= outage.toMs &&
                        line.value(QStringLiteral("result")).toString() == QLatin1String("done") &&
                        (next < 0 || ms < next))
                        next = ms;
                }
            if (next < 0) {
                pauses << QStringLiteral("%1 none").arg(fx.name);
                continue;
            }
            // A server back at 12000 ms and a next done result at 15400 ms gives a pause of 3.4 s.
            const double pause = (next - outage.toMs) / 1000.0;
            largest = std::max(largest, pause);
            pauses << QStringLiteral("%1 %2 s").arg(fx.name).arg(pause, 0, 'f', 1);
        }
        std::printf("server back at %.1f s: %s\n", outage.toMs / 1000.0,
                    qPrintable(pauses.join(QStringLiteral(", "))));
    }
    // largest stays -1 when no fixture passed a unit after any restart, and then this summary line
    // is skipped.
    if (largest >= 0)
        std::printf("station pause after server restart: max %.1f s\n", largest);
}

// The whole history beside the verdict: --history FILE, else
// soak-history-SEED-BACKEND.json in the working folder.
QString SoakRun::saveHistory() const
{
    // With no --history, seed 7 and backend sqlite, the file is soak-history-7-sqlite.json in the
    // working folder, and it is overwritten on each run.
    const QString path = o.historyPath.isEmpty()
                             ? QStringLiteral("soak-history-%1-%2.json").arg(o.seed).arg(o.backend)
                             : o.historyPath;
    QFile file(path);
    const QByteArray json = QJsonDocument(historyJson(history)).toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(json) != json.size()) {
        std::fprintf(stderr, "vorla-soak: cannot write the history to %s\n", qPrintable(path));
        return QString();
    }
    // The absolute path is returned so that the printed location does not depend on the reader's
    // working folder.
    return QFileInfo(path).absoluteFilePath();
}

} // namespace SoakBench
