#ifndef RACKSCAN_H
#define RACKSCAN_H

#include "engine.h"
#include "recordstate.h"

#include <QString>
#include <QVector>

class RecordStore;

// A rack audit: which record each unit in a range of addresses holds, and
// whether that is what the record store says. Reads only; the command line
// (vorla-mpc scan) shows what these rules decide.
namespace Production
{

// More addresses than a /16 is a typing mistake, not a rack.
constexpr int MaxScanAddresses = 65536;

struct AddressRange {
    QVector<quint32> addresses; // in ascending order; empty when refused
    QString error;              // why the text is no range
    bool ok() const { return error.isEmpty(); }
};

// "A.B.C.D/N" (a CIDR block: for N up to 30 without its first and last
// address, which name the network and its broadcast), "A.B.C.D-E.F.G.H"
// (both ends included) or one address. Refused when it holds more than
// limit addresses.
AddressRange parseAddressRange(const QString &text, int limit = MaxScanAddresses);

QString ipv4Text(quint32 address);

// What a unit answered.
enum class HeldKind {
    Record,     // 22 bytes that decode to a product of the unit's family
    Blank,      // every record byte is 0xFF
    NoRecord,   // bytes that are no record of the unit's family
    Unreadable, // the type tag was answered, the EEPROM not whole
};

// What the store says of the record a unit holds.
struct StoreView {
    bool asked = false; // a store was given
    bool found = false; // the store knows the record
    RecordState state = RecordState::Available;
    QString unit; // where the store has it installed (or claimed)
};

struct ScanVerdict {
    // "installed for SN-1" ("installed" where the store names no unit),
    // "claimed", ..., "blank"; "-" without a store.
    QString says;
    bool disagrees = false; // the unit and the store tell different stories
};

// The one rule: a unit agrees with the store when it holds a record the
// store has installed, or holds none. A record the store has available,
// claimed, uncertain or retired, or does not know at all, disagrees; so does
// a unit that could not be read. Without a store only that last one does.
ScanVerdict scanVerdict(HeldKind held, const StoreView &store);

// One answering unit of a scan.
struct ScanRow {
    quint32 address = 0;
    QString family; // "xg" or "gigabit"
    HeldKind held = HeldKind::NoRecord;
    QString product; // of the record held
    QString sha256;  // of the record held, lower-case hex
    ScanVerdict verdict;
};

// A record goes into exactly one unit: every row whose record is also held
// by another row disagrees, whatever the store says, and says where else.
void markSharedRecords(QVector<ScanRow> &rows);

// Reads the type tag and the EEPROM of one address (nothing is written);
// false when the address did not answer, row untouched then.
bool readScanUnit(QVoAmo &client, quint32 address, int port, Operator &op, ScanRow *row);

struct ScanOutcome {
    QVector<ScanRow> rows; // the answering units, by address, with their verdicts
    int silent = 0;        // addresses that did not answer
    QVector<quint32> silentAddresses;
    int notRun = 0;     // addresses a stop kept from being read
    QString storeError; // the store could not be read: verdicts say "-"
    bool disagrees() const;
};

// Reads every address on the engine (engine.jobs at once) and asks store,
// when given, about each record held; the store is used on the calling
// thread only.
ScanOutcome scanAddresses(const QVector<quint32> &addresses, int port,
                          const Engine::Options &engine, RecordStore *store);

} // namespace Production

#endif // RACKSCAN_H
