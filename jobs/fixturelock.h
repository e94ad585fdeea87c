#ifndef FIXTURELOCK_H
#define FIXTURELOCK_H

#include <QString>

class RecordStore;
struct Target;

// A station's hold on its fixture (the address and port every unit answers
// at), so that no second station, batch or write reads or writes a unit
// there while the station works on it. Two holds, keyed alike by
// fixtureKey(): a lock on a file of a fixed folder of this host, which the
// system drops when the station's process ends however it ends, and that a
// command run without a store sees; and, with a store, the store's hold for
// the station's run, which reaches every host of the line and expires when
// the run's heartbeat stops.
class FixtureLock
{
public:
    FixtureLock() = default;
    ~FixtureLock();
    FixtureLock(const FixtureLock &) = delete;
    FixtureLock &operator=(const FixtureLock &) = delete;

    // Takes both holds for holder (a station name); false, with error naming
    // whoever has one of them, when another one does. The store stays open
    // while the hold is kept.
    bool hold(const Target &target, RecordStore *store, const QString &holder, QString *error);
    // Takes the store's hold again, the local one kept (after the store's
    // connection was lost, its lease may have run out meanwhile).
    bool holdInStore(RecordStore *store, const QString &holder, QString *error);
    void release();

    // Who holds the fixture now ("station NAME (pid N)", or the store's
    // holder); empty when nobody else does.
    static QString holderOf(const Target &target, RecordStore *store);

    // The folder of the local holds: the same for every user and process of
    // the host, whatever their temporary folder.
    static QString folder();
    // While held: the local lock as the store's holds name it (boot id,
    // device and inode of the lock file), so that a station that follows a
    // dead one on this computer takes its holds over at once.
    QString localLock() const { return lockName; }

private:
    int fd = -1;
    RecordStore *heldIn = nullptr;
    QString key;
    QString lockName;
};

// A fixture as both holds name it: the address as a number, written as four
// decimal groups, and the port that goes on the wire ("127.0.0.1:4660"),
// however the address was typed.
QString fixtureKey(const Target &target);

#endif // FIXTURELOCK_H
