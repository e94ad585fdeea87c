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

QTEST_GUILESS_MAIN(TestBatchPlan)
#include "tst_batchplan.moc"
