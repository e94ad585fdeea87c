// The fault soak's checker on small hand-made histories: a clean history
// passes, and each row breaks one promise of the store in one way, so that a
// checker that lets everything pass (or flags everything) fails here.

#include "devicemap.h"
#include "eepromimage.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "soakcheck.h"

#include <QtTest>

#include <functional>

using namespace Soak;

using Mutation = std::function<void(History &)>;
// Registers Mutation with Qt's metatype system, so that QTest::addColumn<Mutation> and QFETCH can
// carry each row's lambda as table data.
Q_DECLARE_METATYPE(Mutation)

namespace
{

const QString F1 = QStringLiteral("127.0.0.1:5001");
const QString F2 = QStringLiteral("127.0.0.1:5002");
const QString F3 = QStringLiteral("127.0.0.1:5003");

// C is the one record the history places with gigabitHolding; A, B and D go to the XG places. The
// last argument differs for each of the four records.
QByteArray recordA()
{
    return makeSampleRecord(2, "SOAKXG", 1);
}
QByteArray recordB()
{
    return makeSampleRecord(2, "SOAKXG", 2);
}
QByteArray recordC()
{
    return makeSampleRecord(1, "SOAK1G", 3);
}
QByteArray recordD()
{
    return makeSampleRecord(2, "SOAKXG", 4);
}

// Store rows, result lines, events and the imported list all name records by this hash, so every
// lookup in the rows goes through it. recordOf recomputes it on each comparison.
QString shaOf(const QByteArray &record)
{
    return recordSha256(record);
}

// A unit whose image is this all-0xFF buffer of DeviceMap::EepromSize bytes is what the rows call
// blank: it holds no record.
QByteArray blank()
{
    return QByteArray(DeviceMap::EepromSize, char(0xFF));
}

// Puts the record at the XG places of an otherwise blank image. The rows also use this to put a
// gigabit record where its family does not belong.
QByteArray xgHolding(const QByteArray &record)
{
    QByteArray image = blank();
    EepromImage::placeXgRecord(image.data(), record.constData());
    return image;
}

// The gigabit image sits at GigabitImageAddress in device memory, but the buffer starts at
// EepromBase. Subtracting the base turns the absolute address into an offset inside the buffer.
QByteArray gigabitHolding(const QByteArray &record)
{
    QByteArray image = blank();
    EepromImage::placeGigabitRecord(image.data() +
                                        (DeviceMap::GigabitImageAddress - DeviceMap::EepromBase),
                                    record.constData());
    return image;
}

// Builds a result line the way a command prints it. exit_code is 0 only for "done" and 3 for any
// other result. write_enable_left_on starts false, so rows that announce write enable must
// overwrite it. With no colon, indexOf gives -1, the whole string becomes the address and the port
// becomes 0.
QJsonObject resultLine(const QString &fixture, const QString &sha, const QString &result,
                       const QString &state)
{
    const int colon = fixture.indexOf(QLatin1Char(':'));
    QJsonObject line;
    line.insert(QStringLiteral("event"), QStringLiteral("result"));
    line.insert(QStringLiteral("address"), fixture.left(colon));
    line.insert(QStringLiteral("port"), fixture.mid(colon + 1).toInt());
    line.insert(QStringLiteral("sha256"), sha);
    line.insert(QStringLiteral("result"), result);
    line.insert(QStringLiteral("exit_code"), result == QLatin1String("done") ? 0 : 3);
    line.insert(QStringLiteral("record_state"), state);
    line.insert(QStringLiteral("write_enable_left_on"), false);
    return line;
}

// The event's text id is "t" followed by the number, so id 2 becomes "t2", which the story test
// looks for. The event carries the record's hash, its state change from → to, and its time in ms.
// The run defaults to run-100, the clean write's run id.
StoreEvent storeEvent(qint64 id, const QString &kind, const QByteArray &record, const QString &unit,
                      const QString &from, const QString &to, qint64 ms,
                      const QString &run = QStringLiteral("run-100"))
{
    return {id, QStringLiteral("t%1").arg(id), kind, shaOf(record), unit, from, to, run, {}, ms,
            {}};
}

// Three fixtures: a write put A into SN-1, a station put C into SN-2, a
// write was killed while it held B for SN-3 (that unit is left blank and
// writable, which its death explains); D is still in the pool.
History cleanHistory()
{
    // The clean history every row starts from. Each row changes one thing and expects exactly the
    // listed invariants.
    History h;
    h.host = QStringLiteral("soakhost");
    // All four records are imported, so this list and the store's rows match one for one. Dropping
    // an entry on either side is what the "lost" rows do.
    h.imported =
        QStringList{shaOf(recordA()), shaOf(recordB()), shaOf(recordC()), shaOf(recordD())};
    // SN-1 and SN-3 carry true and XG images; SN-2 carries false and a gigabit image.
    // storyTellsLinesWhenTheyArrived sets xg to false when it gives SN-3 a gigabit record, so the
    // flag follows the family. These are the units' images at the soak's end.
    h.units = {{QStringLiteral("SN-1"), true, xgHolding(recordA())},
               {QStringLiteral("SN-2"), false, gigabitHolding(recordC())},
               {QStringLiteral("SN-3"), true, blank()}};
    // No snapshot at the stays' ends: each unit's last stay ends as it is at
    // the end (rows that need earlier snapshots set them).
    h.stays = {{QStringLiteral("SN-1"), F1, 0, 900, false, {}},
               {QStringLiteral("SN-2"), F2, 0, 900, false, {}},
               {QStringLiteral("SN-3"), F3, 0, 900, true, {}}};
    // A is installed in SN-1 and C in SN-2. B is claimed for SN-3 by pid 300 on soakhost, which is
    // the killed write, so its open claim is excused. D is still available.
    h.records = {{shaOf(recordA()), QStringLiteral("installed"), QStringLiteral("SN-1"), 0, {}, {}},
                 {shaOf(recordB()),
                  QStringLiteral("claimed"),
                  QStringLiteral("SN-3"),
                  300,
                  QStringLiteral("soakhost"),
                  {}},
                 {shaOf(recordC()), QStringLiteral("installed"), QStringLiteral("SN-2"), 0, {}, {}},
                 {shaOf(recordD()), QStringLiteral("available"), QString(), 0, {}, {}}};
    // Only A has store events: its claim at 100 ms and its result at 150 ms, both under run-100
    // and both inside the write's 10–200 ms span.
    h.events = {storeEvent(1, QStringLiteral("claim"), recordA(), QStringLiteral("SN-1"),
                           QStringLiteral("available"), QStringLiteral("claimed"), 100),
                storeEvent(2, QStringLiteral("result"), recordA(), QStringLiteral("SN-1"),
                           QStringLiteral("claimed"), QStringLiteral("installed"), 150)};

    // The write that put A into SN-1. Its single done line names A as installed, which matches
    // what SN-1 holds.
    Command write;
    write.id = 1;
    write.kind = QStringLiteral("write");
    write.pid = 100;
    write.startMs = 10;
    write.endMs = 200;
    write.fixtures = QStringList{F1};
    write.units.insert(F1, QStringLiteral("SN-1"));
    write.runId = QStringLiteral("run-100");
    write.lines = {
        resultLine(F1, shaOf(recordA()), QStringLiteral("done"), QStringLiteral("installed"))};
    // _soak_ms is when the soak received the line. Stories place lines in time by it rather than
    // by the command's end.
    write.lines[0].insert(QStringLiteral("_soak_ms"), 160);
    write.exitCode = 0;

    // The station has no units map. Its line names SN-2 itself in "unit", and it runs from 5 ms to
    // 950 ms, outliving SN-2's 0–900 stay.
    Command station;
    station.id = 2;
    station.kind = QStringLiteral("station");
    station.pid = 200;
    station.startMs = 5;
    station.endMs = 950;
    station.fixtures = QStringList{F2};
    QJsonObject unitLine =
        resultLine(F2, shaOf(recordC()), QStringLiteral("done"), QStringLiteral("installed"));
    unitLine.insert(QStringLiteral("unit"), QStringLiteral("SN-2"));
    // The line arrives at 500 ms. storyTellsLinesWhenTheyArrived expects the story to show it as
    // "0.500 s".
    unitLine.insert(QStringLiteral("_soak_ms"), 500);
    station.runId = QStringLiteral("run-200");
    station.lines = {unitLine};
    station.exitCode = 0;

    // The killed write at F3 has no lines and is killed at 400 ms with SIGKILL. Its pid owns B's
    // claim, and its fixture is SN-3's, whose stay ends write-enabled: the kill excuses both.
    Command killed;
    killed.id = 3;
    killed.kind = QStringLiteral("write");
    killed.pid = 300;
    killed.startMs = 20;
    killed.endMs = 400;
    killed.fixtures = QStringList{F3};
    killed.units.insert(F3, QStringLiteral("SN-3"));
    killed.runId = QStringLiteral("run-300");
    killed.killed = true;
    killed.signalSent = QStringLiteral("SIGKILL");

    h.commands = {write, station, killed};
    // A fault note at 150 ms on F1, while the write ran. The two-units story for A is expected to
    // show it.
    h.notes = {{150, F1, QStringLiteral("reply lost")}};
    return h;
}

// Returns a reference, so rows edit the history in place. It returns the first command with that
// pid, so after silentWriteWithReusedPid, pid 300 still finds the killed write. qFatal aborts the
// test run when no command matches.
Command &commandWithPid(History &h, qint64 pid)
{
    for (Command &c : h.commands)
        if (c.pid == pid)
            return c;
    qFatal("no command with pid %lld", pid);
}

// Returns the store row with the record's hash by reference. It aborts through qFatal when no row
// has that hash.
StoreRecord &recordOf(History &h, const QByteArray &record)
{
    for (StoreRecord &r : h.records)
        if (r.sha256 == shaOf(record))
            return r;
    qFatal("no such record");
}

// A unit's later time in a fixture, with its EEPROM when it left.
void addStay(History &h, const QString &serial, const QString &fixture, qint64 from, qint64 to,
             const QByteArray &eeprom)
{
    // The stay never ends write-enabled. Rows that need that set writeEnabledAtEnd on
    // h.stays.last() afterwards.
    h.stays.append({serial, fixture, from, to, false, eeprom});
}

// A write that exited silently with the pid the killed write (300) had, its
// run known only from what it printed.
Command &silentWriteWithReusedPid(History &h)
{
    // Id 4 reuses pid 300 and starts at 500 ms, after the kill at 400 ms, at F3. It has no units
    // map and no runId field, so "run-300b" appears only in its start line.
    Command later;
    later.id = 4;
    later.kind = QStringLiteral("write");
    later.pid = 300;
    later.startMs = 500;
    later.endMs = 600;
    later.fixtures = QStringList{F3};
    later.exitCode = 0;
    QJsonObject started;
    started.insert(QStringLiteral("event"), QStringLiteral("start"));
    started.insert(QStringLiteral("run"), QStringLiteral("run-300b"));
    later.lines = {started};
    h.commands.append(later);
    // The returned reference points into h.commands, so any later append to commands may leave it
    // dangling.
    return h.commands.last();
}

// A second unit at the station's fixture that waits there from 1 s to 45 s,
// while the station runs on to 46 s.
void waitAtStation(History &h)
{
    // SN-4 is blank and writable, and waits at F2 from 1000 ms to 45000 ms. The station's end is
    // moved to 46000 ms so that it stays alive through the whole wait.
    h.units.append({QStringLiteral("SN-4"), true, blank()});
    addStay(h, QStringLiteral("SN-4"), F2, 1000, 45000, blank());
    commandWithPid(h, 200).endMs = 46000;
}

// Each invariant name appears once, sorted, to match the sorted expected column. A row therefore
// checks which invariants fire, not how many times.
QStringList invariantsOf(const QVector<Violation> &violations)
{
    QStringList names;
    for (const Violation &v : violations)
        if (!names.contains(v.invariant))
            names << v.invariant;
    names.sort();
    return names;
}

} // namespace

// QtTest runs every private slot as a test. The row builders are declared in a plain private
// section so that they run only when invariants_data calls them.
class TestSoakChecker : public QObject
{
    Q_OBJECT

private slots:
    void invariants_data();
    void invariants();

private:
    // Each adds rows to the table that invariants_data opened. They are valid only after its
    // addColumn calls.
    void endOfWorkRows();
    void overTime();
    void runAndReplayRows();
    void stationRows();

private slots:
    void storyShowsTheRecordsPath();
    void storyTellsLinesWhenTheyArrived();
};

void TestSoakChecker::invariants_data()
{
    QTest::addColumn<Mutation>("mutate");
    QTest::addColumn<QStringList>("expected"); // sorted

    // An unchanged clean history must give no violations. This is what catches a checker that
    // flags everything.
    QTest::newRow("clean history") << Mutation([](History &) {}) << QStringList();

    // One record, one unit.
    QTest::newRow("record in two units")
        << Mutation([](History &h) { h.units[2].eeprom = xgHolding(recordA()); })
        << QStringList{QStringLiteral("store-disagrees"), QStringLiteral("two-units")};

    // What a unit holds, the store shows installed, uncertain or claimed for it.
    QTest::newRow("store shows the unit's record for another unit")
        << Mutation([](History &h) { recordOf(h, recordA()).unit = QStringLiteral("SN-9"); })
        << QStringList{QStringLiteral("store-disagrees")};
    // The unit is cleared too, so the available row names no unit; only SN-1's image still holds
    // A.
    QTest::newRow("store shows the unit's record available") << Mutation([](History &h) {
        recordOf(h, recordA()).state = QStringLiteral("available");
        recordOf(h, recordA()).unit.clear();
    }) << QStringList{QStringLiteral("store-disagrees")};
    QTest::newRow("store shows the unit's record retired")
        << Mutation([](History &h) { recordOf(h, recordA()).state = QStringLiteral("retired"); })
        << QStringList{QStringLiteral("store-disagrees")};
    // The store may show a unit's record as uncertain, so this row expects no violation.
    QTest::newRow("uncertain for its unit is fine")
        << Mutation([](History &h) { recordOf(h, recordA()).state = QStringLiteral("uncertain"); })
        << QStringList();

    // Nothing lost.
    QTest::newRow("imported record missing from the store")
        << Mutation([](History &h) { h.records.removeLast(); })
        << QStringList{QStringLiteral("lost")};
    // "gone" is no state the store uses, so D counts as lost even though its row is still there.
    QTest::newRow("record in no state")
        << Mutation([](History &h) { recordOf(h, recordD()).state = QStringLiteral("gone"); })
        << QStringList{QStringLiteral("lost")};
    // Drops D from the imported list while the store keeps its row: a record that was never
    // imported.
    QTest::newRow("store holds a record never imported")
        << Mutation([](History &h) { h.imported.removeLast(); })
        << QStringList{QStringLiteral("lost")};

    // Every done is true.
    QTest::newRow("done names a record its unit does not hold") << Mutation([](History &h) {
        // Only the done line's hash changes. SN-1 still holds A, not the D the line now names.
        commandWithPid(h, 100).lines[0].insert(QStringLiteral("sha256"), shaOf(recordD()));
    }) << QStringList{QStringLiteral("false-done")};
    // The killed write now prints done for B at F3, but SN-3's image is blank.
    QTest::newRow("done for a unit left blank") << Mutation([](History &h) {
        commandWithPid(h, 300).lines = {
            resultLine(F3, shaOf(recordB()), QStringLiteral("done"), QStringLiteral("installed"))};
    }) << QStringList{QStringLiteral("false-done")};
    // With no units map, the done line at F1 cannot be tied to any unit.
    QTest::newRow("done at a fixture with no known unit")
        << Mutation([](History &h) { commandWithPid(h, 100).units.clear(); })
        << QStringList{QStringLiteral("false-done")};
    // The store still shows C installed for SN-2, which holds no record.
    QTest::newRow("record at the other family's places")
        << Mutation([](History &h) { h.units[1].eeprom = xgHolding(recordC()); })
        << QStringList{QStringLiteral("false-done"), QStringLiteral("store-disagrees")};
    // A refused line for D is added. Only done lines are held to the unit's image, so the row
    // expects nothing.
    QTest::newRow("failure lines are no done") << Mutation([](History &h) {
        commandWithPid(h, 100).lines << resultLine(F1, shaOf(recordD()), QStringLiteral("refused"),
                                                   QStringLiteral("available"));
    }) << QStringList();

    // The table continues in the helpers below.
    endOfWorkRows();
    overTime();
    runAndReplayRows();
    stationRows();
}

// Rows on what the commands left behind: write enable, open claims.
void TestSoakChecker::endOfWorkRows()
{
    // Write enable off, or said.
    QTest::newRow("write enable left on unsaid")
        << Mutation([](History &h) { h.stays[0].writeEnabledAtEnd = true; })
        << QStringList{QStringLiteral("write-enable")};
    // The command's line announcing write enable excuses the writable unit at its fixture.
    QTest::newRow("write enable left on and said") << Mutation([](History &h) {
        h.stays[0].writeEnabledAtEnd = true;
        commandWithPid(h, 100).lines[0].insert(QStringLiteral("write_enable_left_on"), true);
    }) << QStringList();
    // The mutation is the same as in the "unsaid" row. SN-1's stay at F1 ends writable while the
    // only kill is at F3, so it excuses nothing here.
    QTest::newRow("a kill at another fixture says nothing of this one")
        << Mutation([](History &h) { h.stays[0].writeEnabledAtEnd = true; })
        << QStringList{QStringLiteral("write-enable")};
    // SN-3 now arrives after the kill, so its writable end has no excuse; B's claim is still
    // excused.
    QTest::newRow("a killed command before the unit came says nothing of it")
        << Mutation([](History &h) {
               h.stays[2].fromMs = 500; // the killed write ended at 400
           })
        << QStringList{QStringLiteral("write-enable")};

    // Open claims belong to the dead, or were said.
    QTest::newRow("claim of a process that exited silently")
        << Mutation([](History &h) { recordOf(h, recordB()).ownerPid = 100; })
        << QStringList{QStringLiteral("open-claim")};
    // Pid 999 matches no command, so nothing explains the claim.
    QTest::newRow("claim of a process the soak never ran")
        << Mutation([](History &h) { recordOf(h, recordB()).ownerPid = 999; })
        << QStringList{QStringLiteral("open-claim")};
    // Not dead, it excuses neither the claim nor the writable unit it left.
    QTest::newRow("claim of a process still running")
        << Mutation([](History &h) { commandWithPid(h, 300).endMs = -1; })
        << QStringList{QStringLiteral("open-claim"), QStringLiteral("write-enable")};
    // The owner pid still matches the killed write, but a claim from another host is not its
    // claim.
    QTest::newRow("claim of another host")
        << Mutation([](History &h) { recordOf(h, recordB()).ownerHost = QStringLiteral("other"); })
        << QStringList{QStringLiteral("open-claim")};
    // A file-error line naming B with record_state "claimed" tells the store's open claim.
    QTest::newRow("claim the process said it left") << Mutation([](History &h) {
        recordOf(h, recordB()).ownerPid = 100;
        commandWithPid(h, 100).lines << resultLine(
            F1, shaOf(recordB()), QStringLiteral("file-error"), QStringLiteral("claimed"));
    }) << QStringList();
    // The summary's left_claimed array lists B among other hashes; any listed hash counts.
    QTest::newRow("claim a batch's summary says it left") << Mutation([](History &h) {
        recordOf(h, recordB()).ownerPid = 100;
        QJsonObject summary;
        summary.insert(QStringLiteral("event"), QStringLiteral("summary"));
        summary.insert(QStringLiteral("left_claimed"),
                       QJsonArray{shaOf(recordD()), shaOf(recordB())});
        commandWithPid(h, 100).lines << summary;
    }) << QStringList();
    // A station stopped while the store was away cannot know the record a
    // lost reply claimed: its unit's result says its record may be left.
    QTest::newRow("claim of a unit whose result says it may be left") << Mutation([](History &h) {
        // B's claim is moved to SN-9, and the added line names no record, only SN-9 and the state
        // "claimed".
        recordOf(h, recordB()).ownerPid = 100;
        recordOf(h, recordB()).unit = QStringLiteral("SN-9");
        QJsonObject line =
            resultLine(F1, QString(), QStringLiteral("file-error"), QStringLiteral("claimed"));
        // sha256 is set to JSON null, so the line names a unit and no record.
        line.insert(QStringLiteral("sha256"), QJsonValue());
        line.insert(QStringLiteral("unit"), QStringLiteral("SN-9"));
        commandWithPid(h, 100).lines << line;
    }) << QStringList();
    // The same line names SN-8, not B's unit SN-9, so it does not excuse B's claim.
    QTest::newRow("such a result for another unit") << Mutation([](History &h) {
        recordOf(h, recordB()).ownerPid = 100;
        recordOf(h, recordB()).unit = QStringLiteral("SN-9");
        QJsonObject line =
            resultLine(F1, QString(), QStringLiteral("file-error"), QStringLiteral("claimed"));
        line.insert(QStringLiteral("sha256"), QJsonValue());
        line.insert(QStringLiteral("unit"), QStringLiteral("SN-8"));
        commandWithPid(h, 100).lines << line;
    }) << QStringList{QStringLiteral("open-claim")};
    // The summary names only D, so B's claim stays unexplained.
    QTest::newRow("a batch's summary names other records") << Mutation([](History &h) {
        recordOf(h, recordB()).ownerPid = 100;
        QJsonObject summary;
        summary.insert(QStringLiteral("event"), QStringLiteral("summary"));
        summary.insert(QStringLiteral("left_claimed"), QJsonArray{shaOf(recordD())});
        commandWithPid(h, 100).lines << summary;
    }) << QStringList{QStringLiteral("open-claim")};
}

// Rows that need the history's times: each stay's snapshot, the kill's stay,
// run ids, the store's events in order and the stations' pace.
void TestSoakChecker::overTime()
{
    // Copies each unit's final image into its stays. Each unit has exactly one stay here, so the
    // snapshots equal the end state and the history stays clean.
    QTest::newRow("clean history with a snapshot at every stay") << Mutation([](History &h) {
        for (Stay &stay : h.stays)
            for (const Unit &u : h.units)
                if (u.serial == stay.serial)
                    stay.eeprom = u.eeprom;
    }) << QStringList();

    // A kill excuses write enable only in the stay it ended.
    QTest::newRow("a station's kill excuses no earlier stay") << Mutation([](History &h) {
        // SN-2 leaves at 600 ms, but the station is only killed at its end at 950 ms, after that
        // stay.
        h.stays[1].toMs = 600;
        h.stays[1].writeEnabledAtEnd = true;
        commandWithPid(h, 200).killed = true;
    }) << QStringList{QStringLiteral("write-enable")};
    // The line saying write enable is on arrived at 500 ms, inside the first stay (0–600 ms), but
    // the writable stay is the later 700–900 ms one.
    QTest::newRow("a station said write enable on in an earlier stay") << Mutation([](History &h) {
        commandWithPid(h, 200).lines[0].insert(QStringLiteral("write_enable_left_on"), true);
        h.stays[1].toMs = 600;
        addStay(h, QStringLiteral("SN-2"), F2, 700, 900, {});
        h.stays.last().writeEnabledAtEnd = true;
    }) << QStringList{QStringLiteral("write-enable")};
    // The stay now ends at 960 ms, after the station's killed end at 950 ms, so the kill closes
    // it.
    QTest::newRow("a station's kill excuses the stay it ended") << Mutation([](History &h) {
        h.stays[1].toMs = 960;
        h.stays[1].writeEnabledAtEnd = true;
        commandWithPid(h, 200).killed = true;
    }) << QStringList();

    // What the store shows installed, its unit holds.
    QTest::newRow("store shows installed for a unit that holds nothing")
        << Mutation([](History &h) {
               // D is shown installed for SN-3, whose image is blank at its only stay's end.
               recordOf(h, recordD()).state = QStringLiteral("installed");
               recordOf(h, recordD()).unit = QStringLiteral("SN-3");
           })
        << QStringList{QStringLiteral("store-disagrees")};
    QTest::newRow("a unit left without its record and got it back later")
        << Mutation([](History &h) {
               // SN-1 leaves its first stay blank right after the done at 160 ms. Holding A again
               // in a later 1000–1100 ms stay does not make that done true.
               h.stays[0].eeprom = blank();
               addStay(h, QStringLiteral("SN-1"), F1, 1000, 1100, xgHolding(recordA()));
           })
        << QStringList{QStringLiteral("false-done"), QStringLiteral("store-disagrees")};
    // A cleared event at 950 ms, with its state staying installed, explains why SN-1 comes back at
    // 1000 ms and ends blank.
    QTest::newRow("a clear explains an installed record gone") << Mutation([](History &h) {
        h.stays[0].eeprom = xgHolding(recordA());
        h.events << storeEvent(3, QStringLiteral("cleared"), recordA(), QStringLiteral("SN-1"),
                               QStringLiteral("installed"), QStringLiteral("installed"), 950);
        addStay(h, QStringLiteral("SN-1"), F1, 1000, 1100, blank());
        h.units[0].eeprom = blank();
    }) << QStringList();

    // Each stay's snapshot counts, not only the last.
    QTest::newRow("a record in two units, hidden by a later erase") << Mutation([](History &h) {
        // SN-3 leaves its first stay holding A, which SN-1 also holds; erasing it in a later stay
        // does not hide the second copy.
        h.stays[2].eeprom = xgHolding(recordA());
        addStay(h, QStringLiteral("SN-3"), F3, 1000, 1100, blank());
    }) << QStringList{QStringLiteral("store-disagrees"), QStringLiteral("two-units")};
}

// Rows on who owns a claim, and on the store's own story.
void TestSoakChecker::runAndReplayRows()
{
    // Open claims are matched to their owner by run id: pids wrap.
    QTest::newRow("claim of a silent run with a killed run's pid") << Mutation([](History &h) {
        // The claim belongs to the silent write's run, not the killed one, even though both had
        // pid 300.
        silentWriteWithReusedPid(h);
        recordOf(h, recordB()).ownerRun = QStringLiteral("run-300b");
    }) << QStringList{QStringLiteral("open-claim")};
    // Matched by run id to the killed write, the claim is excused even though a live command later
    // reused the pid.
    QTest::newRow("claim of a killed run whose pid came back") << Mutation([](History &h) {
        silentWriteWithReusedPid(h);
        recordOf(h, recordB()).ownerRun = QStringLiteral("run-300");
    }) << QStringList();
    QTest::newRow("claim of a run known only from the store's events") << Mutation([](History &h) {
        // The silent write's lines are cleared, so this run id appears only in the claim event at
        // 550 ms.
        const QString run = QStringLiteral("soakhost-300-20261213T101500000-abcd1234");
        silentWriteWithReusedPid(h).lines.clear();
        h.events << storeEvent(3, QStringLiteral("claim"), recordB(), QStringLiteral("SN-3"),
                               QStringLiteral("available"), QStringLiteral("claimed"), 550, run);
        recordOf(h, recordB()).ownerRun = run;
    }) << QStringList{QStringLiteral("open-claim")};

    // The store's own events: one record ends in one unit, until released.
    QTest::newRow("the store's events end a record in two units") << Mutation([](History &h) {
        // D ends uncertain in SN-3 at 300 ms and again in SN-2 at 600 ms, with nothing releasing
        // it in between.
        h.events << storeEvent(3, QStringLiteral("result"), recordD(), QStringLiteral("SN-3"),
                               QStringLiteral("claimed"), QStringLiteral("uncertain"), 300)
                 << storeEvent(4, QStringLiteral("result"), recordD(), QStringLiteral("SN-2"),
                               QStringLiteral("claimed"), QStringLiteral("uncertain"), 600);
    }) << QStringList{QStringLiteral("two-units")};
    // The release at 450 ms returns D to available, so the later result for SN-2 is a fresh
    // placement.
    QTest::newRow("a release between two units") << Mutation([](History &h) {
        h.events << storeEvent(3, QStringLiteral("result"), recordD(), QStringLiteral("SN-3"),
                               QStringLiteral("claimed"), QStringLiteral("uncertain"), 300)
                 << storeEvent(4, QStringLiteral("release"), recordD(), QString(),
                               QStringLiteral("uncertain"), QStringLiteral("available"), 450)
                 << storeEvent(5, QStringLiteral("result"), recordD(), QStringLiteral("SN-2"),
                               QStringLiteral("claimed"), QStringLiteral("uncertain"), 600);
    }) << QStringList();
    // D is retired at 300 ms, yet a result places it in SN-2 at 600 ms.
    QTest::newRow("a record ends in a unit after it was retired") << Mutation([](History &h) {
        h.events << storeEvent(3, QStringLiteral("retire"), recordD(), QString(),
                               QStringLiteral("available"), QStringLiteral("retired"), 300)
                 << storeEvent(4, QStringLiteral("result"), recordD(), QStringLiteral("SN-2"),
                               QStringLiteral("claimed"), QStringLiteral("uncertain"), 600);
    }) << QStringList{QStringLiteral("two-units")};
}

// Rows on the stations' pace.
void TestSoakChecker::stationRows()
{
    // A live station with a unit finishes it within the bound.
    QTest::newRow("a station finishes no unit for 44 s")
        << Mutation([](History &h) { waitAtStation(h); })
        << QStringList{QStringLiteral("station-stuck")};
    // The outage covers 1–20 s, so only the 25 s from 20 s to 45 s is left to count. The row
    // expects that to fit within the bound and its grace.
    QTest::newRow("a server stop and its grace explain the wait") << Mutation([](History &h) {
        waitAtStation(h);
        h.outages.append({1000, 20000, QStringLiteral("server stopped")});
    }) << QStringList();
    // The store is back at 2 s, which leaves about 43 s without a result.
    QTest::newRow("the wait goes on long after the store is back") << Mutation([](History &h) {
        waitAtStation(h);
        h.outages.append({1000, 2000, QStringLiteral("server stopped")});
    }) << QStringList{QStringLiteral("station-stuck")};
    // The first station is killed at 19.7 s. A copy with pid 201 restarts at 20 s with no lines,
    // so the wait counts from 20 s. first is not used after the append, which may move the
    // vector's storage.
    QTest::newRow("a station's restart starts the wait again") << Mutation([](History &h) {
        waitAtStation(h);
        Command &first = commandWithPid(h, 200);
        first.endMs = 19700;
        first.killed = true;
        Command again = first;
        again.id = 5;
        again.pid = 201;
        again.runId = QStringLiteral("run-201");
        again.lines.clear();
        again.killed = false;
        again.startMs = 20000;
        again.endMs = 46000;
        h.commands.append(again);
    }) << QStringList();
    // The soak winds down at 20 s, so only 19 s of the wait count.
    QTest::newRow("the soak's end cuts the wait") << Mutation([](History &h) {
        waitAtStation(h);
        h.windMs = 20000;
    }) << QStringList();
    // A refused line for SN-4 at 25 s splits the wait into 24 s and 20 s; even a failed result
    // ends a wait.
    QTest::newRow("a result within the bound ends the wait") << Mutation([](History &h) {
        waitAtStation(h);
        QJsonObject line = resultLine(F2, shaOf(recordD()), QStringLiteral("refused"),
                                      QStringLiteral("available"));
        line.insert(QStringLiteral("unit"), QStringLiteral("SN-4"));
        line.insert(QStringLiteral("_soak_ms"), 25000);
        commandWithPid(h, 200).lines << line;
    }) << QStringList();
}

void TestSoakChecker::invariants()
{
    QFETCH(Mutation, mutate);
    QFETCH(QStringList, expected);
    // Each row starts from a fresh clean history, so mutations never add up across rows.
    History h = cleanHistory();
    mutate(h);
    const QVector<Violation> found = check(h);
    // All descriptions, joined, are printed on a mismatch and used as the failure text.
    QString all;
    for (const Violation &v : found)
        all += describe(v);
    // What the checker found, to read when the row fails.
    if (invariantsOf(found) != expected)
        qWarning("%s", qPrintable(all));
    QCOMPARE(invariantsOf(found), expected);
    // Every violation must carry a story, including those that match the expected list.
    for (const Violation &v : found)
        QVERIFY2(!v.story.isEmpty(), qPrintable(all));
}

void TestSoakChecker::storyShowsTheRecordsPath()
{
    History h = cleanHistory();
    // SN-3's final image also holds A, so A is in two units. The two-units violation's story is
    // then checked line by line.
    h.units[2].eeprom = xgHolding(recordA());
    const QVector<Violation> found = check(h);
    const auto twice = std::find_if(found.cbegin(), found.cend(), [](const Violation &v) {
        return v.invariant == QLatin1String("two-units");
    });
    QVERIFY(twice != found.cend());
    const QString story = twice->story.join(QLatin1Char('\n'));
    // Both units' stays, the write that put A into SN-1 with its fault, the
    // killed write at SN-3 and A's store events; nothing of SN-2's station.
    QVERIFY2(story.contains(QStringLiteral("unit SN-1 into")), qPrintable(story));
    // SN-3's only stay ends write-enabled, which the story must show.
    QVERIFY2(story.contains(QStringLiteral("unit SN-3 out of 127.0.0.1:5003, write enable ON")),
             qPrintable(story));
    QVERIFY2(story.contains(QStringLiteral("write #1 (pid 100) 127.0.0.1:5001 unit SN-1: done")),
             qPrintable(story));
    QVERIFY2(story.contains(QStringLiteral("reply lost")), qPrintable(story));
    QVERIFY2(story.contains(QStringLiteral("killed (SIGKILL)")), qPrintable(story));
    QVERIFY2(story.contains(QStringLiteral("store t2 result")), qPrintable(story));
    // SN-2 and its station have nothing to do with A, so the story must leave them out.
    QVERIFY2(!story.contains(QStringLiteral("SN-2")), qPrintable(story));
}

// A station's lines span its life: each is told when it arrived, so the
// station's done for SN-2 comes before SN-2 leaves, not at the station's end.
void TestSoakChecker::storyTellsLinesWhenTheyArrived()
{
    History h = cleanHistory();
    // SN-3 gets C as a gigabit image, with xg cleared to match, so C is in both SN-2 and SN-3.
    h.units[2].eeprom = gigabitHolding(recordC());
    h.units[2].xg = false;
    const QVector<Violation> found = check(h);
    const auto twice = std::find_if(found.cbegin(), found.cend(), [](const Violation &v) {
        return v.invariant == QLatin1String("two-units");
    });
    QVERIFY(twice != found.cend());
    const QString story = twice->story.join(QLatin1Char('\n'));
    // The station's done for SN-2 arrived at 500 ms, before SN-2 leaves at 900 ms. It must come
    // first in the story, not at the station's end at 950 ms.
    const int done = story.indexOf(QStringLiteral("unit SN-2: done"));
    const int out = story.indexOf(QStringLiteral("unit SN-2 out of"));
    QVERIFY2(done >= 0 && out >= 0, qPrintable(story));
    QVERIFY2(done < out, qPrintable(story));
    // The time shown is the line's _soak_ms of 500, formatted in seconds.
    QVERIFY2(story.contains(QStringLiteral("    0.500 s  station #2")), qPrintable(story));
}

// Builds main without a GUI application. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSoakChecker)
#include "tst_soakchecker.moc"
