// A batch's reserved records: those no row took go back to the pool at its
// end, and those the store will not take back (at the end, or when a row
// could not bind one to its unit) are named, since they stay claimed until
// an operator releases them.

#include "batchplan.h"
#include "kamosimulator.h"
#include "qvoamo.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "scriptedoperator.h"
#include "target.h"
#include "unitjob.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Production;

class TestBatchPlan : public QObject
{
    Q_OBJECT

private slots:
    void giveBack_data();
    void giveBack();
    void rowThatCannotBindItsRecord();
    void reworkNeedsNoPoolRecord_data();
    void reworkNeedsNoPoolRecord();
};

void TestBatchPlan::giveBack_data()
{
    QTest::addColumn<bool>("storeAway"); // the file is moved away before the give-back
    QTest::newRow("store at hand") << false;
    QTest::newRow("store gone") << true;
}

void TestBatchPlan::giveBack()
{
    QFETCH(bool, storeAway);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("pool.sqlite"));
    const QString url = QStringLiteral("sqlite:") + path;
    QStringList shas;
    {
        RecordStore store;
        QVERIFY(store.open(url, OpenMode::Create).ok());
        QVector<ImportItem> items;
        for (quint32 n = 1; n <= 3; ++n) {
            const QByteArray bytes = makeSampleRecord(2, "PLANXG", n);
            items.append({QStringLiteral("r%1.mpcx").arg(n), bytes});
        }
        QVERIFY(store.importRecords(items, ImportOptions()).ok());

        ReservedRecords reserved(store);
        const Reservation taken =
            store.reserveRecords(QStringLiteral("xg"), QString(), 2, EventDetails());
        QVERIFY2(taken.ok(), qPrintable(taken.error));
        for (const ClaimResult &claim : taken.claims) {
            reserved.add(QStringLiteral("xg"), claim);
            shas << claim.record.sha256;
        }
        if (storeAway)
            QVERIFY(QFile::rename(path, path + QStringLiteral(".away")));
        QString error;
        QStringList kept;
        QCOMPARE(reserved.giveBack(&error, &kept), !storeAway);
        if (storeAway) {
            QVERIFY(!error.isEmpty());
            kept.sort();
            shas.sort();
            QCOMPARE(kept, shas);
            QVERIFY(QFile::rename(path + QStringLiteral(".away"), path));
        } else {
            QVERIFY(kept.isEmpty());
        }
    }
    // What the store shows afterwards: back in the pool, or still claimed.
    RecordStore after;
    QVERIFY(after.open(url).ok());
    for (const QString &sha : shas) {
        const RecordLookup r = after.findRecord(sha);
        QVERIFY(r.found);
        QCOMPARE(r.record.state, storeAway ? RecordState::Claimed : RecordState::Available);
    }
}

// The store goes away between the batch's reservation and the row's job:
// nothing is written, and the row names the record it was handed, which
// stays claimed.
void TestBatchPlan::rowThatCannotBindItsRecord()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("pool.sqlite"));
    RecordStore store;
    QVERIFY(store.open(QStringLiteral("sqlite:") + path, OpenMode::Create).ok());
    QVERIFY(store
                .importRecords({{QStringLiteral("r.mpcx"), makeSampleRecord(2, "PLANXG", 1)}},
                               ImportOptions())
                .ok());
    ReservedRecords reserved(store);
    const Reservation taken =
        store.reserveRecords(QStringLiteral("xg"), QString(), 1, EventDetails());
    QVERIFY2(taken.ok(), qPrintable(taken.error));
    reserved.add(QStringLiteral("xg"), taken.claims.first());
    const QString sha = taken.claims.first().record.sha256;

    KamoSimulator sim(KamoSimulator::Family::Xg, true);
    QVERIFY(sim.start());
    QVERIFY(QFile::rename(path, path + QStringLiteral(".away")));
    QVoAmo client;
    ScriptedOperator op;
    op.answers = {true};
    UnitRequest request;
    request.unit = QStringLiteral("SN-1");
    request.unitIsSerial = true;
    request.reserved = reserved.taker();
    request.replyWaitMs = 1000;
    const UnitJobResult job = runUnitJob(
        client, Target::fromTexts(QStringLiteral("127.0.0.1"), QString::number(sim.port())), op,
        &store, request);
    QCOMPARE(job.end, UnitEnd::StoreFailed);
    QCOMPARE(job.record.sha256, sha);
    QCOMPARE(job.recordState, QStringLiteral("claimed"));
    QCOMPARE(sim.eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, true));

    QVERIFY(QFile::rename(path + QStringLiteral(".away"), path));
    const RecordLookup after = store.findRecord(sha);
    QVERIFY(after.found);
    QCOMPARE(after.record.state, RecordState::Claimed);
}

void TestBatchPlan::reworkNeedsNoPoolRecord_data()
{
    QTest::addColumn<QString>("serial"); // the batch row's serial for the cleared unit
    QTest::addColumn<bool>("planned");   // the plan starts on the empty pool
    QTest::newRow("the unit's own serial") << QStringLiteral("SN-7") << true;
    QTest::newRow("another serial") << QStringLiteral("SN-8") << false;
}

// A unit whose record was installed and then cleared gets its own record
// back in a rework batch: the plan counts no pool record for it, so an
// empty pool does not stop the batch.
void TestBatchPlan::reworkNeedsNoPoolRecord()
{
    QFETCH(QString, serial);
    QFETCH(bool, planned);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RecordStore store;
    QVERIFY(store
                .open(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("pool.sqlite")),
                      OpenMode::Create)
                .ok());
    QVERIFY(store
                .importRecords({{QStringLiteral("r.mpcx"), makeSampleRecord(2, "PLANXG", 1)}},
                               ImportOptions())
                .ok());
    KamoSimulator sim(KamoSimulator::Family::Xg, true);
    QVERIFY(sim.start());
    QVoAmo client;
    ScriptedOperator op;
    op.answers = {true};
    UnitRequest request;
    request.unit = QStringLiteral("SN-7");
    request.unitIsSerial = true;
    request.replyWaitMs = 1000;
    const UnitJobResult written = runUnitJob(
        client, Target::fromTexts(QStringLiteral("127.0.0.1"), QString::number(sim.port())), op,
        &store, request);
    QCOMPARE(written.end, UnitEnd::Written);
    // Cleared: the unit holds no record; the pool has none left.
    const QByteArray blank = KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, true);
    sim.setMemory(0xFFFFFC00, blank);
    QCOMPARE(sim.eeprom(), blank);

    BatchPlanOptions options;
    options.engine.replyWaitMs = 1000;
    const BatchPlan plan =
        planBatch(store, {BatchUnit{QStringLiteral("127.0.0.1"), sim.port(), serial, {}}}, options);
    QCOMPARE(plan.ok(), planned);
    QCOMPARE(plan.needed.value(QStringLiteral("xg")), planned ? 0 : 1);
    if (!planned)
        QCOMPARE(plan.exitCode, int(ExitFile));
    if (plan.reserved) {
        QString error;
        QVERIFY2(plan.reserved->giveBack(&error), qPrintable(error));
    }
}

QTEST_GUILESS_MAIN(TestBatchPlan)
#include "tst_batchplan.moc"
