// The soak's whole history as JSON, kept beside the verdict so that a
// violation can be read again, or the checker run again on it.

#include "soakrun.h"

#include <QJsonArray>

namespace SoakBench
{

namespace
{

QJsonArray strings(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

// Writes one command with snake_case keys, and its runId under "run". An end_ms or exit_code of -1
// is written as -1, so a reader can still tell a process that was never seen ending or exiting.
QJsonObject commandJson(const Soak::Command &c)
{
    // The units map (fixture to serial) becomes an object keyed by fixture. Each fixture is a key
    // only once in the QMap, so no entry is lost when the keys are copied over.
    QJsonObject units;
    for (auto it = c.units.cbegin(); it != c.units.cend(); ++it)
        units.insert(it.key(), it.value());
    QJsonArray lines;
    // Lines are appended unchanged, with the "_soak_ms" arrival stamp the soak added, so lineMs()
    // gives the same times when the checker runs again on this JSON.
    for (const QJsonObject &line : c.lines)
        lines.append(line);
    // "signal" is an empty string when the soak sent the process nothing.
    return QJsonObject{{QStringLiteral("id"), c.id},
                       {QStringLiteral("kind"), c.kind},
                       {QStringLiteral("pid"), c.pid},
                       {QStringLiteral("run"), c.runId},
                       {QStringLiteral("arguments"), strings(c.arguments)},
                       {QStringLiteral("start_ms"), c.startMs},
                       {QStringLiteral("end_ms"), c.endMs},
                       {QStringLiteral("fixtures"), strings(c.fixtures)},
                       {QStringLiteral("units"), units},
                       {QStringLiteral("lines"), lines},
                       {QStringLiteral("errors"), strings(c.errors)},
                       {QStringLiteral("exit_code"), c.exitCode},
                       {QStringLiteral("killed"), c.killed},
                       {QStringLiteral("signal"), c.signalSent}};
}

// JSON has no byte type, so each stay's EEPROM is written as hex text. A snapshot that was not
// taken is empty and becomes an empty string. "write_enabled" carries writeEnabledAtEnd, the state
// when the unit left.
QJsonArray staysJson(const QVector<Soak::Stay> &stays)
{
    QJsonArray out;
    for (const Soak::Stay &s : stays)
        out.append(QJsonObject{{QStringLiteral("unit"), s.serial},
                               {QStringLiteral("fixture"), s.fixture},
                               {QStringLiteral("from_ms"), s.fromMs},
                               {QStringLiteral("to_ms"), s.toMs},
                               {QStringLiteral("write_enabled"), s.writeEnabledAtEnd},
                               {QStringLiteral("eeprom"), QString::fromLatin1(s.eeprom.toHex())}});
    return out;
}

// The owner fields are written for every record, not only claimed ones. Unclaimed records carry
// pid 0 and empty host and run.
QJsonArray storeJson(const Soak::History &h)
{
    QJsonArray out;
    for (const Soak::StoreRecord &r : h.records)
        out.append(QJsonObject{{QStringLiteral("sha256"), r.sha256},
                               {QStringLiteral("state"), r.state},
                               {QStringLiteral("unit"), r.unit},
                               {QStringLiteral("owner_pid"), r.ownerPid},
                               {QStringLiteral("owner_host"), r.ownerHost},
                               {QStringLiteral("owner_run"), r.ownerRun}});
    return out;
}

// Events keep the store's order, because the checker reads them in sequence. It scans forward for
// the event that ends an install, and replays bindings one event after another. An unknown soak
// time stays -1 under "ms".
QJsonArray eventsJson(const Soak::History &h)
{
    QJsonArray out;
    for (const Soak::StoreEvent &e : h.events)
        out.append(QJsonObject{{QStringLiteral("id"), e.id},
                               {QStringLiteral("time"), e.time},
                               {QStringLiteral("ms"), e.ms},
                               {QStringLiteral("kind"), e.kind},
                               {QStringLiteral("sha256"), e.sha256},
                               {QStringLiteral("unit"), e.unit},
                               {QStringLiteral("from"), e.fromState},
                               {QStringLiteral("to"), e.toState},
                               {QStringLiteral("run"), e.runId},
                               {QStringLiteral("station"), e.station},
                               {QStringLiteral("error"), e.error}});
    return out;
}

} // namespace

// The top-level keys mirror History field by field, and "wind_ms" is -1 when the wind-down time is
// not known. A unit's 128 bytes (0xFFFFFC00 to 0xFFFFFC7F) become 256 hex characters.
QJsonObject historyJson(const Soak::History &h)
{
    QJsonArray units;
    for (const Soak::Unit &u : h.units)
        units.append(
            QJsonObject{{QStringLiteral("serial"), u.serial},
                        {QStringLiteral("xg"), u.xg},
                        {QStringLiteral("eeprom"), QString::fromLatin1(u.eeprom.toHex())}});
    QJsonArray commands;
    for (const Soak::Command &c : h.commands)
        commands.append(commandJson(c));
    QJsonArray notes;
    // A note's fixture is an empty string for faults that are not bound to one fixture, such as a
    // server stop.
    for (const Soak::Note &n : h.notes)
        notes.append(QJsonObject{{QStringLiteral("ms"), n.ms},
                                 {QStringLiteral("fixture"), n.fixture},
                                 {QStringLiteral("text"), n.text}});
    // A server outage is appended with to_ms -1 and closed only when the server starts again. If
    // the server never restarts, -1 is what gets written here.
    QJsonArray outages;
    for (const Soak::Outage &o : h.outages)
        outages.append(QJsonObject{{QStringLiteral("from_ms"), o.fromMs},
                                   {QStringLiteral("to_ms"), o.toMs},
                                   {QStringLiteral("what"), o.what}});
    return QJsonObject{{QStringLiteral("host"), h.host},
                       {QStringLiteral("imported"), strings(h.imported)},
                       {QStringLiteral("records"), storeJson(h)},
                       {QStringLiteral("events"), eventsJson(h)},
                       {QStringLiteral("units"), units},
                       {QStringLiteral("stays"), staysJson(h.stays)},
                       {QStringLiteral("commands"), commands},
                       {QStringLiteral("notes"), notes},
                       {QStringLiteral("outages"), outages},
                       {QStringLiteral("wind_ms"), h.windMs}};
}

} // namespace SoakBench
