#ifndef RECORDSTORE_H
#define RECORDSTORE_H

#include "recordstate.h"
#include "storeurl.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

class QSqlDatabase;
class QSqlQuery;

// How a store call failed, for a front end to choose its exit code.
enum class StoreFailure {
    None,
    Database, // the store cannot be opened, read or written
    Refused,  // the store's rules forbid it (state, unit, bad import files)
    NotFound, // no such record or claim
    NoneLeft, // no available record for the claim
    Corrupt,  // a record's bytes no longer match its SHA-256: it was not handed out
    Released, // the claim was released or taken over while its unit was written
};

struct StoreResult {
    StoreFailure failure = StoreFailure::None;
    QString error;
    bool ok() const { return failure == StoreFailure::None; }
};

// Who acts on the store; the same for every event of one store object.
struct StoreActor {
    QString station;     // default: the host name
    QString user;        // default: $USER or $LOGNAME
    QString toolVersion; // default: the application's version
    static StoreActor fromEnvironment();
};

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
};

// "xg" or "gigabit" for an InterfaceKind; empty for an unknown one.
QString recordFamilyName(int interfaceKind);
QString recordSha256(const QByteArray &bytes); // lower-case hex

struct StoredRecord {
    QString sha256;
    QByteArray bytes;
    QString product;
    QString family;
    QString fileName;
    QString orderName;
    QDateTime importedAt;
    RecordState state = RecordState::Available;
    QString unit;    // where it is, or is being, installed
    QString station; // which station claimed or installed it
    qint64 claimId = 0;
    QDateTime claimedAt;
};

struct RecordLookup : StoreResult {
    bool found = false;
    StoredRecord record;
};

struct ImportOptions {
    QString orderName;
    bool skipBad = false; // import the good files even when some are refused
};

struct ImportRefusal {
    QString path;
    QString reason;
};

struct ImportResult : StoreResult {
    int added = 0;
    int alreadyThere = 0;
    QVector<ImportRefusal> refused;
    bool changed = false; // the store took the good files
};

// A record in memory, as if read from a file of that name.
struct ImportItem {
    QString fileName;
    QByteArray bytes;
};

struct ClaimResult : StoreResult {
    qint64 claimId = 0; // finishes the claim
    StoredRecord record;
    bool entered = false; // the record was new to the store
    bool forced = false;  // the store showed it in use: overridden
    RecordState previousState = RecordState::Available;
};

// How a claimed write ended.
enum class ClaimEnd {
    Installed, // written and verified
    Failed,    // ended before any EEPROM write could have been stored: back to the pool
    Uncertain, // an EEPROM write may have been stored
};

struct StateCount {
    QString product;
    QString family;
    RecordState state;
    int count = 0;
};

struct OpenClaim {
    QString sha256;
    QString product;
    QString family;
    QString unit;
    QString station;
    qint64 claimId = 0;
    QDateTime claimedAt;
    qint64 ageSeconds = 0;
};

struct StoreStatus : StoreResult {
    int schemaVersion = 0;
    QVector<StateCount> counts;   // by product, family and state
    QVector<OpenClaim> claims;    // every claimed record, oldest first
    QMap<QString, int> available; // by family ("xg", "gigabit"), zeros included

    // Claims at least minAgeSeconds old: a station that died left them.
    QVector<OpenClaim> staleClaims(qint64 minAgeSeconds) const;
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
    QString result; // installed, failed, uncertain, already-installed
};

struct ReportResult : StoreResult {
    QVector<ReportRow> rows;
};

// The report as CSV (RFC 4180: CRLF, a header row, quoted where needed) and
// as JSON Lines (one object per row).
QString reportCsv(const QVector<ReportRow> &rows);
QString reportJsonLines(const QVector<ReportRow> &rows);

// The pool of MPC records that stations install, one record into exactly one
// unit. One object holds one database connection and must stay in the thread
// that opened it; every process and thread opens its own.
class RecordStore
{
public:
    RecordStore();
    ~RecordStore();
    RecordStore(const RecordStore &) = delete;
    RecordStore &operator=(const RecordStore &) = delete;

    // Opens (creating it where it is an SQLite file) and migrates the store.
    StoreResult open(const StoreUrl &url);
    StoreResult open(const QString &urlText) { return open(StoreUrl::parse(urlText)); }
    void close();
    bool isOpen() const { return !connection.isEmpty(); }
    const StoreUrl &url() const { return storeUrl; }
    int schemaVersion() const { return version; }

    void setActor(const StoreActor &who) { actor = who; }

    // Validates every file (folders are walked for .mpc and .mpcx files) and
    // adds each record once, in one transaction. A refused file leaves the
    // store unchanged unless options.skipBad.
    ImportResult importFiles(const QStringList &paths, const ImportOptions &options);
    ImportResult importRecords(const QVector<ImportItem> &items, const ImportOptions &options);

    // The next available record of a family ("xg", "gigabit"), narrowed to
    // one product when product is not empty. NoneLeft when the pool is dry.
    ClaimResult claimNext(const QString &family, const QString &product,
                          const EventDetails &details);
    // This record, entered when new. Refused when the store shows it claimed,
    // uncertain, installed or retired, unless force (an event of its own).
    ClaimResult claimRecord(const QByteArray &bytes, const QString &fileName,
                            const EventDetails &details, bool force);
    // The result of a claimed write.
    StoreResult finishClaim(qint64 claimId, ClaimEnd end, const EventDetails &details);

    RecordLookup findRecord(const QString &sha256);
    RecordLookup findRecordBytes(const QByteArray &bytes);
    // The record claimNext would take now, without claiming it (a dry run).
    RecordLookup nextAvailable(const QString &family, const QString &product);
    // The record the store shows claimed, installed or uncertain in a unit.
    RecordLookup recordForUnit(const QString &unit);
    // The unit was found to hold the record (claimed or uncertain before).
    StoreResult markInstalled(const QString &sha256, const EventDetails &details);
    // Records an event about a unit that changes no record (a refusal).
    StoreResult noteEvent(const QString &kind, const QString &sha256, const EventDetails &details);
    // Claimed or uncertain back to available, or (retire) any of available,
    // claimed and uncertain to retired.
    StoreResult release(const QString &sha256, const QString &reason, bool retire,
                        const EventDetails &details = EventDetails());

    StoreStatus status();
    // Results since a time (every one when since is not valid), oldest first.
    ReportResult report(const QDateTime &since = QDateTime());
    // The last results of a station, newest first, for a table model that
    // lives beside this store: time, unit, product, the first 12 digits of
    // the SHA-256 and the result as the report names it. Executed; inactive
    // (see lastError()) when the store is not open or the query fails.
    QSqlQuery recentUnits(const QString &station, int limit);

private:
    QSqlDatabase database() const;
    bool begin(QString *error);
    bool commit(QString *error);
    void rollback();
    bool addEvent(const QString &kind, const QString &sha256, const QString &from,
                  const QString &to, const EventDetails &details, qint64 *id, QString *error);
    ImportResult importChecked(const QVector<ImportItem> &items,
                               const QVector<ImportRefusal> &unreadable,
                               const ImportOptions &options);
    StoreResult checkUnitFree(const QString &unit, const QString &otherThan);
    QString forUpdate(bool skipLocked) const;
    ClaimResult claimLocked(const StoredRecord &record, const EventDetails &details);
    RecordLookup lookup(const QString &where, const QString &value);
    StoreResult move(const QString &sha256, RecordState to, const QString &kind,
                     const EventDetails &details);

    QString connection;
    StoreUrl storeUrl;
    int version = 0;
    StoreActor actor;
};

#endif // RECORDSTORE_H
