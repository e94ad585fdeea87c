// The store's history as a chain on both backends, SQLite and a private
// PostgreSQL server: the canonical bytes an event hashes, the chain a real
// history makes with the database's user in every event, the guard that
// refuses every change of an event, and what pool verify names after an
// edit made past the guard.

#include "eventchain.h"
#include "harness/pgserver.h"
#include "harness/rawdb.h"
#include "productname.h"
#include "recordstore.h"
#include "recordvalidation.h"
#include "samplerecord.h"
#include "storeschema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace
{

QByteArray xg(int n)
{
    QByteArray record = makeSampleRecord(InterfaceXg, "VRL-XG1");
    for (int i = 0; i < 4; ++i)
        record[13 + i] = char((n >> (8 * i)) & 0xFF);
    return record;
}

QString osUser()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// 25 values (26 with the stay, the trailing column), null but for the
// ones given by column index.
QVector<QVariant> eventValues(const QMap<int, QVariant> &set, bool withStay = false)
{
    QVector<QVariant> values(EventChain::columns().size() +
                             (withStay ? EventChain::trailingColumns().size() : 0));
    for (auto it = set.cbegin(); it != set.cend(); ++it)
        values[it.key()] = it.value();
    return values;
}

} // namespace

class tst_EventChain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void canonicalBytes_data();
    void canonicalBytes();
    void chainWhole_data();
    void chainWhole();
    void appendOnly_data();
    void appendOnly();
    void verifyFindsEdit_data();
    void verifyFindsEdit();
    void stayAddedLater_data();
    void stayAddedLater();

private:
    // A new store with a short real history: with a stay, first an attempt
    // of a unit's stay; three records imported, one claimed and installed,
    // one retired. Its URL.
    QString storeWithHistory(const QString &backend, RecordStore &store, bool withStay = true);

    QTemporaryDir dir;
    std::unique_ptr<PgServer> pg;
    int stores = 0;
};

void tst_EventChain::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
}

QString tst_EventChain::storeWithHistory(const QString &backend, RecordStore &store, bool withStay)
{
    QString url;
    const QString name = QStringLiteral("chain%1").arg(++stores);
    if (backend == QLatin1String("sqlite")) {
        url = QStringLiteral("sqlite:") + dir.filePath(name + QStringLiteral(".sqlite"));
    } else {
        QString error;
        url = pg->isRunning() ? pg->createDatabase(name, &error) : QString();
        if (url.isEmpty())
            qWarning("PostgreSQL: %s %s", qPrintable(pg->error()), qPrintable(error));
    }
    const StoreResult opened = store.open(url, OpenMode::Create);
    if (!opened.ok()) {
        qWarning("%s", qPrintable(opened.error));
        return QString();
    }
    AttemptEvent attempt;
    attempt.unit = QStringLiteral("SN-0002");
    attempt.stay = QStringLiteral("unit-20261214-0a1b2c-1");
    attempt.result = QStringLiteral("store-refused");
    attempt.exitCode = 3;
    if (withStay && !store.recordAttempt(attempt).ok())
        return QString();
    QVector<ImportItem> items;
    for (int n = 1; n <= 3; ++n)
        items << ImportItem{QStringLiteral("r%1.mpcx").arg(n), xg(n)};
    const ClaimResult claim = store.importRecords(items, ImportOptions()).ok()
                                  ? store.claimNext("xg", "", EventDetails())
                                  : ClaimResult();
    EventDetails unit;
    unit.unit = QStringLiteral("SN-0001");
    if (!claim.ok() || !store.assignClaim(claim.claimId, unit).ok() ||
        !store.finishClaim(claim.claimId, ClaimEnd::Installed, unit).ok() ||
        !store.release(recordSha256(xg(3)), QStringLiteral("scrapped"), true).ok())
        return QString();
    return url;
}

void tst_EventChain::canonicalBytes_data()
{
    QTest::addColumn<QVector<QVariant>>("values");
    QTest::addColumn<QByteArray>("bytes");
    QByteArray nulls = QByteArrayLiteral("vorla-event-1,");
    for (int i = 0; i < 25; ++i)
        nulls += "~,";
    QTest::newRow("all null") << eventValues({}) << nulls;
    // prev_hash 0, id 1, kind 3, port 14, eeprom_before 18, operator_name 10.
    QByteArray mixed = QByteArrayLiteral("vorla-event-1,2:ab,2:42,~,5:claim,");
    for (int i = 4; i < 10; ++i)
        mixed += "~,";
    mixed += "7:J\xc3\xbcrgen,~,~,~,5:50000,~,~,~,4:01ff,";
    for (int i = 19; i < 25; ++i)
        mixed += "~,";
    QTest::newRow("text, integer, blob, UTF-8 counted in bytes")
        << eventValues({{0, QStringLiteral("ab")},
                        {1, 42},
                        {3, QStringLiteral("claim")},
                        {10, QStringLiteral("J\u00fcrgen")},
                        {14, 50000},
                        {18, QByteArray("\x01\xff", 2)}})
        << mixed;
    QByteArray empty = QByteArrayLiteral("vorla-event-1,");
    for (int i = 0; i < 25; ++i)
        empty += i == 17 ? "0:," : i == 22 ? "2:-1," : "~,";
    QTest::newRow("empty text is not null, negative integer")
        << eventValues({{17, QString::fromLatin1("")}, {22, qint64(-1)}}) << empty;
    // An event without a stay hashes as before there were stays.
    QTest::newRow("no stay") << eventValues({}, true) << nulls;
    QTest::newRow("a stay, by its name after the others")
        << eventValues({{25, QStringLiteral("unit-20261214-0a1b2c-1")}}, true)
        << nulls + "stay=22:unit-20261214-0a1b2c-1,";
    QTest::newRow("an empty stay is not null")
        << eventValues({{25, QString::fromLatin1("")}}, true) << nulls + "stay=0:,";
}

void tst_EventChain::canonicalBytes()
{
    QFETCH(QVector<QVariant>, values);
    QFETCH(QByteArray, bytes);
    QCOMPARE(EventChain::canonicalBytes(values), bytes);
    const QByteArray tag(QTest::currentDataTag());
    if (tag == "all null" || tag == "no stay")
        QCOMPARE(
            EventChain::eventHash(values),
            QStringLiteral("eedb8f6e61ba375af5d16e3c2431e0049132f6a19a5c3d9221852ed2ecaf5e1b"));
}

void tst_EventChain::chainWhole_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// A real history chains whole, in id order without gaps, each event with
// the database's user beside the operator, and pool verify passes it.
void tst_EventChain::chainWhole()
{
    QFETCH(QString, backend);
    RecordStore store;
    const QString url = storeWithHistory(backend, store);
    QVERIFY(!url.isEmpty());
    const EventChain::Verdict verdict = store.verifyHistory();
    QVERIFY2(verdict.ok(), qPrintable(verdict.error));
    QVERIFY2(verdict.whole, qPrintable(verdict.why));
    QCOMPARE(verdict.records, qint64(3));
    RawDb raw(url);
    QCOMPARE(verdict.events, raw.value("SELECT COUNT(*) FROM events").toLongLong());
    QVERIFY(verdict.events >= 5);
    QCOMPARE(raw.value("SELECT MAX(id) - MIN(id) + 1 FROM events").toLongLong(), verdict.events);
    const QString user = backend == QLatin1String("sqlite") ? osUser() : QStringLiteral("postgres");
    QCOMPARE(raw.value("SELECT COUNT(*) FROM events WHERE db_user = '" + user + "'").toLongLong(),
             verdict.events);
    QCOMPARE(
        raw.value("SELECT COUNT(*) FROM events WHERE stay = 'unit-20261214-0a1b2c-1'").toLongLong(),
        qint64(1));
    const EventList history = store.recordHistory(recordSha256(xg(3)));
    QVERIFY(!history.rows.isEmpty());
    QCOMPARE(history.rows.last().toState, QStringLiteral("retired"));
    QCOMPARE(history.rows.last().dbUser, user);
    QCOMPARE(history.rows.last().operatorName, store.currentActor().operatorName);
}

void tst_EventChain::appendOnly_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("sealed"); // PostgreSQL: chained before the change is tried
    for (const char *backend : {"sqlite", "postgresql"}) {
        QTest::addRow("%s update", backend)
            << backend << "UPDATE events SET operator_name = 'someone else'" << true;
        QTest::addRow("%s update of a hash", backend)
            << backend << "UPDATE events SET event_hash = NULL, prev_hash = NULL" << true;
        QTest::addRow("%s delete", backend)
            << backend << "DELETE FROM events WHERE kind = 'claim'" << true;
    }
    QTest::newRow("postgresql truncate") << "postgresql"
                                         << "TRUNCATE events" << true;
    QTest::newRow("postgresql update before the seal")
        << "postgresql"
        << "UPDATE events SET reason = 'edited', event_hash = 'x'" << false;
    QTest::newRow("postgresql delete before the seal") << "postgresql"
                                                       << "DELETE FROM events" << false;
    // The guard holds an unsealed event's stay as its other content.
    QTest::newRow("postgresql stay changed before the seal")
        << "postgresql"
        << "UPDATE events SET stay = 'unit-20261214-0a1b2c-9' WHERE stay IS NOT NULL" << false;
}

// Refused for the store's owner on its own connection (sqlite3 on the file,
// psql as the database's superuser), and nothing changed.
void tst_EventChain::appendOnly()
{
    QFETCH(QString, backend);
    QFETCH(QString, sql);
    RecordStore store;
    const QString url = storeWithHistory(backend, store);
    QVERIFY(!url.isEmpty());
    QFETCH(bool, sealed);
    if (sealed)
        QVERIFY(store.verifyHistory().whole);
    RawDb raw(url);
    const QString sum = "SELECT COUNT(*) || ':' || MIN(operator_name) || ':' || "
                        "COALESCE(MAX(event_hash), '-') FROM events";
    const QString before = raw.value(sum).toString();
    QVERIFY(!before.isEmpty());
    const QString refusal = raw.refusal(sql);
    QVERIFY2(refusal.contains(QStringLiteral("append-only")), qPrintable(refusal));
    QCOMPARE(raw.value(sum).toString(), before);
    QVERIFY(store.verifyHistory().whole);
}

void tst_EventChain::verifyFindsEdit_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<qint64>("brokenEvent"); // counted from the first event; 0: none
    QTest::addColumn<bool>("brokenRecord");
    for (const char *backend : {"sqlite", "postgresql"}) {
        QTest::addRow("%s event changed", backend)
            << backend << "UPDATE events SET reason = 'edited' WHERE id = {2}" << qint64(2)
            << false;
        QTest::addRow("%s event removed", backend)
            << backend << "DELETE FROM events WHERE id = {2}" << qint64(3) << false;
        QTest::addRow("%s last event removed", backend)
            << backend << "DELETE FROM events WHERE id = {last}" << qint64(-1) << false;
        // The first event is an attempt with a stay.
        QTest::addRow("%s stay changed", backend)
            << backend << "UPDATE events SET stay = 'unit-20261214-0a1b2c-2' WHERE id = {1}"
            << qint64(1) << false;
        QTest::addRow("%s stay removed", backend)
            << backend << "UPDATE events SET stay = NULL WHERE id = {1}" << qint64(1) << false;
        QTest::addRow("%s record bytes changed", backend)
            << backend << "UPDATE records SET bytes = {other} WHERE sha256 = '{sha}'" << qint64(0)
            << true;
    }
}

// An edit made past the guard (dropping it is maintenance, done on purpose)
// is named: the first event whose chain breaks, or the record.
void tst_EventChain::verifyFindsEdit()
{
    QFETCH(QString, backend);
    QFETCH(QString, edit);
    QFETCH(qint64, brokenEvent);
    QFETCH(bool, brokenRecord);
    RecordStore store;
    const QString url = storeWithHistory(backend, store);
    QVERIFY(!url.isEmpty());
    RawDb raw(url);
    const bool sqlite = backend == QLatin1String("sqlite");
    const QStringList unguard =
        sqlite ? QStringList{"DROP TRIGGER events_no_update", "DROP TRIGGER events_no_delete"}
               : QStringList{"ALTER TABLE events DISABLE TRIGGER events_append_only"};
    // Chained first: PostgreSQL seals the events at close or verify.
    QVERIFY(store.verifyHistory().whole);
    for (const QString &sql : unguard)
        QCOMPARE(raw.refusal(sql), QString());
    const qint64 first = raw.value("SELECT MIN(id) FROM events").toLongLong();
    const qint64 last = raw.value("SELECT MAX(id) FROM events").toLongLong();
    const QString sha = recordSha256(xg(2));
    edit.replace("{1}", QString::number(first))
        .replace("{2}", QString::number(first + 1))
        .replace("{last}", QString::number(last))
        .replace("{sha}", sha)
        .replace("{other}",
                 sqlite ? "x'" + xg(7).toHex() + "'" : "'\\x" + xg(7).toHex() + "'::bytea");
    QCOMPARE(raw.refusal(edit), QString());
    const EventChain::Verdict verdict = store.verifyHistory();
    QVERIFY2(verdict.ok(), qPrintable(verdict.error));
    QVERIFY(!verdict.whole);
    QVERIFY(!verdict.why.isEmpty());
    // The last event gone: the one left at the chain's end is named.
    const qint64 expected = brokenEvent < 0    ? last - 1
                            : brokenEvent == 0 ? 0
                                               : first + brokenEvent - 1;
    QCOMPARE(verdict.brokenEvent, expected);
    QCOMPARE(verdict.brokenRecord, brokenRecord ? sha : QString());
    QVERIFY2(verdict.why.contains(expected > 0 ? QString::number(expected) : sha),
             qPrintable(verdict.why));
}

void tst_EventChain::stayAddedLater_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// A store of the schema version before the stay, its events chained before
// there were stays, gains the stay: its history still verifies, and so does
// an attempt with a stay added after.
void tst_EventChain::stayAddedLater()
{
    QFETCH(QString, backend);
    const bool sqlite = backend == QLatin1String("sqlite");
    QString url;
    qint64 events = 0;
    {
        RecordStore store;
        url = storeWithHistory(backend, store, false);
        QVERIFY(!url.isEmpty());
        const EventChain::Verdict sealed = store.verifyHistory();
        QVERIFY2(sealed.whole, qPrintable(sealed.why));
        events = sealed.events;
    }
    {
        // Back to the version before: no stay, no index of stays, SQLite's
        // chain trigger gone with the column it names (the migration makes
        // it again).
        RawDb raw(url);
        QStringList downgrade = {"DROP INDEX events_yield_stays",
                                 "DROP INDEX events_yield_attempts",
                                 "ALTER TABLE events DROP COLUMN stay"};
        if (sqlite)
            downgrade.prepend("DROP TRIGGER events_chain");
        const QString before = QString::number(EventChain::StayVersion - 1);
        downgrade << (sqlite ? "PRAGMA user_version = " + before
                             : "UPDATE store_version SET version = " + before);
        for (const QString &sql : downgrade)
            QCOMPARE(raw.refusal(sql), QString());
    }
    RecordStore store;
    const StoreResult opened = store.open(url);
    QVERIFY2(opened.ok(), qPrintable(opened.error));
    QCOMPARE(store.schemaVersion(), StoreSchema::CurrentVersion);
    EventChain::Verdict verdict = store.verifyHistory();
    QVERIFY2(verdict.whole, qPrintable(verdict.why));
    QCOMPARE(verdict.events, events);

    AttemptEvent attempt;
    attempt.unit = QStringLiteral("SN-0003");
    attempt.stay = QStringLiteral("unit-20261214-0a1b2c-2");
    attempt.result = QStringLiteral("done");
    attempt.exitCode = 0;
    QVERIFY(store.recordAttempt(attempt).ok());
    verdict = store.verifyHistory();
    QVERIFY2(verdict.whole, qPrintable(verdict.why));
    QCOMPARE(verdict.events, events + 1);
    RawDb raw(url);
    QCOMPARE(raw.value("SELECT stay FROM events WHERE unit = 'SN-0003'").toString(), attempt.stay);
}

QTEST_GUILESS_MAIN(tst_EventChain)
#include "tst_eventchain.moc"
