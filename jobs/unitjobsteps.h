#ifndef UNITJOBSTEPS_H
#define UNITJOBSTEPS_H

#include "devicelink.h"
#include "operatorinterface.h"
#include "unitfacts.h"
#include "unitjob.h"
#include "writempc.h"

#include <QElapsedTimer>

#include <functional>

// The steps of one unit's job, shared by its files; not for users of jobs.
namespace Production
{

QString nothingWritten(const QString &text);
AttemptEvent attemptOf(const Target &target, const UnitRequest &request,
                       const UnitJobResult &result, qint64 elapsedMs);
QString noneLeftText(const QString &family, const QString &product);

// Passes everything on to the front end's operator; remembers that the
// confirmation was asked, and in a dry run answers it with no.
class WatchingOperator : public Operator
{
public:
    WatchingOperator(Operator &inner, bool dryRun) : inner(inner), dryRun(dryRun) {}
    bool confirm(const QString &title, const QString &text, MessageIcon icon) override
    {
        asked = true;
        return !dryRun && inner.confirm(title, text, icon) && (!mayWrite || mayWrite());
    }
    void tell(const QString &title, const QString &text, MessageIcon icon) override
    {
        inner.tell(title, text, icon);
    }
    void progress(Phase phase, int transactions) override { inner.progress(phase, transactions); }
    void transaction(const char *what, quint32 address, int length, int result) override
    {
        inner.transaction(what, address, length, result);
    }
    bool stopRequested() override { return inner.stopRequested(); }

    bool asked = false;
    // Asked after the operator's Ok, right before the enable: false stops
    // the write there (nothing written).
    std::function<bool()> mayWrite;

private:
    Operator &inner;
    bool dryRun;
};

// One unit's job: gathers the facts, asks decide() and performs its action.
class Job
{
public:
    Job(QVoAmo &client, const Target &target, Operator &op, RecordStore *store,
        const UnitRequest &request)
        : watch(op, request.dryRun), link(client, target, watch), store(store), req(request)
    {
        clock.start();
    }

    UnitJobResult run();
    // Whether the job's attempt event went in with its claim's finish.
    bool attemptRecorded() const { return attemptIn; }
    qint64 elapsedMs() const { return clock.elapsed(); }

private:
    UnitJobResult &end(UnitEnd how, const QString &error = QString());
    UnitJobResult &endFromStore(const StoreResult &failure, const QString &prefix = QString());
    QString stopText() const;
    EventDetails details() const;
    QString stoppedByName() const { return req.stoppedBy ? req.stoppedBy() : QString(); }
    bool read();
    // The given record as the result names it.
    void takeGivenRecord();
    UnitJobResult &perform(const UnitDecision &decision);
    UnitJobResult &refuse(const UnitDecision &decision);
    UnitJobResult &skipDone();
    UnitJobResult &recover();
    UnitJobResult &reinstall(const UnitDecision &decision);
    UnitJobResult &claimBytesAndWrite(const QByteArray &bytes, const UnitDecision &decision);
    UnitJobResult &claimNextAndWrite(const UnitDecision &decision);
    // False (the job ended) when the store would not bind the reserved record.
    bool takeReserved(qint64 id, const StoredRecord &reserved, ClaimResult *claim);
    QString inUseText();
    UnitJobResult &write(const StoredRecord &record, qint64 claimId, bool replaces);
    UnitJobResult &finishWrite(const StoredRecord &record, qint64 claimId,
                               const UnitVerdict &verdict, const StoreResult &lostClaim);
    // Ends the job; a claim it holds goes back to the pool (nothing was written).
    UnitJobResult &giveBack(qint64 claimId, UnitEnd how, const QString &error);
    // The record's state as the store shows it now, for the result.
    UnitJobResult &recordStateNow(const StoredRecord &record);
    UnitJobResult &writeWithoutStore();
    WriteOptions writeOptions() const;
    QString replacedLabel() const;
    QString family() const { return familyOf(res.deviceIsXg); }

    WatchingOperator watch;
    DeviceLink link;
    RecordStore *store;
    const UnitRequest &req;
    UnitJobResult res;
    QByteArray eeprom; // as read before deciding
    UnitLookups looked;
    QElapsedTimer clock;
    QElapsedTimer sinceRead; // from the read the decision was made on
    bool attemptIn = false;
};

} // namespace Production

#endif // UNITJOBSTEPS_H
