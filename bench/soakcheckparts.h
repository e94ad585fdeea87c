#ifndef SOAKCHECKPARTS_H
#define SOAKCHECKPARTS_H

// The checker's pieces shared by its files: how lines and records are named,
// a violation's story, and the EEPROM snapshots the invariants read.

#include "soakcheck.h"

#include <QMap>
#include <QSet>

#include <limits>

namespace Soak
{
namespace Parts
{

QString fixtureOf(const QJsonObject &line);
bool isResult(const QJsonObject &line);
QString resultWord(const QJsonObject &line);
// The unit a result line is about: a station names it, a write or a batch
// row is known by the fixture it addressed.
QString unitOf(const Command &c, const QJsonObject &line);
QSet<QString> setOf(const QStringList &list);
QString shortSha(const QString &sha);
QString commandName(const Command &c);

// What a violation is about; its story is every part of the history that
// touches one of these.
struct Subject {
    QSet<QString> shas;
    QSet<QString> serials;
    QSet<qint64> pids;
};

QStringList storyOf(const History &h, const Subject &s);
void add(QVector<Violation> &out, const History &h, const QString &invariant, const QString &text,
         const Subject &subject);

// A unit's EEPROM at one moment: the end of a stay, or the end of the soak
// (stay -1, ms the largest there is).
struct Snapshot {
    QString serial;
    qint64 ms = 0;
    int stay = -1;
    QString sha; // the record of the pool it holds, empty: none
};

// What the invariants share: the store's records by SHA-256, every record
// the soak knows of, and every snapshot in time order.
struct Facts {
    explicit Facts(const History &h);
    QMap<QString, const StoreRecord *> store;
    QSet<QString> known;
    QVector<Snapshot> snapshots;
    // The snapshot that ends a unit's stay, or its last one when none does.
    const Snapshot *snapshotAt(const QString &serial, int stay) const;
    const Snapshot *finalOf(const QString &serial) const;
    QMap<QString, int> lastStay; // serial -> index into stays
};

constexpr qint64 EndOfTime = std::numeric_limits<qint64>::max();

// A record's state and unit in the store at a time, from its events; the
// final record when no event of it has a time.
struct StoreView {
    QString state;
    QString unit;
};
StoreView storeAt(const History &h, const Facts &facts, const QString &sha, qint64 ms);

// The invariants that follow the history in time.
void checkInstalledHeld(QVector<Violation> &out, const History &h, const Facts &facts);
void checkReplay(QVector<Violation> &out, const History &h);
void checkWriteEnable(QVector<Violation> &out, const History &h);
void checkOpenClaims(QVector<Violation> &out, const History &h);
void checkStations(QVector<Violation> &out, const History &h);

} // namespace Parts
} // namespace Soak

#endif // SOAKCHECKPARTS_H
