#ifndef FIXTURELOCK_H
#define FIXTURELOCK_H

#include <QString>

// A station's hold on its fixture (the address and port every unit answers
// at), so that no second station, batch or write reads or writes a unit
// there while the station works on it. The hold is a lock on a file of this
// host's temporary folder: the system drops it when the station's process
// ends, however it ends.
class FixtureLock
{
public:
    FixtureLock() = default;
    ~FixtureLock();
    FixtureLock(const FixtureLock &) = delete;
    FixtureLock &operator=(const FixtureLock &) = delete;

    // Takes the hold for holder (a station name); false, with error naming
    // the process that has it, when another one does.
    bool hold(const QString &address, int port, const QString &holder, QString *error);
    void release();

    // Who holds the fixture now, as "station NAME (pid N)"; empty when nobody.
    static QString holderOf(const QString &address, int port);

private:
    int fd = -1;
};

#endif // FIXTURELOCK_H
