// One unit's job with a record store: how each kind of result ends the
// claim and the job, and pool writes against the simulator that record it.

#include "devicelink.h"
#include "devicemap.h"
#include "harness/scriptedoperator.h"
#include "harness/simfixture.h"
#include "productname.h"
#include "qvoamo.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "unitjob.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Production;
using Family = KamoSimulator::Family;
using Fault = KamoSimulator::Fault;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// Tests how one unit's job runs together with an SQLite record store. There are three groups of
// tests. The first group maps hand-built results to a claim end, an exit code and an error text.
// The second group runs full jobs against the simulator, with faults injected or with a unit that
// does not answer. These check the store's record state, the unit bound to the record, the report
// rows and what the device ends up holding. The last group covers a record handed in directly, a
// unit that already holds a claim, and a claim that is force-released while the operator is being
// asked.
QByteArray poolRecord(int kind, const QByteArray &name, int n)
{
    QByteArray record = makeSampleRecord(kind, name);
    // Writes n little-endian into bytes 13 to 16, so that records with the same kind and name
    // still differ. For example, n = 3 gives 03 00 00 00.
    for (int i = 0; i < 4; ++i)
        record[13 + i] = char((n >> (8 * i)) & 0xFF);
    return record;
}

// Builds a result with only the fields that `claimEndFor` and `operationVerdict` are tested
// against. Every other field keeps its default.
OperationResult result(Outcome outcome, bool writeSent, bool verified, bool enableLeftOn,
                       bool skipped = false)
{
    OperationResult r;
    r.outcome = outcome;
    r.eepromWriteSent = writeSent;
    r.verified = verified;
    r.writeEnableLeftOn = enableLeftOn;
    r.skipped = skipped;
    return r;
}

} // namespace

// Registration lets `OperationResult`, `ClaimEnd` and `Family` be used as `QTest` data columns.
Q_DECLARE_METATYPE(OperationResult)
Q_DECLARE_METATYPE(ClaimEnd)
Q_DECLARE_METATYPE(Family)

class tst_PoolWrite : public QObject
{
    Q_OBJECT

private slots:
    void claimEnd_data();
    void claimEnd();
    void verdict_data();
    void verdict();
    void write_data();
    void write();
    void givenClaim();
    void unitWithAnotherRecord();
    void releasedDuringTheQuestion();
};

void tst_PoolWrite::claimEnd_data()
{
    QTest::addColumn<OperationResult>("r");
    QTest::addColumn<ClaimEnd>("end");
    // outcome, an EEPROM write went out, verified, write enable left on
    QTest::newRow("written and verified")
        << result(Outcome::Done, true, true, false) << ClaimEnd::Installed;
    QTest::newRow("found installed, nothing written")
        << result(Outcome::Done, false, false, false, true) << ClaimEnd::Installed;
    QTest::newRow("written, not verified")
        << result(Outcome::Done, true, false, false) << ClaimEnd::Uncertain;
    QTest::newRow("verified but enable left on")
        << result(Outcome::Done, true, true, true) << ClaimEnd::Uncertain;
    QTest::newRow("enable refused")
        << result(Outcome::Refused, false, false, true) << ClaimEnd::Failed;
    QTest::newRow("no reply before the enable")
        << result(Outcome::Unreachable, false, false, false) << ClaimEnd::Failed;
    QTest::newRow("mismatch") << result(Outcome::Mismatch, false, false, false) << ClaimEnd::Failed;
    QTest::newRow("answered no") << result(Outcome::Cancelled, false, false, false)
                                 << ClaimEnd::Failed;
    QTest::newRow("file error") << result(Outcome::FileError, false, false, false)
                                << ClaimEnd::Failed;
    QTest::newRow("interrupted before the write")
        << result(Outcome::Interrupted, false, false, false) << ClaimEnd::Failed;
    // The outcome is the same as in "enable refused", but here a write was sent, so the record may
    // be on the device and the claim cannot simply fail.
    QTest::newRow("lost write acknowledgement")
        << result(Outcome::Refused, true, false, false) << ClaimEnd::Uncertain;
    QTest::newRow("verify failed")
        << result(Outcome::VerifyFailed, true, false, false) << ClaimEnd::Uncertain;
    QTest::newRow("verify impossible")
        << result(Outcome::Unreachable, true, false, false) << ClaimEnd::Uncertain;
    QTest::newRow("interrupted after the write")
        << result(Outcome::Interrupted, true, false, false) << ClaimEnd::Uncertain;
    QTest::newRow("enable left on after a write")
        << result(Outcome::Refused, true, false, true) << ClaimEnd::Uncertain;
}

void tst_PoolWrite::claimEnd()
{
    QFETCH(OperationResult, r);
    QFETCH(ClaimEnd, end);
    QCOMPARE(claimEndFor(r), end);
}

void tst_PoolWrite::verdict_data()
{
    QTest::addColumn<OperationResult>("r");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    QTest::newRow("done") << result(Outcome::Done, true, true, false) << 0 << QString();
    // A fully verified write still exits with 6 when enable could not be switched off.
    QTest::newRow("done, enable left on")
        << result(Outcome::Done, true, true, true) << 6
        << "everything was written and verified, but write enable could not be switched off: "
           "power-cycle the unit or run the command again";
    // The 250 passed to `operationVerdict` in `verdict()` is the wait that appears in this text.
    QTest::newRow("unreachable") << result(Outcome::Unreachable, false, false, false) << 4
                                 << "no reply after 250 ms";
    OperationResult enable = result(Outcome::Refused, false, false, false);
    enable.enableRefused = true;
    QTest::newRow("enable refused")
        << enable << 6 << "the device did not acknowledge the write enable";
    QTest::newRow("interrupted") << result(Outcome::Interrupted, true, false, false) << 130
                                 << "interrupted; write enable is off; the EEPROM may have been "
                                    "changed";
    QTest::newRow("write lost, nobody acknowledged")
        << result(Outcome::Refused, true, false, false) << 6
        << "the device did not acknowledge an EEPROM write; the EEPROM may have been changed";
    OperationResult verify = result(Outcome::VerifyFailed, true, false, false);
    verify.error = QStringLiteral("Verification failed at 0xFFFFFC02.");
    // The result's error is reworded: the first letter is lower-cased and the final period is
    // dropped.
    QTest::newRow("verify failed") << verify << 7 << "verification failed at 0xFFFFFC02";
    OperationResult detail = result(Outcome::Mismatch, false, false, false);
    detail.detail = QStringLiteral("the device holds another record");
    // A `detail` set by the caller becomes the error text in place of the one derived from the
    // outcome.
    QTest::newRow("caller's detail") << detail << 5 << "the device holds another record";
}

void tst_PoolWrite::verdict()
{
    QFETCH(OperationResult, r);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    const UnitVerdict v = operationVerdict(r, 250);
    QCOMPARE(unitEndExitCode(v.end), exitCode);
    QCOMPARE(v.error, error);
}

void tst_PoolWrite::write_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<QString>("claimFamily");
    QTest::addColumn<quint32>("faultAddress"); // 0: no fault
    QTest::addColumn<int>("faultKind");
    QTest::addColumn<bool>("silent"); // the unit does not answer at all
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<QString>("state"); // of the pool's first record afterwards
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("holdsRecord");

    const int none = int(FaultKind::None);
    // Both families start blank, so installing means writing. A successful job leaves the record
    // installed and bound to SN-1.
    QTest::newRow("xg installed") << Family::Xg << "xg" << 0u << none << false << true
                                  << "installed" << 0 << true;
    QTest::newRow("gigabit installed")
        << Family::Gigabit << "gigabit" << 0u << none << false << true << "installed" << 0 << true;
    QTest::newRow("silent unit: no claim")
        << Family::Xg << "xg" << 0u << none << true << false << "available" << 4 << false;
    // A refused enable sends no record write, so the record goes back to the pool and the unit is
    // cleared.
    QTest::newRow("enable refused: back to the pool")
        << Family::Xg << "xg" << DeviceMap::EepromWriteEnable << int(FaultKind::WrongCommand)
        << false << true << "available" << 6 << false;
    // The pool holds only a record of the other family, so nothing can be claimed for this unit.
    // That exits with 3.
    QTest::newRow("only records of the other family: no claim")
        << Family::Xg << "gigabit" << 0u << none << false << false << "available" << 3 << false;
    // The acknowledgement of the record write comes back with the wrong id. The record is stored
    // anyway, but the claim stays uncertain.
    QTest::newRow("lost write acknowledgement: uncertain")
        << Family::Xg << "xg" << DeviceMap::EepromBase << int(FaultKind::WrongId) << false << true
        << "uncertain" << 6 << true;
    // The write is acknowledged but not stored. The record ends uncertain with exit 7, and the
    // device does not hold it.
    QTest::newRow("write not stored: uncertain")
        << Family::Gigabit << "gigabit" << DeviceMap::GigabitImageAddress
        << int(FaultKind::Unstored) << false << true << "uncertain" << 7 << false;
}

void tst_PoolWrite::write()
{
    QFETCH(Family, family);
    QFETCH(QString, claimFamily);
    QFETCH(quint32, faultAddress);
    QFETCH(int, faultKind);
    QFETCH(bool, silent);
    QFETCH(bool, claimed);
    QFETCH(QString, state);
    QFETCH(int, exitCode);
    QFETCH(bool, holdsRecord);

    QTemporaryDir dir;
    RecordStore store;
    QVERIFY(store.open(dir.filePath("records.sqlite"), OpenMode::Create).ok());
    const bool recordIsXg = claimFamily == QLatin1String("xg");
    // The same sequence number 1 is used in both families; only the kind and the name differ.
    const QByteArray record = recordIsXg ? poolRecord(InterfaceXg, "VRL-XG1", 1)
                                         : poolRecord(InterfaceGigabit, "VRL-GB1", 1);
    QVERIFY(store.importRecords({{"r.mpcx", record}}, ImportOptions()).ok());

    SimFixture fixture(family, true);
    if (faultAddress != 0)
        fixture.sim.injectAt(faultAddress, Fault{FaultKind(faultKind), 0}, Op::Write, 1);
    // The port is read before any stop, so a silent unit is still addressed at a port where
    // nothing answers.
    const quint16 port = fixture.sim.port();
    if (silent)
        fixture.sim.stop();
    QVoAmo client;
    client.replyWaitMs = 200;
    ScriptedOperator op;
    // Two yes answers are queued, enough for every question the job may ask.
    op.answers = {true, true};

    UnitRequest request;
    request.unit = QStringLiteral("SN-1");
    request.unitIsSerial = true;
    request.replyWaitMs = 200;
    const UnitJobResult r = runUnitJob(
        client, Target::fromTexts("127.0.0.1", QString::number(port)), op, &store, request);

    QCOMPARE(r.claimed, claimed);
    QCOMPARE(r.exitCode(), exitCode);
    // An unclaimed job reports no record state, even though the store still lists the record as
    // available.
    QCOMPARE(r.recordState, claimed ? state : QString());
    const RecordLookup after = store.findRecordBytes(record);
    QVERIFY(after.found);
    QCOMPARE(recordStateName(after.record.state), state);
    // Only an available record has no unit. Installed and uncertain records stay bound to SN-1.
    QCOMPARE(after.record.unit, state == "available" ? QString() : QStringLiteral("SN-1"));
    if (!silent) {
        // These are checked only when the unit answered: the job read 80 bytes of RAM settings and
        // the blank EEPROM before doing anything else.
        QCOMPARE(r.ramSettings, KamoSimulator::initialRam(family).left(80));
        QCOMPARE(r.operation.eepromBefore, KamoSimulator::initialEeprom(family, true));
        QCOMPARE(installedRecord(family == Family::Xg, fixture.sim.eeprom()) == record,
                 holdsRecord);
    }
    // The result is the claim's last event: the report shows it.
    const QVector<ReportRow> rows = store.report().rows;
    // A claim leaves exactly one report row, carrying the unit and the port of the target. A job
    // without a claim leaves none.
    QCOMPARE(rows.size(), claimed ? 1 : 0);
    if (claimed) {
        QCOMPARE(rows.first().unit, QStringLiteral("SN-1"));
        QCOMPARE(rows.first().port, int(port));
    }
}

void tst_PoolWrite::givenClaim()
{
    // A record given as a file (as the command line's write FILE does) that
    // the store has never seen: entered, claimed and written; then the same
    // record in a store where the device already holds it: installed,
    // nothing written.
    QTemporaryDir dir;
    RecordStore store;
    QVERIFY(store.open(dir.filePath("records.sqlite"), OpenMode::Create).ok());
    const QByteArray record = poolRecord(InterfaceXg, "VRL-XG1", 7);

    SimFixture fixture(Family::Xg, true);
    QVoAmo client;
    ScriptedOperator op;
    op.answers = {true};
    const Target target = Target::fromTexts("127.0.0.1", fixture.portText());
    UnitRequest request;
    request.unit = QStringLiteral("SN-7");
    request.unitIsSerial = true;
    // The record is handed in with the request instead of being imported, so the job has to enter
    // it into the store itself.
    request.record = record;
    request.recordName = QStringLiteral("r7.mpcx");
    const UnitJobResult written = runUnitJob(client, target, op, &store, request);
    QCOMPARE(written.exitCode(), 0);
    QCOMPARE(written.end, UnitEnd::Written);
    QCOMPARE(written.record.product, QStringLiteral("VRL-XG1"));
    QCOMPARE(written.recordState, QStringLiteral("installed"));
    QVERIFY(written.operation.eepromWriteSent);

    // A second store that has never seen the record (another line's pool):
    // the device holds it, so its job sends no write at all.
    RecordStore other;
    QVERIFY(other.open(dir.filePath("other.sqlite"), OpenMode::Create).ok());
    const int before = fixture.sim.transactionCount();
    // The same fixture now holds the record, so the job against the second store ends as
    // `AlreadyInstalled`. It still records the state as installed, and no transaction after
    // `before` is a write.
    const UnitJobResult skipped = runUnitJob(client, target, op, &other, request);
    QCOMPARE(skipped.end, UnitEnd::AlreadyInstalled);
    QVERIFY(skipped.skipped);
    QVERIFY(!skipped.operation.eepromWriteSent);
    QCOMPARE(skipped.recordState, QStringLiteral("installed"));
    for (const auto &t : fixture.sim.transactions().mid(before))
        QVERIFY(!t.isWrite);
}

void tst_PoolWrite::unitWithAnotherRecord()
{
    // The store refuses a second record for one unit: no claim, nothing
    // written.
    QTemporaryDir dir;
    RecordStore store;
    QVERIFY(store.open(dir.filePath("records.sqlite"), OpenMode::Create).ok());
    QVERIFY(store
                .importRecords({{"a.mpcx", poolRecord(InterfaceXg, "VRL-XG1", 1)},
                                {"b.mpcx", poolRecord(InterfaceXg, "VRL-XG1", 2)}},
                               ImportOptions())
                .ok());
    EventDetails details;
    details.unit = QStringLiteral("SN-1");
    // Claims one of the two imported records for SN-1, so that the job below finds the unit
    // already bound.
    QVERIFY(store.claimNext("xg", QString(), details).ok());

    SimFixture fixture(Family::Xg, true);
    QVoAmo client;
    ScriptedOperator op;
    op.answers = {true};
    UnitRequest request;
    request.unit = details.unit;
    request.unitIsSerial = true;
    const UnitJobResult r =
        runUnitJob(client, Target::fromTexts("127.0.0.1", fixture.portText()), op, &store, request);
    QVERIFY(!r.claimed);
    QCOMPARE(r.end, UnitEnd::StoreRefused);
    QCOMPARE(r.exitCode(), 3);
    QVERIFY(r.error.contains("SN-1"));
    for (const auto &t : fixture.sim.transactions())
        QVERIFY(!t.isWrite);
    // The job claimed nothing more, so the second record remains the one available XG record.
    QCOMPARE(store.status().available.value("xg"), 1);
}

// An operator who takes their time: meanwhile something else happens.
class SlowOperator : public ScriptedOperator
{
public:
    std::function<void()> meanwhile;
    // Runs `meanwhile` before taking the scripted answer. Anything it does therefore happens
    // between the question and the answer.
    bool confirm(const QString &title, const QString &text, MessageIcon icon) override
    {
        if (meanwhile)
            meanwhile();
        return ScriptedOperator::confirm(title, text, icon);
    }
};

void tst_PoolWrite::releasedDuringTheQuestion()
{
    // The claim is released (forced, from another connection) while the
    // operator is asked: the Ok must not write a record that the pool may
    // already have handed to another unit.
    QTemporaryDir dir;
    const QString path = dir.filePath("records.sqlite");
    RecordStore store;
    QVERIFY(store.open(path, OpenMode::Create).ok());
    const QByteArray record = poolRecord(InterfaceXg, "VRL-XG1", 3);
    QVERIFY(store.importRecords({{"r.mpcx", record}}, ImportOptions()).ok());

    SimFixture fixture(Family::Xg, true);
    QVoAmo client;
    client.replyWaitMs = 200;
    SlowOperator op;
    op.answers = {true};
    // Uses a second connection to the same file and force-releases the record while the
    // confirmation is pending. The store held by the job cannot see the release until it checks
    // again.
    op.meanwhile = [&] {
        RecordStore other;
        QVERIFY(other.open(path).ok());
        QVERIFY(other.release(recordSha256(record), "operator", false, EventDetails(), true).ok());
    };
    UnitRequest request;
    request.unit = QStringLiteral("SN-3");
    request.unitIsSerial = true;
    request.replyWaitMs = 200;
    const UnitJobResult r =
        runUnitJob(client, Target::fromTexts("127.0.0.1", fixture.portText()), op, &store, request);
    // The job must notice the release after the yes. It ends with exit 3, no write transactions,
    // and the record available.
    QCOMPARE(r.end, UnitEnd::ClaimReleased);
    QCOMPARE(r.exitCode(), 3);
    QVERIFY2(r.error.contains("nothing was written"), qPrintable(r.error));
    for (const auto &t : fixture.sim.transactions())
        QVERIFY(!t.isWrite);
    QCOMPARE(r.recordState, QStringLiteral("available"));
}

QTEST_GUILESS_MAIN(tst_PoolWrite)
#include "tst_poolwrite.moc"
