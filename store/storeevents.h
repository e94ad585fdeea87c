#ifndef STOREEVENTS_H
#define STOREEVENTS_H

// The rows of the store's history: what its writers give for an event, and
// what its readers return.

#include "storeresult.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

// What an event says about the unit and the write besides its kind. Empty
// texts and byte arrays, and negative numbers, are stored as null.
struct EventDetails {
    QString unit;
    QString address;
    int port = -1;
    int exitCode = -1;
    QString error;
    QString reason;
    QByteArray eepromBefore; // the 128 bytes before the write
    QByteArray eepromAfter;  // the 128 bytes read back
    QByteArray ramSettings;  // the unit's 80 bytes of RAM settings
    QString result;          // an attempt's result word ("done", "unreachable", ...)
    qint64 elapsedMs = -1;   // an attempt's duration
};

// One unit job's end: the unit's history, one event per attempt whatever
// its end. sha256 is the record chosen or found; empty when none was.
struct AttemptEvent {
    QString unit;
    QString sha256;
    QString address;
    int port = -1;
    int exitCode = -1;
    QString result; // the result word
    QString error;
    QString reason; // a pass without a write says why ("already installed")
    qint64 elapsedMs = -1;
    // The stay it belongs to: one unit's time in one fixture, from its
    // arrival to its removal, named by the front end uniquely in the store
    // ("unit-20261213-a3f9c2-4"); every attempt of the stay carries it.
    // Empty (null) where the front end knows of none.
    QString stay;
};

// One installation attempt (a result) or a unit found holding its record.
struct ReportRow {
    QDateTime time;
    QString station;
    QString unit;
    QString address;
    int port = -1;
    QString product;
    QString sha256;
    QString result;       // installed, failed, uncertain, already-installed
    QString operatorName; // the name given at the station
    QString dbUser;       // the database's login (the OS user on SQLite)
};

struct ReportResult : StoreResult {
    QVector<ReportRow> rows;
};

// One event of the store, with its record's product and order when it names one.
struct EventRow {
    qint64 id = 0;
    QDateTime time;
    QString kind; // attempt, claim, result, found-installed, release, retire, import, ...
    QString sha256;
    QString product;
    QString orderName;
    QString fromState;
    QString toState;
    QString station;
    QString operatorName;
    // Who the database saw act: its session user on PostgreSQL, the
    // operating system's user on SQLite.
    QString dbUser;
    QString runId;
    QString unit;
    QString stay; // an attempt's stay; empty when it has none
    QString address;
    int port = -1;
    int exitCode = -1;
    QString result; // an attempt's result word
    QString error;
    QString reason;
    qint64 elapsedMs = -1;
};

// Which events a report takes; empty fields and invalid times do not narrow.
struct EventFilter {
    QDateTime since; // from this time on
    QDateTime until; // before this time
    QString orderName;
    QString station;
    QString operatorName;
    QStringList kinds; // empty: every kind
    // The store's stream (pool events): only events chained after the one
    // with this id (0: from the chain's start), in chain order; -1: not asked
    // (every event, in id order). The chain's order is the order of commits:
    // an event committed after another never comes before it.
    qint64 afterId = -1;
    // Only what yieldRows() reads (id, time, kind, record, product, order,
    // to-state, station, unit, exit code, result, stay): faster over many
    // events.
    bool brief = false;
};

struct EventList : StoreResult {
    QVector<EventRow> rows; // oldest first
};

// A share of the line's yield, counted by the database: the units whose
// last attempt, or the records first spent, fell in one UTC quarter hour
// with one product, order and station. Every zone's offset is a whole number
// of quarter hours, so that a quarter lies in one local hour, also across a
// change of daylight-saving time.
struct YieldPart {
    enum Kind { FirstPass, AfterRework, Failed, Spent };
    QDateTime quarter; // UTC, its start
    QString product;   // of the last record the unit was given
    QString orderName;
    QString station;
    Kind kind = FirstPass;
    int exitCode = -1; // Failed: the unit's last end
    QString result;
    int count = 0; // units, or records spent
};

#endif // STOREEVENTS_H
