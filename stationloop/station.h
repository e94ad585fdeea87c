#ifndef STATION_H
#define STATION_H

#include <QMap>
#include <QString>

// The production station of a one-fixture line: every factory-new unit
// answers at the same address. The station waits for a unit to answer,
// names it (its serial, or the station's running number), writes the next
// record of the pool for the unit's family, records the result in the store,
// shows PASS or FAIL, and waits until the unit is removed. The command line
// (vorla-mpc station) and the station window are front ends of this one
// loop; neither decides anything of its own.
namespace Production
{

struct StationSettings {
    QString storeUrl; // empty: the default SQLite store
    // A PostgreSQL password given in the process (a window asked for it):
    // handed to the database client, never put into the URL nor shown.
    QString storePassword;
    QString address; // the fixture's device address (typed, four groups)
    int port = 4660;
    int replyWaitMs = 5000;
    QString product;        // only records of this product; empty: any of the family
    bool init = false;      // initialize the EEPROM's settings on every unit
    bool askSerial = false; // ask for the unit's serial (a barcode scanner and Enter)
    // With askSerial: a regular expression the whole serial must match
    // (QRegularExpression syntax); empty: any serial that is not empty.
    QString serialPattern;
    bool once = false;  // end after the first unit
    int pollMs = 250;   // type-tag read interval while waiting
    int warnBelow = 10; // warn when a family's available records fall below this
    // Unique on the store while the station runs; empty: the default,
    // defaultStationName() of the fixture.
    QString stationName;
    // Who runs the station, for the store's events; empty: the store's
    // default ($VORLA_MPC_OPERATOR, else the login name).
    QString operatorName;
};

// A station's name when none is given: the host name and the fixture's
// address and port ("pc7/192.168.10.10:4660"), so that two fixtures on one
// computer are two stations.
QString defaultStationName(const QString &address, int port);

// The longest serial a station takes; a longer line is refused with a reason.
constexpr int MaxSerialLength = 128;

// Why a serial pattern cannot be used (QRegularExpression's own words);
// empty when it can.
QString serialPatternProblem(const QString &pattern);

// The station's rule for a scanned serial: not empty, at most
// MaxSerialLength characters, and with a pattern
// matching it whole. Empty when the serial is taken, else why not, in words
// a front end shows as they are ("SN-12 does not match ^SN-[0-9]{4}$").
QString serialProblem(const QString &serial, const QString &pattern);

enum class StationPhase {
    Waiting,      // no unit answers; nothing is written
    StoreWaiting, // the store cannot be reached: no unit is taken until it is back
    AskingSerial, // a unit answers; its serial is expected
    Writing,      // identified, claimed, writing and verifying
    Pass,         // the unit holds its record (written now, or already installed)
    Fail,         // the unit does not hold a record of this run; see the reason
    Removing,     // the result stands until the unit stops answering
    Stopped,      // the loop has ended
};

// One unit's outcome, as shown on the banner and in the table.
struct UnitResult {
    int number = 0; // the station's running number, from 1
    QString unit;   // the serial, or "unit N" by the running number
    bool pass = false;
    bool alreadyInstalled = false; // PASS without a write
    QString family;                // "xg" or "gigabit"; empty when the unit was not identified
    QString product;               // of the record written or found; empty when none
    QString sha256;                // of that record
    QString reason;                // FAIL: what went wrong, in plain words
    QString shortReason;           // the same in a few words, for a large result field
    QString nextStep;              // FAIL: what the operator does with the unit now
    // What vorla-mpc write would end with for this unit, and its result word;
    // an internal error until the unit's job says otherwise.
    int exitCode = 1;
    QString result = QStringLiteral("internal-error");
    QString recordState; // the record's state afterwards ("installed", "available",
                         // "uncertain"); empty when no record was claimed
    bool writeEnableLeftOn = false;
    int recordsLeft = -1; // available records of the unit's family afterwards

    // What the write did, for the command line's JSON result.
    bool verified = false;    // what was written was read back equal
    bool initialized = false; // the EEPROM's settings were written too
    int bytesWritten = 0;
    int transactions = 0;    // of this unit, its wait for removal not included
    QByteArray eepromBefore; // the 128 EEPROM bytes where read before writing
    QByteArray eepromAfter;  // the same range where read back
};

// What the loop tells and asks its front end. Called on the loop's thread;
// a window passes the calls on to its own thread.
class StationFrontEnd
{
public:
    virtual ~StationFrontEnd() = default;
    virtual void phaseChanged(StationPhase phase) = 0;
    // Available records per family ("xg", "gigabit"; only the product's
    // family when a product is set) at the start and after every unit; low:
    // a family shown is below the warning threshold.
    virtual void poolChanged(const QMap<QString, int> &available, bool low) = 0;
    // The AskingSerial phase opens the question. Waits at most waitMs for
    // the serial the operator enters: true and the line when one was
    // entered, false when none was yet (the loop looks whether the unit is
    // still there, and asks again) or a stop came. Asked again, for the same
    // unit, until the serial is taken.
    virtual bool waitForSerial(int waitMs, QString *serial) = 0;
    // The unit was removed while its serial was asked: the question is
    // withdrawn; the unit has no result.
    virtual void serialWithdrawn() {}
    // The serial just entered was not taken, and why; it is asked again.
    virtual void serialRefused(const QString &why) { warning(why); }
    // Whether the operator may scan a failed unit's serial again while it
    // is still in the fixture (the first scan read another unit's label):
    // then, in the Removing phase after a FAIL of a unit whose serial was
    // asked, waitForRescan() is asked until the unit is removed.
    virtual bool offersRescan() const { return false; }
    // Waits at most waitMs for the serial scanned again: true and the line
    // when one came (the unit is written again under it, in the same stay),
    // false when none came yet (the loop looks whether the unit is still
    // there, and asks again).
    virtual bool waitForRescan(int waitMs, QString *serial)
    {
        Q_UNUSED(waitMs);
        Q_UNUSED(serial);
        return false;
    }
    virtual void unitFinished(const UnitResult &result) = 0;
    // After a FAIL, once the unit is removed: blocks until the operator has
    // seen the result, so that no next unit replaces it unseen; false when
    // the stop came first. A front end with nobody to ask returns true.
    virtual bool acknowledgeFailure() { return true; }
    virtual void warning(const QString &text) = 0;
    // Asked between transactions and while waiting; once true, the unit under
    // way ends safely (the disable is sent, the result recorded).
    virtual bool stopRequested() = 0;
};

// The loop. Exit codes as vorla-mpc documents them: the last unit's code
// (0 before any unit) when stopped while waiting (for a unit, for its serial
// or for a failure's acknowledgement: no result then), 2 for a serial pattern that is no regular
// expression or a product the store does not know, 130 when stopped during a unit, 3 when the store
// cannot be used or no record of any family is left (or the stop came while the store was away
// after it lost a reply to a unit's job: that unit's record may be left claimed, and its result
// says so), and with once the unit's own code. A unit of a family with no record left fails alone.
// The store gets an event when the loop begins and ends, and one for every
// serial refused.
class Station
{
public:
    Station(const StationSettings &settings, StationFrontEnd &frontEnd);
    int run();

private:
    StationSettings settings;
    StationFrontEnd &front;
};

} // namespace Production

#endif // STATION_H
