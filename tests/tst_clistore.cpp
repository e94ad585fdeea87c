// vorla-mpc with a record store, on SQLite and on a private PostgreSQL
// server (the backend is a column of every table): the pool commands, a
// record going into exactly one unit when several processes write at once,
// the states a failed or killed write leaves, and a batch run again.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "harness/pgserver.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"
#include "storeurl.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <vector>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;
using Op = KamoSimulator::Op;

namespace
{

// Distinct XG records of one product: the bytes after both product fields
// carry the number.
QByteArray xgRecord(int number)
{
    QByteArray record = makeSampleRecord(2, "VRL-XG1");
    record.replace(14, 4, QByteArray::number(1000 + number));
    return record;
}

QString sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestCliStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void poolCommands_data() { backendRows(); }
    void poolCommands();
    void needPerFamily_data();
    void needPerFamily();
    void serialShownEscaped_data() { backendRows(); }
    void serialShownEscaped();
    void reportBounds_data();
    void reportBounds();
    void eightWritersOneDryPool_data() { backendRows(); }
    void eightWritersOneDryPool();
    void oneRecordTwoWritersAtOnce_data() { backendRows(); }
    void oneRecordTwoWritersAtOnce();
    void lostAcknowledgementLeavesUncertain_data() { backendRows(); }
    void lostAcknowledgementLeavesUncertain();
    void killedWriterLeavesClaimed_data() { backendRows(); }
    void killedWriterLeavesClaimed();
    void restoreIntoAnotherUnit_data() { backendRows(); }
    void restoreIntoAnotherUnit();
    void dryRunClaimsNothing_data() { backendRows(); }
    void dryRunClaimsNothing();
    void skipDoneAfterAnInterruptedBatch_data() { backendRows(); }
    void batchRowWaitsForTheStore();
    void skipDoneAfterAnInterruptedBatch();
    void batchRunAgain_data() { backendRows(); }
    void batchRunAgain();
    void lineHistory_data() { backendRows(); }
    void lineHistory();
    void storeReadsTheUnitOnce_data() { backendRows(); }
    void storeReadsTheUnitOnce();
    void unitSwappedWhileTheClaimWaits();

private:
    void backendRows();
    QString newStore();
    QStringList importRecords(const QString &store, int count, int first = 0);

    QTemporaryDir dir;
    std::unique_ptr<PgServer> pg;
    int stores = 0;
    QHash<QString, QString> mixedStores; // by backend: needPerFamily's store
    QHash<QString, QString> boundStores; // by backend: reportBounds' store
};

void TestCliStore::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
}

void TestCliStore::cleanupTestCase()
{
    pg.reset();
}

void TestCliStore::backendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// A new empty store of the row's backend; PostgreSQL rows fail (never skip)
// where the server cannot be used.
QString TestCliStore::newStore()
{
    QFETCH(QString, backend);
    return newTestStoreUrl(backend, *pg, dir, QStringLiteral("cli%1").arg(++stores));
}

// Writes count records as files and imports them; returns the files.
QStringList TestCliStore::importRecords(const QString &store, int count, int first)
{
    QStringList files;
    for (int i = first; i < first + count; ++i)
        files << writeFile(dir, QStringLiteral("r%1-%2.mpcx").arg(stores).arg(i), xgRecord(i));
    const Ran ran = runCli(QStringList{"pool", "import", "--store", store} + files);
    if (ran.code != 0)
        qWarning("import failed: %s", ran.err.constData());
    return files;
}

void TestCliStore::poolCommands()
{
    QFETCH(QString, backend);
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    // Only init and import make a store.
    Ran ran = runCli({"pool", "status", "--store", store});
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("no record store at") && ran.err.contains("pool init"), ran.err);
    if (backend == "sqlite")
        QVERIFY(!QFileInfo::exists(store.mid(7)));
    ran = runCli({"pool", "init", "--json", "--store", store});
    QCOMPARE(ran.code, 0);
    const QString storeId = resultOf(ran).value("store_id").toString();
    QVERIFY2(!QUuid::fromString(storeId).isNull(), ran.out);
    QCOMPARE(resultOf(ran).value("created").toBool(), true);
    // On SQLite the file is the guard: the store and its log are the
    // owner's and a group's only, whatever the umask.
    if (backend == "sqlite") {
        for (const QString suffix : {"", "-wal", "-shm"}) {
            struct stat info;
            const QByteArray file = QFile::encodeName(store.mid(7) + suffix);
            QVERIFY2(::stat(file.constData(), &info) == 0 || suffix == "-shm", file);
            if (suffix != "-shm")
                QCOMPARE(info.st_mode & 0777, mode_t(0660));
        }
    }
    ran = runCli({"pool", "init", "--store", store});
    QCOMPARE(ran.code, 0);
    QVERIFY2(ran.out.contains("already a store") && ran.out.contains(storeId.toUtf8()), ran.out);
    ran = runCli({"pool", "status", "--store", store});
    QCOMPARE(ran.code, 0);
    QVERIFY2(ran.out.contains("store id " + storeId.toUtf8() + "\n"), ran.out);
    QCOMPARE(runCli({"pool", "status", "--force", "--store", store}).code, 2);
    // A store's name is shown as it is, percent signs and all.
    if (backend == "sqlite") {
        const QString odd = store.left(store.lastIndexOf('/') + 1) + "line%2F1.sqlite";
        QCOMPARE(runCli({"pool", "init", "--store", odd}).code, 0);
        ran = runCli({"pool", "status", "--store", odd});
        QVERIFY2(ran.out.startsWith("store " + odd.toUtf8() + " (schema "), ran.out);
    }

    const QStringList files = importRecords(store, 3);
    const QString bad = writeFile(dir, "bad.mpcx", "short");

    // A refused file leaves the store as it was; --skip-bad takes the rest.
    ran = runCli({"pool", "import", "--store", store, files.at(0), bad,
                  writeFile(dir, "new.mpcx", xgRecord(99))});
    QCOMPARE(ran.code, 3);
    QCOMPARE(ran.out, QByteArray("0 added, 0 already there, 1 refused; the store is unchanged "
                                 "(--skip-bad imports the rest)\n"));
    QVERIFY2(ran.err.contains("refused " + bad.toUtf8()), ran.err);
    ran = runCli({"pool", "import", "--skip-bad", "--store", store, files.at(0), bad,
                  dir.filePath("new.mpcx")});
    QCOMPARE(ran.code, 0);
    QCOMPARE(ran.out, QByteArray("1 added, 1 already there, 1 refused\n"));

    ran = runCli({"pool", "status", "--json", "--need", "5", "--store", store});
    QCOMPARE(ran.code, 3);
    QJsonObject status = resultOf(ran);
    QCOMPARE(status.value("store_id").toString(), storeId);
    QCOMPARE(status.value("available").toObject().value("xg").toInt(), 4);
    QCOMPARE(status.value("error").toString(), QString("xg: 4 available, 5 needed"));
    QCOMPARE(runCli({"pool", "status", "--need", "4", "--store", store}).code, 0);

    // One write from the pool, then its report line.
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    ran = runCli(QStringList{"write", "--yes", "--json", "--store", store} + cliTarget(sim.port()));
    QCOMPARE(ran.code, 0);
    const QJsonObject r = resultOf(ran);
    QCOMPARE(r.value("record_state").toString(), QString("installed"));
    QCOMPARE(r.value("store").toString(), status.value("store").toString());
    const QString written = r.value("sha256").toString();
    QCOMPARE(sha256(recordAtPlaces(sim.eeprom(), true)), written);
    ran = runCli({"pool", "report", "--store", store});
    QCOMPARE(ran.code, 0);
    const QList<QByteArray> lines = ran.out.split('\n');
    // Local times to the second; the zone, whichever the machine has, in the header.
    QVERIFY2(lines.first().startsWith("time (") &&
                 lines.first().endsWith(
                     "),station,unit,address,port,product,sha256,result,operator,db_user\r"),
             lines.first().constData());
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,")
                 .match(QString::fromUtf8(lines.at(1)))
                 .hasMatch(),
             lines.at(1).constData());
    QVERIFY2(ran.out.contains(",127.0.0.1," + QByteArray::number(sim.port()) + ",VRL-XG1," +
                              written.toUtf8() + ",installed"),
             ran.out);

    // Release: an installed record is not for release; a retired one leaves the pool.
    QCOMPARE(runCli({"pool", "release", written, "--reason", "test", "--store", store}).code, 3);
    const QString spare = sha256(xgRecord(2));
    ran = runCli(
        {"pool", "release", spare, "--reason", "damaged label", "--retire", "--store", store});
    QCOMPARE(ran.code, 0);
    QCOMPARE(ran.out, (spare + ": available -> retired\n").toUtf8());
    ran = runCli({"pool", "status", "--json", "--store", store});
    QCOMPARE(resultOf(ran).value("available").toObject().value("xg").toInt(), 2);
}

void TestCliStore::needPerFamily_data()
{
    // One store per backend: 3 gigabit records, 2 of VRL-XG1 and 3 of VRL-XG2.
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    for (const QString backend : {"sqlite", "postgresql"}) {
        const auto row = [&](const char *name, const QStringList &args, int code,
                             const QString &error) {
            QTest::newRow(qPrintable(backend + "/" + name)) << backend << args << code << error;
        };
        row("every family has it", {"--need", "3"}, 0, "");
        row("gigabit short, the sum would do", {"--need", "4"}, 3,
            "gigabit: 3 available, 4 needed");
        row("both short", {"--need", "6"}, 3,
            "gigabit: 3 available, 6 needed; xg: 5 available, 6 needed");
        row("product has it", {"--need", "3", "--product", "VRL-XG2"}, 0, "");
        row("product short, its family would do", {"--need", "3", "--product", "VRL-XG1"}, 3,
            "VRL-XG1: 2 available, 3 needed");
        row("product unknown", {"--need", "1", "--product", "VRL-XX9"}, 3,
            "VRL-XX9: 0 available, 1 needed");
        row("product without need", {"--product", "VRL-XG1"}, 0, "");
    }
}

// --need holds for every family on its own, or with --product for that
// product: an XG order does not pass on gigabit records.
void TestCliStore::needPerFamily()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, error);
    if (!mixedStores.contains(backend)) {
        const QString store = newStore();
        QVERIFY(!store.isEmpty());
        QStringList files;
        for (int i = 0; i < 3; ++i)
            files << writeFile(dir, QStringLiteral("gb-%1.mpc").arg(i),
                               makeSampleRecord(1, "VRL-GB1", quint32(i + 1)))
                  << writeFile(dir, QStringLiteral("xg2-%1.mpcx").arg(i),
                               makeSampleRecord(2, "VRL-XG2", quint32(i + 1)));
        for (int i = 0; i < 2; ++i)
            files << writeFile(dir, QStringLiteral("xg1-%1.mpcx").arg(i), xgRecord(i));
        const Ran imported = runCli(QStringList{"pool", "import", "--store", store} + files);
        QVERIFY2(imported.code == 0 && imported.out.startsWith("8 added"), imported.err);
        mixedStores.insert(backend, store);
    }
    const QString store = mixedStores.value(backend);
    Ran ran = runCli(QStringList{"pool", "status", "--json", "--store", store} + args);
    QCOMPARE(ran.code, code);
    QCOMPARE(resultOf(ran).value("error").toString(), error);
    ran = runCli(QStringList{"pool", "status", "--store", store} + args);
    QCOMPARE(ran.code, code);
    QCOMPARE(ran.err.contains(("too few records: " + error + "\n").toUtf8()), !error.isEmpty());
}

// A serial with an escape sequence, a new line and a right-to-left override
// reaches the terminal escaped: in the history table, in an error, and as
// it is in JSON.
void TestCliStore::serialShownEscaped()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    importRecords(store, 1);
    const QString serial = QString("SN\x1b[2J\n") + QChar(0x202e) + "17";
    const QByteArray shown = "SN\\x1b[2J\\n\\u202e17";
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    Ran ran = runCli(QStringList{"write", "--yes", "--unit", serial, "--store", store} +
                     cliTarget(sim.port()));
    QCOMPARE(ran.code, 0);

    ran = runCli({"pool", "history", serial, "--store", store});
    QCOMPARE(ran.code, 0);
    QVERIFY2(ran.out.contains("  " + shown + "  "), ran.out);
    QVERIFY2(!ran.out.contains('\x1b') && !ran.out.contains("\u202e"), ran.out);
    ran = runCli({"pool", "history", serial, "--json", "--store", store});
    QStringList units;
    for (const QJsonObject &line : jsonLines(ran.out))
        units << line.value("unit").toString();
    QVERIFY2(units.contains(serial), ran.out);

    ran = runCli({"pool", "history", serial + "-9", "--store", store});
    QCOMPARE(ran.code, 3);
    QCOMPARE(ran.err, "vorla-mpc: the store knows no unit or record " + shown + "-9\n");
}

void TestCliStore::reportBounds_data()
{
    // One attempt, made now, in a store per backend; the bounds as given,
    // the exit code, the rows or the error.
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("bounds");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("error");
    const QString dst = "2026-03-29T02:30:00 is no local time here: the clocks skip it when "
                        "daylight saving time begins; give it with an offset (e.g. "
                        "2026-03-29T02:30:00+01:00)";
    for (const QString backend : {"sqlite", "postgresql"}) {
        const auto row = [&](const char *name, const QStringList &bounds, int code, int rows,
                             const QString &error) {
            QTest::newRow(qPrintable(backend + "/" + name))
                << backend << bounds << code << rows << error;
        };
        row("none", {}, 0, 1, "");
        row("since the first day", {"--since", "0001-01-01"}, 0, 1, "");
        row("until the last day", {"--until", "9999-12-31"}, 0, 1, "");
        row("until the year 10000", {"--until", "9999-12-31T23:00:00-05:00"}, 0, 1, "");
        row("since the year 10000", {"--since", "9999-12-31T23:00:00-05:00"}, 0, 0, "");
        row("until the first day", {"--until", "0001-01-01T00:30:00+01:00"}, 0, 0, "");
        row("the whole range", {"--since", "0001-01-01", "--until", "9999-12-31"}, 0, 1, "");
        row("since empty", {"--since", ""}, 2, 0, "--since needs a time");
        row("until blank", {"--until", " "}, 2, 0, "--until needs a time");
        row("reversed", {"--since", "today", "--until", "yesterday"}, 2, 0,
            "--since today is not before --until yesterday: the range holds no time");
        row("empty", {"--since", "2026-12-01", "--until", "2026-12-01T00:00:00+01:00"}, 2, 0,
            "--since 2026-12-01 is not before --until 2026-12-01T00:00:00+01:00: the range "
            "holds no time");
        row("in the daylight-saving gap", {"--since", "2026-03-29T02:30:00"}, 2, 0, dst);
        row("the gap with an offset", {"--since", "2026-03-29T02:30:00+01:00"}, 0, 1, "");
        row("twice in autumn", {"--until", "2026-10-25T02:30:00"}, 0, 0, "");
        row("no time", {"--since", "noon"}, 2, 0,
            "noon is no time (ISO 8601 in local time or with an offset, e.g. 2026-12-01, "
            "2026-12-01T08:00:00+01:00, or today, yesterday)");
    }
}

// pool report --since and --until over the whole range of dates, in a zone
// with daylight saving time; an empty or reversed range is a usage error.
void TestCliStore::reportBounds()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, bounds);
    QFETCH(int, code);
    QFETCH(int, rows);
    QFETCH(QString, error);
    if (!boundStores.contains(backend)) {
        const QString store = newStore();
        QVERIFY(!store.isEmpty());
        importRecords(store, 1);
        KamoSimulator sim(Family::Xg, true);
        QVERIFY(sim.start());
        QCOMPARE(runCli(QStringList{"write", "--yes", "--unit", "SN-1", "--store", store} +
                        cliTarget(sim.port()))
                     .code,
                 0);
        boundStores.insert(backend, store);
    }
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    const Ran ran = runCli(
        QStringList{"pool", "report", "--kind", "attempts", "--store", boundStores.value(backend)} +
        bounds);
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    QCOMPARE(ran.code, code);
    if (code == 0) {
        QCOMPARE(ran.out.count("\r\n") - 1, rows);
    } else {
        QCOMPARE(QString::fromUtf8(ran.err),
                 "vorla-mpc: " + error + "\nTry 'vorla-mpc pool report --help'.\n");
    }
}

void TestCliStore::eightWritersOneDryPool()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    importRecords(store, 50);
    std::vector<std::unique_ptr<KamoSimulator>> units;
    for (int i = 0; i < 100; ++i) {
        units.push_back(std::make_unique<KamoSimulator>(Family::Xg, true));
        QVERIFY(units.back()->start());
    }
    // Eight processes at once, each writing from the pool to its share of units.
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int w = 0; w < 8; ++w) {
        QString script;
        for (int i = w; i < 100; i += 8)
            script += QStringLiteral("\"$0\" write --yes --store \"$1\" -a 127.0.0.1 -p %1 "
                                     ">/dev/null 2>&1; echo %1 $?\n")
                          .arg(units.at(size_t(i))->port());
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->start("sh", {"-c", script, cliProgram(), store});
    }
    QMap<int, int> codeByPort;
    for (auto &writer : writers) {
        QVERIFY(writer->waitForFinished(120000));
        for (const QByteArray &line : writer->readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                codeByPort.insert(line.split(' ').at(0).toInt(), line.split(' ').at(1).toInt());
    }
    QCOMPARE(codeByPort.size(), 100);
    QSet<QByteArray> installed;
    int done = 0;
    for (const auto &unit : units) {
        const int code = codeByPort.value(unit->port(), -1);
        QVERIFY2(code == 0 || code == 3, qPrintable(QString::number(code)));
        if (code == 0) {
            ++done;
            const QByteArray record = recordAtPlaces(unit->eeprom(), true);
            QVERIFY2(!installed.contains(record), "one record in two units");
            installed.insert(record);
        } else {
            QCOMPARE(eepromWriteCount(*unit), 0); // told "no record left", nothing written
        }
    }
    QCOMPARE(done, 50);
    QCOMPARE(installed.size(), 50); // every record in exactly one unit, none lost
    const Ran status = runCli({"pool", "status", "--json", "--store", store});
    QCOMPARE(resultOf(status).value("available").toObject().value("xg").toInt(), 0);
    QCOMPARE(resultOf(status).value("claims").toArray().size(), 0);
    // The one who came too late heard why.
    KamoSimulator fresh(Family::Xg, true);
    QVERIFY(fresh.start());
    const Ran late =
        runCli(QStringList{"write", "--yes", "--store", store} + cliTarget(fresh.port()));
    QCOMPARE(late.code, 3);
    QVERIFY2(late.err.contains("no record left"), late.err);
}

void TestCliStore::oneRecordTwoWritersAtOnce()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    const QString file = importRecords(store, 1).first();
    KamoSimulator a(Family::Xg, true);
    KamoSimulator b(Family::Xg, true);
    QVERIFY(a.start());
    QVERIFY(b.start());
    QProcess first;
    QProcess second;
    first.start(cliProgram(), QStringList{"write", "--yes", "--store", store} + cliTarget(a.port())
                                  << file);
    second.start(cliProgram(), QStringList{"write", "--yes", "--store", store} + cliTarget(b.port())
                                   << file);
    QVERIFY(first.waitForFinished(30000) && second.waitForFinished(30000));
    const QList<int> codes{first.exitCode(), second.exitCode()};
    QCOMPARE(codes.count(0), 1);
    QCOMPARE(codes.count(3), 1);
    QCOMPARE(eepromWriteCount(a) > 0, first.exitCode() == 0);
    QCOMPARE(eepromWriteCount(b) > 0, second.exitCode() == 0);
}

void TestCliStore::lostAcknowledgementLeavesUncertain()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    const QString file = importRecords(store, 1).first();
    KamoSimulator unit(Family::Xg, false);
    KamoSimulator other(Family::Xg, true);
    QVERIFY(unit.start());
    QVERIFY(other.start());
    // The record is stored, its acknowledgement lost on the way.
    unit.injectAt(EepromBase, {FaultKind::WrongId, 0}, Op::Write, 1);
    Ran ran = runCli(
        QStringList{"write", "--yes", "--json", "--store", store} + cliTarget(unit.port()) << file);
    QVERIFY2(ran.code == 6, ran.err + ran.out);
    QCOMPARE(resultOf(ran).value("record_state").toString(), QString("uncertain"));

    // Never handed to another unit...
    ran = runCli(QStringList{"write", "--yes", "--store", store} + cliTarget(other.port()) << file);
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("uncertain"), ran.err);
    QCOMPARE(eepromWriteCount(other), 0);
    ran = runCli(QStringList{"write", "--yes", "--store", store} + cliTarget(other.port()));
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("no record left"), ran.err);

    // ...while the unit that holds it is "already installed", and the store learns so.
    ran = runCli(QStringList{"write", "--yes", "--json", "--store", store} + cliTarget(unit.port())
                 << file);
    QCOMPARE(ran.code, 0);
    QCOMPARE(resultOf(ran).value("skipped").toBool(), true);
    QCOMPARE(resultOf(ran).value("record_state").toString(), QString("installed"));
}

namespace
{

// Runs statements on the store's database through a connection of the
// test's own, as psql or sqlite3 would; false when one fails.
bool execOn(const QString &url, const QStringList &statements)
{
    const StoreUrl parsed = StoreUrl::parse(url);
    const bool sqlite = parsed.backend == StoreUrl::Backend::Sqlite;
    bool ran = false;
    {
        auto db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", "raw");
        db.setDatabaseName(sqlite ? parsed.path : parsed.database);
        db.setHostName(parsed.host);
        db.setPort(parsed.port);
        db.setUserName(parsed.user);
        ran = db.open();
        QSqlQuery query(db);
        for (const QString &sql : statements)
            ran = ran && query.exec(sql);
    }
    QSqlDatabase::removeDatabase("raw");
    return ran;
}

// Ages every claim's last sign of life beyond the lease, as if its writer's
// heartbeat had been silent for long.
bool expireClaims(const QString &url)
{
    return execOn(url, {"UPDATE records SET seen_at = '2000-01-01T00:00:00.000Z' WHERE state = "
                        "'claimed'"});
}

} // namespace

void TestCliStore::killedWriterLeavesClaimed()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    const QString file = importRecords(store, 1).first();
    KamoSimulator unit(Family::Xg, true);
    KamoSimulator other(Family::Xg, true);
    QVERIFY(unit.start());
    QVERIFY(other.start());
    unit.injectAt(EepromBase, {FaultKind::Delay, 3000}, Op::Write, 1);
    QProcess writer;
    writer.start(cliProgram(),
                 QStringList{"write", "--yes", "--store", store} + cliTarget(unit.port()));
    QTRY_VERIFY_WITH_TIMEOUT(eepromWriteCount(unit) > 0, 10000);
    // The writer is at work: its claim is live and not for release.
    const QString held = sha256(xgRecord(0));
    const qint64 pid = writer.processId();
    Ran ran = runCli({"pool", "release", held, "--reason", "looked", "--store", store});
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains(" pid " + QByteArray::number(pid) + " (run ") &&
                 ran.err.contains("--force releases it anyway"),
             ran.err);
    ::kill(pid_t(pid), SIGKILL);
    QVERIFY(writer.waitForFinished(10000));

    ran = runCli({"pool", "status", "--json", "--store", store});
    const QJsonArray claims = resultOf(ran).value("claims").toArray();
    QCOMPARE(claims.size(), 1);
    const QJsonObject claim = claims.first().toObject();
    QCOMPARE(claim.value("sha256").toString(), held);
    // Its lease runs on for a while after its heartbeat fell silent: a
    // process id tells nothing of a writer in another process namespace.
    QCOMPARE(claim.value("live").toBool(), true);
    QCOMPARE(qint64(claim.value("pid").toDouble()), pid);
    QCOMPARE(resultOf(ran).value("available").toObject().value("xg").toInt(), 0);
    ran = runCli(QStringList{"write", "--yes", "--store", store} + cliTarget(other.port()));
    QCOMPARE(ran.code, 3);
    ran = runCli(QStringList{"write", "--yes", "--store", store} + cliTarget(other.port()) << file);
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("claimed"), ran.err);
    QCOMPARE(eepromWriteCount(other), 0);
    // The writer is gone and its lease has run out: the claim is stale and
    // released without --force.
    QVERIFY(expireClaims(store));
    ran = runCli({"pool", "status", "--json", "--store", store});
    const QJsonObject stale = resultOf(ran).value("claims").toArray().first().toObject();
    QCOMPARE(stale.value("live").toBool(), false);
    QVERIFY2(stale.value("stale_reason").toString().contains("no sign of life from run"),
             qPrintable(stale.value("stale_reason").toString()));
    ran = runCli({"pool", "release", held, "--reason", "unit looked at", "--store", store});
    QVERIFY2(ran.code == 0, ran.err);
}

void TestCliStore::restoreIntoAnotherUnit()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    importRecords(store, 1);
    KamoSimulator a(Family::Xg, true);
    KamoSimulator b(Family::Xg, true);
    QVERIFY(a.start() && b.start());
    QCOMPARE(runCli(QStringList{"write", "--yes", "--store", store} + cliTarget(a.port())).code, 0);
    const QString backup = dir.filePath(QStringLiteral("unit-a%1.bin").arg(stores));
    QCOMPARE(runCli(QStringList{"read", "-o", backup} + cliTarget(a.port())).code, 0);

    Ran ran =
        runCli(QStringList{"restore", "--yes", "--store", store} + cliTarget(b.port()) << backup);
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("would put it into a second unit"), ran.err);
    QCOMPARE(eepromWriteCount(b), 0);
    // Its own backup goes back into unit A; --force is the operator's override.
    QCOMPARE(
        runCli(QStringList{"restore", "--yes", "--store", store} + cliTarget(a.port()) << backup)
            .code,
        0);
    QCOMPARE(
        runCli(QStringList{"restore", "--yes", "--force", "--store", store} + cliTarget(b.port())
               << backup)
            .code,
        0);
    QCOMPARE(recordAtPlaces(b.eeprom(), true), xgRecord(0));
    // Both restores are in the record's history, the forced one as such.
    const Ran history =
        runCli({"pool", "history", sha256(xgRecord(0)).left(12), "--json", "--store", store});
    QVERIFY2(history.code == 0, history.err.constData());
    QStringList reasons;
    for (const QJsonObject &event : jsonLines(history.out))
        if (event.value("kind").toString() == "restore")
            reasons << event.value("reason").toString();
    QCOMPARE(reasons.size(), 2);
    QVERIFY2(reasons.last().contains("--force"), qPrintable(reasons.join(" | ")));
}

void TestCliStore::batchRunAgain()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    const QStringList files = importRecords(store, 2);
    KamoSimulator a(Family::Xg, true);
    KamoSimulator b(Family::Xg, true);
    KamoSimulator c(Family::Xg, true);
    QVERIFY(a.start() && b.start() && c.start());
    // Two rows with their file, one taking the next record of the pool.
    const QString manifest =
        writeFile(dir, QStringLiteral("again%1.csv").arg(stores),
                  QStringLiteral("address,port,file\n127.0.0.1,%1,%2\n127.0.0.1,%3,\n")
                      .arg(a.port())
                      .arg(files.at(0))
                      .arg(b.port())
                      .toUtf8());
    Ran ran = runCli({"batch", "--yes", "--json", "--store", store, manifest});
    QVERIFY2(ran.code == 0, ran.err + ran.out);
    QCOMPARE(recordAtPlaces(a.eeprom(), true), xgRecord(0));
    QCOMPARE(recordAtPlaces(b.eeprom(), true), xgRecord(1));

    a.clearLog();
    b.clearLog();
    ran = runCli({"batch", "--yes", "--json", "--store", store, manifest});
    QCOMPARE(ran.code, 0);
    int rows = 0;
    for (const QJsonObject &line : jsonLines(ran.out)) {
        if (line.value("event") != "result")
            continue;
        ++rows;
        QCOMPARE(line.value("skipped").toBool(), true);
        QCOMPARE(line.value("record_state").toString(), QString("installed"));
    }
    QCOMPARE(rows, 2);
    QCOMPARE(eepromWriteCount(a) + eepromWriteCount(b), 0);
    // Each row is a stay of its own: the batch's name and the row's number.
    const Ran attempts =
        runCli({"pool", "report", "--kind", "attempts", "--json", "--store", store});
    QCOMPARE(attempts.code, 0);
    QStringList stays;
    for (const QJsonObject &line : jsonLines(attempts.out))
        stays << line.value("stay").toString();
    std::sort(stays.begin(), stays.end());
    QCOMPARE(stays.size(), 4);
    const QRegularExpression stayName("^(batch-\\d{8}-[0-9a-f]{6})-row([12])$");
    QStringList runs;
    for (int i = 0; i < stays.size(); ++i) {
        const QRegularExpressionMatch m = stayName.match(stays.at(i));
        QVERIFY2(m.hasMatch(), qPrintable(stays.at(i)));
        QCOMPARE(m.captured(2), QString::number(i % 2 + 1));
        runs << m.captured(1);
    }
    QCOMPARE(runs.at(0), runs.at(1));
    QCOMPARE(runs.at(2), runs.at(3));
    QVERIFY(runs.at(0) != runs.at(2));
    // The same attempts as CSV with ISO 8601 times, their offset in each.
    const Ran iso =
        runCli({"pool", "report", "--kind", "attempts", "--iso-times", "--store", store});
    QCOMPARE(iso.code, 0);
    const QStringList csv = QString::fromUtf8(iso.out).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(csv.size(), 5);
    QVERIFY2(csv.first().startsWith("time,unit,product,"), qPrintable(csv.first()));
    const QRegularExpression isoTime(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d,");
    for (int i = 1; i < csv.size(); ++i)
        QVERIFY2(isoTime.match(csv.at(i)).hasMatch(), qPrintable(csv.at(i)));
    const Ran status = runCli({"pool", "status", "--iso-times", "--store", store});
    QCOMPARE(status.code, 2);
    QVERIFY2(status.err.contains("--iso-times applies to pool report and pool history"),
             qPrintable(status.err));

    // The gang rule: a pool too small for the rows that need a record writes
    // nothing (the units are only read, to know which family each needs).
    const QString three =
        writeFile(dir, QStringLiteral("three%1.csv").arg(stores),
                  QStringLiteral("address,port,file\n127.0.0.1,%1,\n").arg(c.port()).toUtf8());
    ran = runCli({"batch", "--yes", "--json", "--store", store, three});
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("no record left") || ran.err.contains("available"), ran.err);
    for (const KamoSimulator::Transaction &t : c.transactions())
        QVERIFY(!t.isWrite);
    // The JSON says so too: nothing ran, nothing left claimed.
    const QList<QJsonObject> lines = jsonLines(ran.out);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.first().value("event").toString(), QString("summary"));
    QCOMPARE(lines.first().value("exit_code").toInt(), 3);
    QCOMPARE(lines.first().value("not_run").toInt(), 1);
    QCOMPARE(lines.first().value("left_claimed").toArray().size(), 0);
}

void TestCliStore::dryRunClaimsNothing()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    importRecords(store, 1);
    KamoSimulator unit(Family::Xg, true);
    KamoSimulator gigabit(Family::Gigabit, true);
    QVERIFY(unit.start() && gigabit.start());

    Ran ran = runCli(QStringList{"write", "--dry-run", "--yes", "--json", "--store", store} +
                     cliTarget(unit.port()));
    QCOMPARE(ran.code, 0);
    const QJsonObject r = resultOf(ran);
    QCOMPARE(r.value("result").toString(), QString("dry-run"));
    QCOMPARE(r.value("sha256").toString(), sha256(xgRecord(0)));
    QCOMPARE(r.value("record_state").toString(), QString("available"));
    QVERIFY(unit.transactionCount() > 0); // identified and read
    QCOMPARE(eepromWriteCount(unit), 0);
    QCOMPARE(writeCount(unit), 0); // not even the write enable
    ran = runCli({"pool", "status", "--json", "--store", store});
    QCOMPARE(resultOf(ran).value("available").toObject().value("xg").toInt(), 1);
    QCOMPARE(resultOf(ran).value("claims").toArray().size(), 0);

    // What a write would refuse, a dry run refuses with the same code.
    ran = runCli(QStringList{"write", "--dry-run", "--yes", "--store", store} +
                 cliTarget(gigabit.port()));
    QCOMPARE(ran.code, 3);
    QVERIFY2(ran.err.contains("no record left of gigabit"), ran.err);
    const QString manifest =
        writeFile(dir, QStringLiteral("dry%1.csv").arg(stores),
                  QStringLiteral("address,port,file\n127.0.0.1,%1,\n").arg(unit.port()).toUtf8());
    ran = runCli({"batch", "--dry-run", "--yes", "--json", "--store", store, manifest});
    QCOMPARE(ran.code, 0);
    QCOMPARE(writeCount(unit), 0);
}

// The PostgreSQL server stops under a batch and starts again: a row that
// begins meanwhile waits for it instead of failing, and goes on with the
// same store.
void TestCliStore::batchRowWaitsForTheStore()
{
    QString error;
    const QString store = pg->createDatabase(QStringLiteral("waited"), &error);
    QVERIFY2(!store.isEmpty(), qPrintable(error));
    const QStringList files = importRecords(store, 2);
    KamoSimulator first(Family::Xg, false);
    KamoSimulator second(Family::Xg, false);
    QVERIFY(first.start() && second.start());
    const QByteArray rows = QStringLiteral("address,port,file\n127.0.0.1,%1,%2\n127.0.0.1,%3,%4\n")
                                .arg(first.port())
                                .arg(files.at(0))
                                .arg(second.port())
                                .arg(files.at(1))
                                .toUtf8();
    const QString manifest = writeFile(dir, QStringLiteral("waited.csv"), rows);
    // The first row's record write is answered late; the server is down from
    // then on until well after that row ended, when the second row begins.
    first.injectAt(EepromBase, {FaultKind::Delay, 1500}, Op::Write, 1);
    QProcess batch;
    batch.start(cliProgram(), {"batch", "--yes", "--json", "--jobs", "1", "--timeout", "3000",
                               "--store", store, manifest});
    QTRY_VERIFY_WITH_TIMEOUT(eepromWriteCount(first) > 0, 10000);
    QVERIFY2(pg->stop(true), qPrintable(pg->error()));
    QTest::qWait(3500);
    QVERIFY2(pg->startAgain(), qPrintable(pg->error()));
    QVERIFY(batch.waitForFinished(60000));
    const QByteArray out = batch.readAllStandardOutput();
    QJsonObject secondRow;
    for (const QJsonObject &line : jsonLines(out))
        if (line.value("event") == "result" && line.value("port").toInt() == second.port())
            secondRow = line;
    QVERIFY2(secondRow.value("result").toString() == QLatin1String("done"),
             out + batch.readAllStandardError());
    QCOMPARE(recordAtPlaces(second.eeprom(), true), xgRecord(1));
}

void TestCliStore::skipDoneAfterAnInterruptedBatch()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    const QStringList files = importRecords(store, 3);
    std::vector<std::unique_ptr<KamoSimulator>> units;
    QByteArray rows("address,port,file\n");
    for (int i = 0; i < 3; ++i) {
        units.push_back(std::make_unique<KamoSimulator>(Family::Xg, false));
        QVERIFY(units.back()->start());
        rows +=
            QStringLiteral("127.0.0.1,%1,%2\n").arg(units.back()->port()).arg(files.at(i)).toUtf8();
    }
    const QString manifest = writeFile(dir, QStringLiteral("skip%1.csv").arg(stores), rows);
    // The first row's record write is answered late: SIGINT comes while it is under way.
    units.front()->injectAt(EepromBase, {FaultKind::Delay, 1000}, Op::Write, 1);
    QProcess batch;
    batch.start(cliProgram(), {"batch", "--yes", "--jobs", "1", "--store", store, manifest});
    QTRY_VERIFY_WITH_TIMEOUT(eepromWriteCount(*units.front()) > 0, 10000);
    ::kill(pid_t(batch.processId()), SIGINT);
    QVERIFY(batch.waitForFinished(20000));
    QCOMPARE(batch.exitCode(), 130);
    QCOMPARE(eepromWriteCount(*units.at(1)) + eepromWriteCount(*units.at(2)), 0);

    const Ran ran = runCli({"batch", "--yes", "--json", "--skip-done", "--store", store, manifest});
    QCOMPARE(ran.code, 0);
    QJsonObject summary = jsonLines(ran.out).last();
    QCOMPARE(summary.value("succeeded").toInt(), 3);
    // Each record went into its unit once: the first unit's record write was
    // not repeated (the unit holds it: "already installed").
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(recordAtPlaces(units.at(size_t(i))->eeprom(), true), xgRecord(i));
        QCOMPARE(eepromWriteCount(*units.at(size_t(i))), 1);
    }
    // Now every unit holds its record: the next run reads each unit (a row
    // without a serial is known only by what it holds) and writes nothing.
    for (auto &unit : units)
        unit->clearLog();
    const Ran again =
        runCli({"batch", "--yes", "--json", "--skip-done", "--store", store, manifest});
    QCOMPARE(again.code, 0);
    int skipped = 0;
    for (const QJsonObject &line : jsonLines(again.out))
        if (line.value("event") == "result" && line.value("skipped").toBool())
            ++skipped;
    QCOMPARE(skipped, 3);
    for (auto &unit : units)
        QCOMPARE(eepromWriteCount(*unit), 0);
}

namespace
{

QStringList kindsOf(const QByteArray &jsonLinesOut)
{
    QStringList kinds;
    for (const QJsonObject &line : jsonLines(jsonLinesOut))
        kinds << line.value("kind").toString();
    return kinds;
}

int sumOf(const QList<QJsonObject> &rows, const char *key)
{
    int sum = 0;
    for (const QJsonObject &row : rows)
        sum += row.value(QLatin1String(key)).toInt();
    return sum;
}

} // namespace

// What happened to a unit and a record, who did it, and the reports of the
// attempts and the yield.
void TestCliStore::lineHistory()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    importRecords(store, 3);
    KamoSimulator sim(Family::Xg, true);
    QVERIFY(sim.start());
    const QStringList write{"write", "--yes", "--json", "--store", store};
    Ran ran = runCli(write + cliTarget(sim.port()) +
                     QStringList{"--unit", "SN-1", "--operator", "alice"});
    QCOMPARE(ran.code, 0);
    QCOMPARE(resultOf(ran).value("operator").toString(), QString("alice"));
    const QString sha = resultOf(ran).value("sha256").toString();
    ran =
        runCli(write + cliTarget(deadPort()) + QStringList{"--unit", "SN-2", "--operator", "bob"});
    QCOMPARE(ran.code, 4);
    // Written once: the second time it is found installed.
    ran = runCli(write + cliTarget(sim.port()) +
                 QStringList{"--unit", "SN-1", "--operator", "alice"});
    QCOMPARE(ran.code, 0);

    ran = runCli({"pool", "history", "SN-1", "--json", "--store", store});
    QCOMPARE(ran.code, 0);
    QCOMPARE(kindsOf(ran.out), QStringList({"import", "claim", "result", "attempt", "attempt"}));
    const QRegularExpression localTime(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$");
    for (const QJsonObject &line : jsonLines(ran.out)) {
        QVERIFY2(localTime.match(line.value("time").toString()).hasMatch(),
                 qPrintable(line.value("time").toString()));
        QCOMPARE(line.value("sha256").toString(), sha);
    }
    const QJsonObject attempt = jsonLines(ran.out).last();
    QCOMPARE(attempt.value("operator").toString(), QString("alice"));
    QCOMPARE(attempt.value("result").toString(), QString("done"));
    QCOMPARE(attempt.value("unit").toString(), QString("SN-1"));
    // The record's history by a prefix is the same story.
    QCOMPARE(runCli({"pool", "history", sha.left(8), "--json", "--store", store}).out, ran.out);
    ran = runCli({"pool", "history", "SN-1", "--store", store});
    QCOMPARE(ran.code, 0);
    QVERIFY2(ran.out.startsWith("TIME ") && ran.out.contains(" KIND ") &&
                 ran.out.contains("VRL-XG1 " + sha.left(12).toUtf8()) && ran.out.contains("alice"),
             ran.out);
    ran = runCli({"pool", "history", "SN-2", "--json", "--store", store});
    QCOMPARE(kindsOf(ran.out), QStringList({"attempt"}));
    QCOMPARE(jsonLines(ran.out).first().value("result").toString(), QString("unreachable"));
    QVERIFY(jsonLines(ran.out).first().value("sha256").isNull());
    QCOMPARE(runCli({"pool", "history", "SN-404", "--store", store}).code, 3);
    // Too few digits for a SHA-256, and no unit of that serial: a usage error.
    ran = runCli({"pool", "history", sha.left(5), "--store", store});
    QCOMPARE(ran.code, 2);
    QCOMPARE(QString::fromUtf8(ran.err),
             QStringLiteral("vorla-mpc: the store knows no unit %1, and %1 is too short for a "
                            "SHA-256: give at least 8 digits\nTry 'vorla-mpc pool history "
                            "--help'.\n")
                 .arg(sha.left(5)));

    // A SHA-256 is taken by a prefix of 8 digits or more.
    const QString spare = sha256(xgRecord(2));
    QCOMPARE(runCli({"pool", "release", spare.left(7), "--reason", "x", "--store", store}).code, 2);
    QCOMPARE(runCli({"pool", "retire", "00000000", "--reason", "x", "--store", store}).code, 3);
    QCOMPARE(runCli({"pool", "retire", sha.left(12), "--store", store}).code, 2);
    // The unit was scrapped: its installed record goes with it.
    ran = runCli({"pool", "retire", sha.left(12), "--reason", "unit scrapped", "--operator",
                  "carol", "--store", store});
    QCOMPARE(ran.code, 0);
    QCOMPARE(ran.out, (sha + ": installed -> retired\n").toUtf8());
    ran = runCli({"pool", "history", "SN-1", "--json", "--store", store});
    const QJsonObject retired = jsonLines(ran.out).last();
    QCOMPARE(retired.value("kind").toString(), QString("release"));
    QCOMPARE(retired.value("to").toString(), QString("retired"));
    QCOMPARE(retired.value("operator").toString(), QString("carol"));
    QCOMPARE(retired.value("reason").toString(), QString("unit scrapped"));

    // Reports: every attempt, narrowed by operator, station and time.
    const QStringList report{"pool", "report", "--store", store};
    const auto csvRows = [&](const QStringList &extra) {
        const Ran r = runCli(report + extra);
        return r.code == 0 ? r.out.count("\r\n") - 1 : -r.code;
    };
    QCOMPARE(csvRows({"--kind", "attempts"}), 3);
    QCOMPARE(csvRows({"--kind", "attempts", "--operator", "bob"}), 1);
    QCOMPARE(csvRows({"--kind", "attempts", "--station", "no-such-station"}), 0);
    QCOMPARE(csvRows({"--kind", "attempts", "--since", "today"}), 3);
    QCOMPARE(csvRows({"--kind", "attempts", "--until", "yesterday"}), 0);
    QCOMPARE(csvRows({"--kind", "attempts", "--since", "2999-01-01T00:00:00+01:00"}), 0);
    QCOMPARE(csvRows({"--kind", "installs"}), 1);
    QCOMPARE(csvRows({"--kind", "everything"}), -2);
    QCOMPARE(csvRows({"--kind", "attempts", "--since", "noon"}), -2);
    QCOMPARE(runCli({"pool", "status", "--station", "x", "--store", store}).code, 2);
    ran = runCli(report + QStringList{"--kind", "yield", "--json"});
    QCOMPARE(ran.code, 0);
    const QList<QJsonObject> yield = jsonLines(ran.out);
    QCOMPARE(sumOf(yield, "units"), 2);
    QCOMPARE(sumOf(yield, "first_pass"), 1);
    QCOMPARE(sumOf(yield, "after_rework"), 0);
    QCOMPARE(sumOf(yield, "failed"), 1);
    QCOMPARE(sumOf(yield, "records_spent"), 1);

    // A unit's serial of few digits is still a unit's.
    KamoSimulator shortSerial(Family::Xg, true);
    QVERIFY(shortSerial.start());
    QCOMPARE(runCli(write + cliTarget(shortSerial.port()) + QStringList{"--unit", "5687"}).code, 0);
    QCOMPARE(runCli({"pool", "history", "5687", "--store", store}).code, 0);
    // Who the database saw act stands beside the operator; the history is
    // whole until an edit made past its guard, which pool verify names.
    QFETCH(QString, backend);
    ran = runCli({"pool", "history", "SN-2", "--json", "--store", store});
    const QString dbUser = jsonLines(ran.out).first().value("db_user").toString();
    QVERIFY(backend == "sqlite" ? !dbUser.isEmpty() : dbUser == "postgres");
    QVERIFY2(runCli(report + QStringList{"--kind", "attempts"}).out.contains("," + dbUser.toUtf8()),
             qPrintable(dbUser));
    ran = runCli({"pool", "verify", "--json", "--store", store});
    QCOMPARE(ran.code, 0);
    QVERIFY2(jsonLines(ran.out).first().value("whole").toBool(), ran.out);
    QCOMPARE(jsonLines(ran.out).first().value("records").toInt(), 3);
    QVERIFY(execOn(store,
                   {backend == "sqlite" ? "DROP TRIGGER events_no_update"
                                        : "ALTER TABLE events DISABLE TRIGGER events_append_only",
                    "UPDATE events SET operator_name = 'mallory' WHERE operator_name = "
                    "'bob'"}));
    ran = runCli({"pool", "verify", "--store", store});
    QCOMPARE(ran.code, 10);
    QVERIFY2(ran.err.startsWith("vorla-mpc: history broken: event ") &&
                 ran.err.contains("does not match its SHA-256"),
             ran.err);
}

// A write with a store reads the unit once, before the claim, and the write
// itself takes that reading: it sends what a write without a store sends,
// the RAM settings read (for the store's events) in place of the separate
// EEPROM state read.
void TestCliStore::storeReadsTheUnitOnce()
{
    const QString store = newStore();
    QVERIFY(!store.isEmpty());
    const QStringList files = importRecords(store, 1);
    KamoSimulator unit(Family::Xg, true);
    QVERIFY(unit.start());

    Ran ran =
        runCli(QStringList{"write", "--yes", "--json", files.first()} + cliTarget(unit.port()));
    QCOMPARE(ran.code, 0);
    QStringList without = trafficOf(unit);
    unit.resetDevice(Family::Xg, true);
    ran = runCli(QStringList{"write", "--yes", "--json", "--store", store, files.first()} +
                 cliTarget(unit.port()));
    QCOMPARE(ran.code, 0);
    QCOMPARE(resultOf(ran).value("record_state").toString(), QString("installed"));
    QStringList with = trafficOf(unit);
    QVERIFY(with.removeOne(rd(RamSettings, RamSettingsSize)));
    QVERIFY(without.removeOne(rd(EepromState, 1)));
    with.sort();
    without.sort();
    QCOMPARE(with, without);
}

// A claim that waits for the store (another process holds SQLite's write
// lock) while the unit is swapped: the write reads the unit again, finds
// another one and writes nothing; the record goes back to the pool.
void TestCliStore::unitSwappedWhileTheClaimWaits()
{
    const QString path = dir.filePath(QStringLiteral("swap.sqlite"));
    const QString store = "sqlite:" + path;
    importRecords(store, 1);
    KamoSimulator unit(Family::Xg, true);
    QVERIFY(unit.start());
    QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "lock-holder");
    holder.setDatabaseName(path);
    QVERIFY(holder.open());
    QSqlQuery lock(holder);
    QVERIFY(lock.exec("BEGIN IMMEDIATE"));

    QProcess writer;
    writer.start(cliProgram(), QStringList{"write", "--yes", "--json", "--store", store} +
                                   cliTarget(unit.port()));
    // Read, and now waiting for the lock: the unit hears nothing more.
    int seen = -1;
    int quiet = 0;
    for (int look = 0; look < 100 && quiet < 4; ++look, QTest::qWait(100)) {
        const int now = unit.transactionCount();
        quiet = now > 0 && now == seen ? quiet + 1 : 0;
        seen = now;
    }
    QVERIFY2(quiet == 4, "the writer did not come to wait for the store");
    const QByteArray another = KamoSimulator::initialEeprom(Family::Xg, false);
    unit.swapUnit(Family::Xg, another);
    QTest::qWait(700);
    QVERIFY(lock.exec("ROLLBACK"));
    QVERIFY(writer.waitForFinished(20000));
    lock = QSqlQuery();
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase("lock-holder");

    const QByteArray out = writer.readAllStandardOutput();
    QVERIFY2(writer.exitCode() != 0, out.constData());
    QVERIFY2(out.contains("the unit changed between the read and the write"), out.constData());
    QCOMPARE(unit.eeprom(), another);
    const Ran status = runCli({"pool", "status", "--json", "--store", store});
    QCOMPARE(resultOf(status).value("available").toObject().value("xg").toInt(), 1);
}

QTEST_GUILESS_MAIN(TestCliStore)
#include "tst_clistore.moc"
