#ifndef SOAKCHECK_H
#define SOAKCHECK_H

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// What a fault soak left behind, as plain data, and the checker that reads
// it whole. The soak (vorla-soak) fills a History while it runs and after it
// stopped everything; check() then tests the store's promise against it:
// one record, one unit, nothing lost, every "done" true, no unit left
// writable unsaid, no claim left open by a process that is still fine.
// Times are milliseconds since the soak started.
namespace Soak
{

// One vorla-mpc process.
struct Command {
    int id = 0;
    QString kind; // "station", "batch", "write"
    qint64 pid = 0;
    QString runId; // the store's name for the process run; empty: found from its lines or events
    QStringList arguments;
    qint64 startMs = 0;
    qint64 endMs = -1; // -1: never seen ending
    // The fixtures ("127.0.0.1:4661") it worked on.
    QStringList fixtures;
    // The unit (serial) in each fixture while it ran; a station names its
    // units in its own lines instead.
    QMap<QString, QString> units;
    // Every line of its standard output that is a JSON object, in order;
    // the soak adds "_soak_ms", the time the line arrived.
    QVector<QJsonObject> lines;
    QStringList errors;  // its standard error's last lines
    int exitCode = -1;   // when it exited
    bool killed = false; // ended by a signal: it could say nothing more
    QString signalSent;  // what the soak sent it, if anything ("SIGKILL")
};

// A unit (a simulated device), as it is at the end.
struct Unit {
    QString serial;
    bool xg = true;
    QByteArray eeprom; // 0xFFFFFC00 to 0xFFFFFC7F
};

// A unit's time in one fixture, from its insertion to its removal (or the
// end of the soak), whether write enable was on when it left, and its EEPROM
// then (empty: not taken).
struct Stay {
    QString serial;
    QString fixture;
    qint64 fromMs = 0;
    qint64 toMs = 0;
    bool writeEnabledAtEnd = false;
    QByteArray eeprom;
};

// One record as the store shows it at the end.
struct StoreRecord {
    QString sha256;
    QString state;       // "available", "claimed", "installed", "uncertain", "retired"
    QString unit;        // where it is, or is being, installed
    qint64 ownerPid = 0; // claimed: the process that owns the claim
    QString ownerHost;
    QString ownerRun; // claimed: the owner's run id
};

// A store event, enough of it to show a record's or a unit's story.
struct StoreEvent {
    qint64 id = 0;
    QString time; // as the store gave it
    QString kind;
    QString sha256;
    QString unit;
    QString fromState;
    QString toState;
    QString runId;
    QString error;
    qint64 ms = -1; // the event's time on the soak's clock; -1: unknown
    QString station;
};

// A time the store could not be reached (a server stop, a held lock), up
// to when it accepted connections again.
struct Outage {
    qint64 fromMs = 0;
    qint64 toMs = 0;
    QString what;
};

// A fault injected or an action of the soak, for the story of a violation.
struct Note {
    qint64 ms = 0;
    QString fixture; // empty: not bound to one fixture (a server stop)
    QString text;
};

struct History {
    QString host;         // this machine: the owner host of the soak's claims
    QStringList imported; // SHA-256 of every record the soak put into the store
    QVector<StoreRecord> records;
    QVector<StoreEvent> events;
    QVector<Unit> units;
    QVector<Stay> stays;
    QVector<Command> commands;
    QVector<Note> notes;
    QVector<Outage> outages;
    qint64 windMs = -1; // when the soak stopped starting work; -1: not known
};

// How long a station with a unit may go without a result once nothing
// explains it, and the grace after the store is back.
constexpr qint64 StationBoundMs = 30000;
constexpr qint64 StoreGraceMs = 10000;

struct Violation {
    // two-units, store-disagrees, lost, false-done, write-enable, open-claim,
    // station-stuck
    QString invariant;
    QString text;
    QStringList story; // the part of the history that shows it, in time order
};

// The record (its SHA-256) a unit holds at its family's places, empty when
// those bytes are not a record of `known` (SHA-256s).
QString recordInUnit(const Unit &unit, const QSet<QString> &known);

// The run id of a command: its own, the "run" of its lines, or the one its
// pid and time find among the store's events. Empty when none is known.
QString runIdOf(const History &history, const Command &command);
// Every command's run id, as runIdOf() finds it, at the cost of one pass
// over the store's events.
void nameRuns(History &history);

// When a line of a command arrived ("_soak_ms"), else the command's end.
qint64 lineMs(const Command &command, const QJsonObject &line);

// Every invariant, over the whole history. Empty when all hold.
QVector<Violation> check(const History &history);

// A violation as lines for a terminal: what broke, then its story.
QString describe(const Violation &violation);

} // namespace Soak

#endif // SOAKCHECK_H
