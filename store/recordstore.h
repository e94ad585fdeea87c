#ifndef RECORDSTORE_H
#define RECORDSTORE_H

#include "eventchain.h"
#include "recordstate.h"
#include "recordvalidation.h"
#include "storeactor.h"
#include "storeevents.h"
#include "storeresult.h"
#include "storeurl.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>

class QSqlDatabase;
class QSqlQuery;
// The store's own, in its private headers.
class Transaction;
class WriteTurn;
template <typename T> struct StoreValue;

class StoreHeartbeat;

// What a run holds on the line besides its claims: one fixture for one
// station, one station name for one running station.
enum class HoldKind { Fixture, Station };

struct HoldLookup : StoreResult {
    QString holder; // who holds it ("station NAME on HOST"); empty when nobody does
    QString runId;
};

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
    // The claim's owner, while claimed.
    QString ownerHost;
    qint64 ownerPid = 0;
    QString ownerRun;
    qint64 ownerStart = 0;
    QDateTime seenAt; // the owner's last sign of life
};

struct RecordLookup : StoreResult {
    bool found = false;
    StoredRecord record;
    int matches = 0; // findRecordByPrefix: how many records the prefix names
};

// The shortest SHA-256 prefix a command takes.
constexpr int MinShaPrefix = 8;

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

// Records reserved at once for a batch, in import order; empty unless ok().
struct Reservation : StoreResult {
    QVector<ClaimResult> claims;
};

// Whether open() may make a new store.
enum class OpenMode {
    Existing, // refuse a store that is not there (nothing is created)
    Create,   // make an empty store where there is none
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
    QString host; // the owner process
    qint64 pid = 0;
    QString runId;
    qint64 processStart = 0;
    QDateTime seenAt;
    bool live = false;   // claimLiveness() when the status was read
    QString staleReason; // why not, when not live
};

struct ClaimLiveness {
    bool live = false;
    QString reason; // why the claim is stale; empty when live
};

// The one rule for whether a claim's writer may still be at work: its run's
// last sign of life is younger than the lease, wherever the run is. A claim
// without one (made before owners were stored) counts from its claim time.
ClaimLiveness claimLiveness(const OpenClaim &claim, qint64 leaseSeconds = ClaimLeaseSeconds);

struct StoreStatus : StoreResult {
    int schemaVersion = 0;
    QString storeId;
    QVector<StateCount> counts;   // by product, family and state
    QVector<OpenClaim> claims;    // every claimed record, oldest first
    QMap<QString, int> available; // by family ("xg", "gigabit"), zeros included

    // Claims at least minAgeSeconds old: a station that died left them.
    QVector<OpenClaim> staleClaims(qint64 minAgeSeconds) const;
    // What falls short of need available records, one text each ("xg: 31
    // available, 39 needed"): every family the store holds records of (both
    // when it holds none), or with product that product alone. Empty: none.
    QStringList shortOf(int need, const QString &product = QString()) const;
};

// "VX10XG 0123456789ab": a record as a table row names it.
QString recordShort(const QString &product, const QString &sha256);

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

    // Opens and migrates the store. Existing refuses (Database) an SQLite file
    // that is not there and a PostgreSQL database without the store's tables;
    // Create makes an empty store there.
    StoreResult open(const StoreUrl &url, OpenMode mode = OpenMode::Existing);
    StoreResult open(const QString &urlText, OpenMode mode = OpenMode::Existing)
    {
        return open(StoreUrl::parse(urlText), mode);
    }
    // Opens an existing store as open() does, for one of many workers on a
    // store already in use: while it cannot be reached (Database), it tries
    // again with a short backoff for at most waitMs, or until stop() says so;
    // Refused when the store there is not the one storeId names.
    StoreResult openAgain(const StoreUrl &url, const QString &storeId, int waitMs,
                          const std::function<bool()> &stop);
    // How long a worker waits for its store to come back (a database restart).
    static constexpr int ReturnWaitMs = 30000;
    void close();
    bool isOpen() const { return !connection.isEmpty(); }
    const StoreUrl &url() const { return storeUrl; }
    int schemaVersion() const { return version; }
    // The store's identity, made with it; read at open.
    QString storeId() const { return identity; }
    // Whether open() made the store.
    bool created() const { return madeNow; }
    // Database failure when the store behind the connection is no longer the
    // one opened: another store id, or (SQLite) the file was deleted or
    // replaced. The claim calls check it first.
    StoreResult checkIdentity();
    // Database failure naming both ids when now is not this store's id.
    StoreResult sameStoreId(const QString &now) const;

    // Opens the same store again after a lost connection: Database failure
    // while it cannot be reached; Refused when the store there is another
    // one now (its identity changed), which no retry mends.
    StoreResult reopen();
    // Whether the connection still reaches the same store; a cheap query.
    StoreResult ping() { return checkIdentity(); }

    // Takes the hold for this store's run (see StoreActor), or renews it when
    // the run has it already; Refused, naming the holder, while another run
    // holds it and its lease runs. The run's heartbeat keeps it. localLock
    // names a lock of this computer that the caller holds now ("boot id,
    // device, inode"): a hold its last holder took under the same lock is
    // taken over at once, since that holder has ended.
    HoldLookup takeHold(HoldKind kind, const QString &key, const QString &holder,
                        const QString &localLock = QString());
    StoreResult releaseHold(HoldKind kind, const QString &key);
    // Who holds it while another run's lease runs; empty holder otherwise.
    HoldLookup holderOf(HoldKind kind, const QString &key);
    // The heartbeat: a sign of life on every claim and hold of this run.
    StoreResult renewRun();
    // This run's open claims, which it no longer works on after a lost
    // connection (a claim whose reply was lost).
    QVector<StoredRecord> ownOpenClaims(StoreResult *error);

    void setActor(const StoreActor &who);
    const StoreActor &currentActor() const { return actor; }

    // Validates every file (folders are walked for .mpc and .mpcx files) and
    // adds each record once, in one transaction. A refused file leaves the
    // store unchanged unless options.skipBad.
    ImportResult importFiles(const QStringList &paths, const ImportOptions &options);
    ImportResult importRecords(const QVector<ImportItem> &items, const ImportOptions &options);

    // Every claim checks the record's bytes against its SHA-256 and refuses
    // (Corrupt, an event of its own) a record whose bytes were changed.
    // Claims are owned by this store object's run (see StoreActor).

    // The next available record of a family ("xg", "gigabit"), narrowed to
    // one product when product is not empty. NoneLeft when the pool is dry.
    ClaimResult claimNext(const QString &family, const QString &product,
                          const EventDetails &details);
    // This record, entered when new. Refused when the store shows it claimed,
    // uncertain, installed or retired, unless force (an event of its own).
    ClaimResult claimRecord(const QByteArray &bytes, const QString &fileName,
                            const EventDetails &details, bool force);
    // count available records of a family (narrowed to product when not
    // empty), all or none, in one transaction: NoneLeft when fewer are there.
    // The claims have no unit until assignClaim(); each is ended by
    // finishClaim() (Failed gives it back).
    // Records in except (SHA-256s: the batch's rows name them by file) are
    // not taken.
    Reservation reserveRecords(const QString &family, const QString &product, int count,
                               const EventDetails &details,
                               const QStringList &except = QStringList());
    // Sets the unit of an open claim (refused when that unit already has
    // another record) and renews its sign of life.
    StoreResult assignClaim(qint64 claimId, const EventDetails &details);
    // A sign of life of the claim's writer. Released when the claim is gone.
    StoreResult touchClaim(qint64 claimId);
    // The result of a claimed write. Released (and a "late-result" event)
    // when the claim was released or taken over meanwhile; NotFound when it
    // never existed or was finished already. With attempt, the unit's
    // attempt event is recorded in the same transaction (one commit, one
    // sync, for both); attemptAdded says whether it was. An attempt the store
    // refuses leaves the claim's end to a transaction of its own.
    StoreResult finishClaim(qint64 claimId, ClaimEnd end, const EventDetails &details,
                            const AttemptEvent *attempt = nullptr, bool *attemptAdded = nullptr);

    RecordLookup findRecord(const QString &sha256);
    RecordLookup findRecordBytes(const QByteArray &bytes);
    // The one record whose SHA-256 starts with prefix (MinShaPrefix to 64 hex
    // digits): Refused for a shorter or no hex prefix and for one that names
    // several records (matches says how many), NotFound for none.
    RecordLookup findRecordByPrefix(const QString &prefix);
    // The record claimNext would take now, without claiming it (a dry run).
    RecordLookup nextAvailable(const QString &family, const QString &product);
    // The record the store shows claimed, installed or uncertain in a unit.
    RecordLookup recordForUnit(const QString &unit);
    // The unit was found to hold the record (claimed or uncertain before).
    // Refused while another run holds a live claim on it; a stale claim is
    // taken over.
    StoreResult markInstalled(const QString &sha256, const EventDetails &details);
    // Claims a record installed in a unit again for that very unit: refused
    // for any other unit or state, and unless the unit holds it (in part) or
    // a clear of the unit was recorded since it was installed.
    ClaimResult claimReinstall(const QString &sha256, bool unitHoldsIt,
                               const EventDetails &details);
    // A clear erased the unit whose EEPROM held eepromBefore: when that held
    // a record of the store, an event; the record stays bound to its unit.
    StoreResult noteCleared(bool deviceIsXg, const QByteArray &eepromBefore,
                            const EventDetails &details);
    // Records an event about a unit that changes no record (a refusal).
    StoreResult noteEvent(const QString &kind, const QString &sha256, const EventDetails &details);
    // Records the end of a unit's job: one "attempt" event.
    StoreResult recordAttempt(const AttemptEvent &attempt);
    // Claimed or uncertain back to available, or (retire) any of available,
    // claimed and uncertain to retired. A live claim is refused unless force.
    StoreResult release(const QString &sha256, const QString &reason, bool retire,
                        const EventDetails &details = EventDetails(), bool force = false);

    StoreStatus status();
    // The whole history's chain and every record's bytes (pool verify).
    EventChain::Verdict verifyHistory();
    // Results since a time (every one when since is not valid), oldest first.
    ReportResult report(const QDateTime &since = QDateTime());
    // The installations the filter takes (its kinds are ignored).
    ReportResult report(const EventFilter &filter);
    // Events the filter takes, oldest first.
    EventList events(const EventFilter &filter);
    // The same events handed to take one at a time as the database gives
    // them, none kept: for reports over a long history.
    StoreResult eachEvent(const EventFilter &filter,
                          const std::function<void(const EventRow &)> &take);
    // The results the filter takes (installed, failed, uncertain, found
    // installed), oldest first, one at a time.
    StoreResult eachInstall(const EventFilter &filter,
                            const std::function<void(const ReportRow &)> &take);
    // One row per record with a result the filter takes, in its last state:
    // its newest result (installed, uncertain or already-installed; retired
    // when the record was retired since); records whose newest result gave
    // them back to the pool are left out. Ordered by that result.
    StoreResult eachInstalledRecord(const EventFilter &filter,
                                    const std::function<void(const ReportRow &)> &take);
    // The yield of the events the filter takes (its kinds are ignored), by
    // the rules of yieldRows() (see eventreports.h), handed to take by
    // quarter hour, oldest first. Counted by the database; on SQLite by the
    // process from the database's rows, faster, unless inDatabase (as it is
    // where the driver has SQLite built in).
    StoreResult eachYieldPart(const EventFilter &filter,
                              const std::function<void(const YieldPart &)> &take,
                              bool inDatabase = false);
    // The newest limit events the filter takes, newest first.
    EventList latestEvents(const EventFilter &filter, int limit);
    // Each station's newest event of these kinds (none without kinds).
    EventList lastEventPerStation(const QStringList &kinds);
    // Everything that happened to a unit: its events and those of every
    // record it ever had, oldest first.
    EventList unitHistory(const QString &unit);
    // Everything that happened to one record, oldest first.
    EventList recordHistory(const QString &sha256);
    // Waiting for the events others add. listenForEvents() asks PostgreSQL
    // for the notification its events trigger sends with each commit that
    // added events (again after a reopen). waitForEvents() sets arrived once
    // one came or, on SQLite, which sends none, after at most a second; it
    // returns sooner, arrived false, when timeoutMs passed or stop() said so;
    // Database when the connection was lost.
    // Chains the events committed since the last seal (PostgreSQL; SQLite
    // chains as it inserts): a stream's reader seals first, so as to see all.
    StoreResult sealHistory();
    StoreResult listenForEvents();
    StoreResult waitForEvents(int timeoutMs, const std::function<bool()> &stop, bool *arrived);
    // The connection's socket a window watches for those notifications once
    // it listens (PostgreSQL); -1 on SQLite or when the store is not open.
    int eventsSocket() const;
    // The last results of a station, newest first, for a table model that
    // lives beside this store: time, unit, product, the first 12 digits of
    // the SHA-256 and the result as the report names it. Executed; inactive
    // (see lastError()) when the store is not open or the query fails.
    QSqlQuery recentUnits(const QString &station, int limit);

private:
    QSqlDatabase database() const;
    // A query prepared from sql. PostgreSQL: prepared once per connection
    // and kept (the driver deallocates a statement with its query object),
    // so that a claim costs one round trip per statement; the copy returned
    // shares it, and a query run again drops the rows of its last run.
    // SQLite prepares cheaply and a kept statement would hold its read
    // snapshot: a new query each time.
    QSqlQuery statement(const QString &sql);
    struct Statements;
    std::unique_ptr<Statements> statements;
    bool postgresql() const { return storeUrl.backend == StoreUrl::Backend::Postgresql; }
    StoreResult openDatabase(QSqlDatabase &db, const StoreUrl &url, bool existing);
    ClaimResult claimNextPostgresql(const QString &family, const QString &product,
                                    const EventDetails &details);
    ImportResult importSqlite(const QVector<ImportItem> &items,
                              const QVector<RecordValidation> &what, const ImportOptions &options,
                              ImportResult result);
    ImportResult importPostgresql(const QVector<ImportItem> &items,
                                  const QVector<RecordValidation> &what,
                                  const ImportOptions &options, ImportResult result);
    StoreResult readIdentity();
    StoreValue<qint64> lastImportSeq();
    // A transaction on this store's connection, not yet begun.
    Transaction transaction();
    // This process's turn at writing the store's SQLite file, for a write
    // outside a transaction; takes nothing on PostgreSQL.
    WriteTurn writeTurn() const;
    // Begins open once the store is open; beginChecked() once its identity
    // is checked too.
    StoreResult beginOpen(Transaction &open);
    StoreResult beginChecked(Transaction &open);
    // The new event's id.
    StoreValue<qint64> addEvent(const QString &kind, const QString &sha256, const QString &from,
                                const QString &to, const EventDetails &details, qint64 claimId = 0);
    StoreResult addAttempt(const AttemptEvent &attempt);
    StoreResult finishOnce(qint64 claimId, ClaimEnd end, const EventDetails &details,
                           const AttemptEvent *attempt, bool *attemptFailed);
    // Refuses a record whose bytes do not match its SHA-256, recording that
    // in a transaction of its own; the open one is rolled back first.
    StoreResult refuseCorrupt(Transaction &open, const StoredRecord &record);
    // Why a claim is not open: Released, with a "late-result" event when
    // resultTo is not empty, or NotFound.
    StoreResult goneClaim(qint64 claimId, const QString &resultTo, const EventDetails &details);
    // Locks one record in the open transaction; NotFound when there is none.
    RecordLookup lockRecord(const QString &sha256);
    // Whether the record's last installation was followed by a recorded clear.
    StoreValue<bool> clearedSinceInstalled(const QString &sha256);
    // Begins open and locks the record of an open claim; goneClaim()'s
    // answer when the claim is not open.
    RecordLookup lockOpenClaim(Transaction &open, qint64 claimId, const QString &resultTo,
                               const EventDetails &details);
    ImportResult importChecked(const QVector<ImportItem> &items,
                               const QVector<ImportRefusal> &unreadable,
                               const ImportOptions &options);
    StoreResult checkUnitFree(const QString &unit, const QString &otherThan);
    QString forUpdate(bool skipLocked) const;
    ClaimResult claimRow(const StoredRecord &record, const EventDetails &details);
    ClaimResult claimLocked(Transaction &open, const StoredRecord &record,
                            const EventDetails &details);
    ClaimResult claimCommitted(Transaction &open, const StoredRecord &record,
                               const EventDetails &details);
    StoreValue<bool> enterRecord(const QByteArray &bytes, const RecordValidation &what,
                                 const QString &fileName);
    StoreResult noteForced(const StoredRecord &record, const EventDetails &details);
    StoreValue<QVector<StoredRecord>> lockAvailable(const QString &family, const QString &product,
                                                    int count, const QStringList &except);
    StoreResult checkReinstall(const StoredRecord &record, bool unitHoldsIt,
                               const EventDetails &details);
    RecordLookup lookup(const QString &where, const QString &value);
    EventList eventsWhere(const QString &where, const QVariantList &values, bool brief = false);
    // Runs a forward-only query with values bound in order, handing each row to take.
    StoreResult eachRow(const QString &sql, const QVariantList &values,
                        const std::function<void(const QSqlQuery &)> &take);
    enum class LeaseRule { Ignore, RefuseLive, RefuseOtherRun };
    StoreResult move(const QString &sha256, RecordState to, const QString &kind,
                     const EventDetails &details, LeaseRule lease, bool force);
    // The claim's note for an event, or Refused while its writer lives.
    StoreValue<QString> leaseNote(const StoredRecord &record, LeaseRule lease, bool force) const;

    QString connection;
    StoreUrl storeUrl;
    int version = 0;
    QString identity;
    QString firstIdentity; // the first store this object opened: reopen() must find it
    bool madeNow = false;
    qint64 fileDevice = 0; // SQLite: the file opened
    qint64 fileInode = 0;
    StoreActor actor;
    // Renews this run's claims and holds while they are kept; shared by the
    // process's store objects of one store and run.
    std::shared_ptr<StoreHeartbeat> heartbeat;
    void keepAlive();
};

#endif // RECORDSTORE_H
