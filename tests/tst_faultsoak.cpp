// Fault soak: hundreds of Write and Clear runs through the real window against
// the simulator, with faults injected from a fixed seed (wrong IDs, refused
// requests, short, header-only, data-short and longer replies, short delays
// and a few dropped replies). After each
// run: the EEPROM holds exactly what the device performed and nothing else
// (old bytes or the intended image, worked out here from the record, the RAM
// settings and the layout rules), no write reached a disabled EEPROM or the
// RAM, write enable is off again, the boxes tell the truth about what
// happened, and the process does not leak file descriptors.
//
// SOAK_SEED=<n> in the environment replays another seed.

#include "devicemap.h"
#include "dialog.h"
#include "harness/expectedboxes.h"
#include "harness/logcapture.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "harness/traffic.h"
#include "kamosimulator.h"
#include "samplerecord.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <random>

using namespace DeviceMap;
using Family = KamoSimulator::Family;
using Fault = KamoSimulator::Fault;
using FaultKind = KamoSimulator::FaultKind;
using Transaction = KamoSimulator::Transaction;

namespace
{

// Each kind picks the button a run presses and the checker that judges it: both write kinds press
// Write_MPCX with a file of their own family, while Clear presses ClearMPC on a device whose
// family soak draws at random.
enum class OpKind { XgWrite, GigabitWrite, Clear };

// Used unless SOAK_SEED parses as an unsigned number; every random choice in the soak goes through
// pick, so one seed always replays the same runs and fault plans.
constexpr quint32 DefaultSeed = 20240611;
// The checkers accept at most two boxes per run, so eight queued answers leave room; a box beyond
// them shows up as answerer->unexpected() and fails the run.
constexpr int BoxAnswers = 8; // more Ok answers than any run shows boxes
// How many descriptors above the warm-up baseline soak tolerates, both at the end and at the
// highest sample: with a baseline of 40, 43 passes and 44 fails.
constexpr int FdSlack = 3;
// randomFault draws MinDelayMs + pick(46), so delays run from 5 to 50 ms inclusive.
constexpr int MaxDelayMs = 50; // well below one 500 ms round of the client's wait
constexpr int MinDelayMs = 5;
// Sample records and files per family; Run::record indexes xgRecords/xgPaths or
// gigabitRecords/gigabitPaths with a value from 0 to 2.
constexpr int RecordsPerFamily = 3;

// Offsets in the 128 bytes of EEPROM (0xFFFFFC00) and of RAM (0xFFFFFF00).
constexpr int StateOffset = int(EepromState - EepromBase);            // 0x10
// Used on both the EEPROM and the RAM snapshot, so both are taken to share one layout;
// gigabitImage reads 40 settings bytes from here.
constexpr int SettingsOffset = int(RamGigabitSettings - RamSettings); // 0x18
// verifyXg slices both the EEPROM and the RAM snapshot at this offset for the extension area.
constexpr int ExtensionOffset = int(EepromExtension - EepromBase);    // 0x50
constexpr int ExtensionSize = ExtensionChunks * ExtensionChunkSize;   // 48

// Counts the entries of /proc/self/fd; where that directory does not exist it returns -1,
// fdBaseline stays -1 and soak skips the growth check. QDir::System is needed because descriptors
// for sockets and pipes appear as symlinks with targets that do not exist, which QDir otherwise
// leaves out.
int openFileDescriptors()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (!fds.exists())
        return -1;
    return fds.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
        .size();
}

// Matches the address only; callers that care about the length (verifyGigabit, verifyClear) test
// it themselves.
bool isWriteTo(const Transaction &t, quint32 address)
{
    return t.isWrite && t.address == address;
}

// The length must match exactly, so the 1-byte state read is told apart from any other read of the
// same address.
bool isReadOf(const Transaction &t, quint32 address, int length)
{
    return !t.isWrite && t.address == address && t.length == length;
}

// The byte at index 8 of the raw request is taken as the value written to the enable register; a
// request of eight bytes or fewer counts as neither enable nor disable.
bool isEnable(const Transaction &t)
{
    return isWriteTo(t, EepromWriteEnable) && t.request.size() > 8 &&
           quint8(t.request[8]) == WriteEnableOn;
}

// A write to the enable register with any value other than WriteEnableOn or WriteEnableOff is
// neither an enable nor a disable here.
bool isDisable(const Transaction &t)
{
    return isWriteTo(t, EepromWriteEnable) && t.request.size() > 8 &&
           quint8(t.request[8]) == WriteEnableOff;
}

// The device acted on the request (the simulator performs a faulted write
// unless the request was lost or refused).
bool performed(const Transaction &t)
{
    return t.fault.kind != FaultKind::NoReply && t.fault.kind != FaultKind::WrongCommand;
}

// The client takes the reply as success: a correct reply, late or longer or
// not; for a write any reply of at least three bytes that starts FF 88 ID; for
// a read one that carries all the bytes asked for.
bool clientAccepts(const Transaction &t)
{
    switch (t.fault.kind) {
    case FaultKind::None:
    case FaultKind::Delay:
    case FaultKind::ExtraData:
        return true;
    case FaultKind::ShortReply:
        return t.isWrite && t.fault.value >= 3;
    case FaultKind::HeaderOnly:
        return t.isWrite;
    case FaultKind::FewerData:
        return t.isWrite || t.fault.value >= t.length;
    default:
        return false;
    }
}

// Returns an empty string for no fault; the text also serves as the key in faultsByKind, which is
// why runOne merges the short-reply names that carry a byte count.
QString faultName(const Transaction &t)
{
    switch (t.fault.kind) {
    case FaultKind::None:
        return QString();
    case FaultKind::NoReply:
        return QStringLiteral("dropped reply");
    case FaultKind::WrongId:
        return QStringLiteral("wrong ID");
    case FaultKind::WrongCommand:
        return t.isWrite ? QStringLiteral("refused write") : QStringLiteral("refused read");
    case FaultKind::ShortReply:
        return QStringLiteral("short reply (%1 bytes)").arg(t.fault.value);
    case FaultKind::Delay:
        return QStringLiteral("delayed reply");
    case FaultKind::HeaderOnly:
        return QStringLiteral("header-only reply");
    case FaultKind::FewerData:
        return QStringLiteral("fewer data bytes");
    case FaultKind::ExtraData:
        return QStringLiteral("longer reply");
    default:
        return QStringLiteral("other fault %1").arg(int(t.fault.kind));
    }
}

// The pointer points into log and stays valid only while that list lives unchanged; verifyGigabit
// also compares such a pointer by identity to single out one transaction.
const Transaction *findFirst(const QList<Transaction> &log,
                             const std::function<bool(const Transaction &)> &match)
{
    for (const Transaction &t : log)
        if (match(t))
            return &t;
    return nullptr;
}

// Lower-case, zero-padded to eight digits; chunkLine and verifyClear upper-case it where the
// client's text does.
QString hex8(quint32 value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

// One entry per request in log order, e.g. "W fffffc00 24 [wrong ID]; R ...", appended to every
// failure message so a failing run can be read without replaying the seed.
QString describeTraffic(const QList<Transaction> &log)
{
    QStringList lines;
    for (const Transaction &t : log) {
        QString line = QStringLiteral("%1 %2 %3")
                           .arg(t.isWrite ? QLatin1Char('W') : QLatin1Char('R'))
                           .arg(hex8(t.address))
                           .arg(t.length);
        if (t.fault.kind != FaultKind::None)
            line += QStringLiteral(" [%1]").arg(faultName(t));
        lines << line;
    }
    return lines.join(QStringLiteral("; "));
}

// The start of a failure message for an EEPROM that is not as expected.
QString eepromDiffers(const QByteArray &eeprom, const QByteArray &expected)
{
    return QStringLiteral("EEPROM %1, expected %2; ")
        .arg(QString::fromLatin1(eeprom.toHex()), QString::fromLatin1(expected.toHex()));
}

// "boxes: <title> / <title>; ", the boxes a run showed, for a failure message.
QString boxTitles(const QList<ShownDialog> &shown)
{
    QStringList titles;
    for (const ShownDialog &d : shown)
        titles << d.title;
    return QStringLiteral("boxes: ") + titles.join(QStringLiteral(" / ")) + QStringLiteral("; ");
}

// The record in an XG image: bytes 0-15 at 0-15, 16-21 at 18-23.
QByteArray withXgRecord(QByteArray image, const QByteArray &record)
{
    image.replace(0, 16, record.left(16));
    image.replace(18, 6, record.mid(16, 6));
    return image;
}

// Chunk k starts k chunk sizes above RamExtension; the matching EEPROM address is this minus
// RamToEepromOffset, as chunkLine and verifyXg compute it.
quint32 extensionRam(int chunk)
{
    return RamExtension + quint32(chunk * ExtensionChunkSize);
}

// Where the 40 settings bytes of a 100/1000M image come from: the EEPROM's own for an initialized
// device, RAM for a blank one whose RAM read the client accepted, the defaults for a blank one
// whose RAM read failed.
enum class GigabitSettings { Eeprom, Ram, Defaults };

// The 64 bytes for 0xFFFFFC10: marker, own byte (0 with the defaults),
// record 0-5, 40 settings bytes, record 6-21.
QByteArray gigabitImage(const QByteArray &eeprom, const QByteArray &ram, const QByteArray &record,
                        GigabitSettings source)
{
    QByteArray image(64, '\0');
    image[0] = '\x01';
    // The byte after the marker is kept from the EEPROM unless the defaults are used.
    image[1] = source == GigabitSettings::Defaults ? '\0' : eeprom[StateOffset + 1];
    image.replace(2, 6, record.left(6));
    const QByteArray settings = source == GigabitSettings::Eeprom ? eeprom.mid(SettingsOffset, 40)
                                : source == GigabitSettings::Ram  ? ram.mid(SettingsOffset, 40)
                                                                  : gigabitDefaultSettings();
    image.replace(8, 40, settings);
    image.replace(48, 16, record.mid(6, 16));
    return image;
}

// The client's view of one extension chunk, derived in verifyXg from whether its RAM read and
// EEPROM write were made and accepted.
enum class Chunk { NotTried, Copied, ReadFailed, WriteFailed };

// The line the information text gets for an extension chunk.
QString chunkLine(int chunk, Chunk outcome)
{
    const quint32 ram = extensionRam(chunk);
    const quint32 eeprom = ram - RamToEepromOffset;
    if (outcome == Chunk::ReadFailed)
        return QStringLiteral("\r\nCould not read the extention area %1 - %2.")
            .arg(hex8(ram).toUpper(), hex8(ram + 15).toUpper());
    if (outcome == Chunk::WriteFailed)
        return QStringLiteral("\r\nCould not Write the extention area %1 - %2 of EEPROM")
            .arg(hex8(eeprom), hex8(eeprom + 15));
    return QStringLiteral("\rInitialized the Extention area %1 - %2 of EEPROM by using RAM")
        .arg(hex8(eeprom), hex8(eeprom + 15));
}

} // namespace

// One object drives every soak through a single Dialog, SimFixture and ModalAnswerer built in
// initTestCase; QtTest calls initTestCase first, the three soaks in declaration order, then
// cleanupTestCase.
class tst_FaultSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void xgWrites();
    void gigabitWrites();
    void clears();
    void cleanupTestCase();

private:
    // One run's choices, drawn in soak or listed for the warm-up.
    struct Run {
        OpKind kind;
        Family family;
        // resetDevice starts the device with a blank EEPROM when set.
        bool blank;
        // The state runOne gives the initialize check box before clicking.
        bool initBox;
        int record;
        // runOne queues these faults in order, one per request; entries the run never reaches are
        // dropped by clearFaults after the click.
        QList<Fault> plan; // queued for the run's transactions, one each
    };

    // Reduces one rng draw modulo n, so n must be positive; e.g. pick(5) < 2 holds for 2 of the 5
    // values, which is how soak makes about 40% of runs blank.
    int pick(int n) { return int(rng() % quint32(n)); }
    Fault randomFault();
    QList<Fault> randomPlan(int transactions, bool drop);
    void soak(OpKind kind, int runs, int drops);
    void runOne(const Run &run, bool counted);
    void verifyXg(const Run &run, const QByteArray &before, const QByteArray &ram,
                  const QList<Transaction> &log, const QList<ShownDialog> &shown, QString &outcome);
    void verifyGigabit(const Run &run, const QByteArray &before, const QByteArray &ram,
                       const QList<Transaction> &log, const QList<ShownDialog> &shown,
                       QString &outcome);
    void verifyClear(const Run &run, const QByteArray &before, const QList<Transaction> &log,
                     const QList<ShownDialog> &shown, const QStringList &debugLines,
                     QString &outcome);
    QString context(const Run &run, const QList<Transaction> &log) const;
    QString portText() const { return fixture->portText(); }
    QString updatedText(const QString &path) const;

    // Replaced by SOAK_SEED in initTestCase, then printed with the summary and every failure
    // message.
    quint32 seed = DefaultSeed;
    std::mt19937 rng;
    // Holds the sample files for the life of the test object; their paths appear in the
    // confirmation and success texts.
    QTemporaryDir dir;
    QStringList xgPaths, gigabitPaths;
    QList<QByteArray> xgRecords, gigabitRecords;
    std::unique_ptr<StderrCapture> stderrCapture; // the client's diagnostics, counted only
    std::unique_ptr<SimFixture> fixture;
    std::unique_ptr<Dialog> dialog;
    std::unique_ptr<ModalAnswerer> answerer;

    // Shared by the warm-up loop and soak's loop, and read by context so messages name the failing
    // run.
    int runIndex = 0;
    // Labels messages and the per-soak timing line; runOne keys its statistics by run kind
    // instead.
    QString currentFunction;
    // -1 means no count was possible, and soak then skips the descriptor check.
    int fdBaseline = -1;
    // The highest count seen: at the baseline, every tenth run of a soak and at each soak's end.
    int fdHighest = -1;
    QElapsedTimer total;
    // QMap keeps the summary lines sorted by key.
    QMap<QString, int> runsByKind, faultsByKind, outcomesByKind;
    int enablesWithoutDisable = 0;     // enables sent with no disable after them, all runs
    int leftEnabledDisableFaulted = 0; // the disable was sent but lost or refused
};

// Order matters: the seed is fixed before any draw, the files before the window, and the
// descriptor baseline only after the warm-up runs have opened what Qt opens on first use.
void tst_FaultSoak::initTestCase()
{
    bool fromEnv = false;
    // toUInt reports through fromEnv whether the text parsed; an unset or non-numeric variable
    // leaves the default seed.
    const uint envSeed = qEnvironmentVariable("SOAK_SEED").toUInt(&fromEnv);
    if (fromEnv)
        seed = envSeed;
    rng.seed(seed);
    qInfo("fault soak seed %u%s", seed, fromEnv ? " (SOAK_SEED)" : "");
    total.start();

    QVERIFY(dir.isValid());
    const char *xgNames[RecordsPerFamily] = {"VRL-XG1", "XG-7A", "BOX XG2"};
    const char *gigabitNames[RecordsPerFamily] = {"VRL-GB1", "GB-7A", "BOX 100"};
    for (int i = 0; i < RecordsPerFamily; ++i) {
        xgRecords << makeSampleRecord(2, xgNames[i]);
        gigabitRecords << makeSampleRecord(1, gigabitNames[i]);
        // withXgRecord and gigabitImage slice records by fixed offsets, so every record must have
        // this size before any run uses it.
        QCOMPARE(xgRecords.last().size(), MpcRecordSize);
        QCOMPARE(gigabitRecords.last().size(), MpcRecordSize);
        // The names contain spaces, and the full path is part of the texts the checkers expect.
        xgPaths << writeFile(dir.path(), QStringLiteral("xg %1.mpcx").arg(i), xgRecords.last());
        gigabitPaths << writeFile(dir.path(), QStringLiteral("gb %1.mpc").arg(i),
                                  gigabitRecords.last());
    }

    stderrCapture.reset(new StderrCapture);
    // Each run calls resetDevice with its own family, so the family given here only matters until
    // the first run.
    fixture.reset(new SimFixture(Family::Xg, false));
    // One window for the whole soak, as an operator keeps it open: the
    // client's request ID wraps many times over.
    dialog.reset(new Dialog);
    fixture->aim(*dialog);
    answerer.reset(new ModalAnswerer);

    // Warm-up: every kind of box once, so that what Qt opens lazily (fonts,
    // icons) is open before the descriptors are counted.
    const Fault none{};
    const Fault refused{FaultKind::WrongCommand, 0};
    currentFunction = QStringLiteral("warm-up");
    // Warm-up runs pass counted = false, so they are checked but kept out of the statistics.
    const QList<Run> warmUp = {
        {OpKind::XgWrite, Family::Xg, true, false, 0, {}},
        {OpKind::XgWrite, Family::Xg, false, false, 0, {refused}},
        {OpKind::XgWrite, Family::Xg, false, false, 0, {none, none, refused}},
        {OpKind::GigabitWrite, Family::Gigabit, true, false, 0, {}},
        {OpKind::Clear, Family::Xg, false, false, 0, {refused}},
        {OpKind::Clear, Family::Gigabit, false, false, 0, {}},
    };
    // Uses runIndex so a warm-up failure is reported with its index; one failure ends
    // initTestCase, and QtTest then skips the soaks.
    for (runIndex = 0; runIndex < warmUp.size(); ++runIndex) {
        runOne(warmUp[runIndex], false);
        if (QTest::currentTestFailed())
            return;
    }
    // Taken after the warm-up so lazily opened descriptors are part of the baseline rather than
    // counted as growth.
    fdBaseline = fdHighest = openFileDescriptors();
    qInfo("open file descriptors after warm-up: %d", fdBaseline);
}

Fault tst_FaultSoak::randomFault()
{
    // Seven branches of roughly equal weight, Delay taking pick value 6; NoReply is never drawn
    // here, only by randomPlan when the run is chosen to drop a reply. Values: short reply 0-7
    // bytes, fewer data 0-3, extra data 1-16, delay 5-50 ms.
    switch (pick(7)) {
    case 0:
        return {FaultKind::WrongId, 0};
    case 1:
        return {FaultKind::WrongCommand, 0};
    case 2:
        return {FaultKind::ShortReply, pick(8)};
    case 3:
        return {FaultKind::HeaderOnly, 0};
    case 4:
        return {FaultKind::FewerData, pick(4)};
    case 5:
        return {FaultKind::ExtraData, 1 + pick(16)};
    default:
        return {FaultKind::Delay, MinDelayMs + pick(MaxDelayMs - MinDelayMs + 1)};
    }
}

// Faults for the first `transactions` requests of a run: none for about a
// third of the runs, else one or two at random places. A dropped reply comes
// alone, so that it is always reached.
QList<Fault> tst_FaultSoak::randomPlan(int transactions, bool drop)
{
    // The plan covers exactly the requests of a fault-free run; a run that stops early leaves
    // later entries unused.
    QList<Fault> plan;
    for (int i = 0; i < transactions; ++i)
        plan << Fault{};
    if (drop) {
        // The dropped reply is the only fault of the run, so no earlier fault can stop the run
        // before it.
        plan[pick(transactions)] = Fault{FaultKind::NoReply, 0};
        return plan;
    }
    // Rolls 0-34 give no fault (35%), 35-79 one (45%) and 80-99 two (20%); two draws may hit the
    // same request, the second then replacing the first.
    const int roll = pick(100);
    const int count = roll < 35 ? 0 : roll < 80 ? 1 : 2;
    for (int i = 0; i < count; ++i)
        plan[pick(transactions)] = randomFault();
    return plan;
}

// The drop runs are drawn before any run, so the sequence of draws, and with it the replay of a
// seed, does not depend on how runs turn out; drops must not exceed runs or the loop below never
// ends.
void tst_FaultSoak::soak(OpKind kind, int runs, int drops)
{
    QVERIFY(fixture && dialog);
    QElapsedTimer timer;
    timer.start();
    QSet<int> dropRuns;
    while (dropRuns.size() < drops)
        dropRuns.insert(pick(runs));

    for (runIndex = 0; runIndex < runs; ++runIndex) {
        Run run;
        run.kind = kind;
        // Only Clear spends a draw on the family, so each kind consumes the random sequence
        // differently.
        run.family = kind == OpKind::XgWrite        ? Family::Xg
                     : kind == OpKind::GigabitWrite ? Family::Gigabit
                     : pick(2)                      ? Family::Xg
                                                    : Family::Gigabit;
        // pick(5) < 2 makes about 40% of runs blank, and pick(3) == 0 ticks the box in about a
        // third.
        run.blank = pick(5) < 2;
        run.initBox = pick(3) == 0;
        run.record = pick(RecordsPerFamily);
        // Requests a run makes when nothing fails.
        int transactions = 10; // Clear: enable, eight writes, disable
        // An XG write makes 13 requests when it initializes (blank EEPROM or ticked box) and 8
        // otherwise; a 100/1000M write makes one more on a blank EEPROM, the RAM settings read.
        if (kind == OpKind::XgWrite)
            transactions = run.blank || run.initBox ? 13 : 8;
        else if (kind == OpKind::GigabitWrite)
            transactions = run.blank ? 7 : 6;
        run.plan = randomPlan(transactions, dropRuns.contains(runIndex));

        // runOne reports failures through QVERIFY2, which only returns from runOne, so the soak
        // stops here on the first failed run.
        runOne(run, true);
        if (QTest::currentTestFailed())
            return;
        // Samples at runs 0, 10, 20 and so on, to catch growth that is released again before the
        // end.
        if (runIndex % 10 == 0)
            fdHighest = qMax(fdHighest, openFileDescriptors());
    }

    // Checks that no box or window from the runs is still open before the count.
    verifyNoWindowOpen();
    if (QTest::currentTestFailed())
        return;
    const int fds = openFileDescriptors();
    fdHighest = qMax(fdHighest, fds);
    qInfo("%s: %d runs in %.1f s, open file descriptors %d (after warm-up %d, highest %d)",
          qPrintable(currentFunction), runs, timer.elapsed() / 1000.0, fds, fdBaseline, fdHighest);
    // With no baseline (-1) the descriptors are reported but not checked.
    if (fdBaseline >= 0)
        QVERIFY2(fds <= fdBaseline + FdSlack && fdHighest <= fdBaseline + FdSlack,
                 qPrintable(QStringLiteral("open file descriptors grew from %1 to %2 (highest %3)")
                                .arg(fdBaseline)
                                .arg(fds)
                                .arg(fdHighest)));
}

// The text appended to every failure in a run: seed, soak, run index, family, EEPROM state, box
// state, record and the full request log.
QString tst_FaultSoak::context(const Run &run, const QList<Transaction> &log) const
{
    return QStringLiteral("seed %1, %2 run %3 (%4 %5 EEPROM, init box %6, record %7): %8")
        .arg(seed)
        .arg(currentFunction)
        .arg(runIndex)
        .arg(run.family == Family::Xg ? QStringLiteral("XG") : QStringLiteral("100/1000M"))
        .arg(run.blank ? QStringLiteral("blank") : QStringLiteral("initialized"))
        .arg(run.initBox ? QStringLiteral("set") : QStringLiteral("clear"))
        .arg(run.record)
        .arg(describeTraffic(log));
}

// The success text both families show, with the fixture's port and the file path.
QString tst_FaultSoak::updatedText(const QString &path) const
{
    return QStringLiteral("Updated the device(127.0.0.1:%1) successfully with mpc file %2.")
        .arg(portText(), path);
}

// Steps run in order: set the file and check box, reset the device, snapshot EEPROM and RAM, queue
// the faults, queue the answers, click. The log and boxes are read right after click returns, so
// the whole operation, its modal boxes included, must complete inside the click.
void tst_FaultSoak::runOne(const Run &run, bool counted)
{
    KamoSimulator &sim = fixture->sim;
    const QString path = run.kind == OpKind::XgWrite        ? xgPaths[run.record]
                         : run.kind == OpKind::GigabitWrite ? gigabitPaths[run.record]
                                                            : QString();
    // Clear leaves the file field as the previous run set it.
    if (run.kind != OpKind::Clear)
        setLineEdit(*dialog, "lineEditMpc", path);
    setInitCheckBox(*dialog, run.initBox);
    // The snapshots are taken after the reset and before the click; before seeds every expected
    // EEPROM, and ram is compared after the run to prove nothing wrote RAM.
    sim.resetDevice(run.family, run.blank);
    const QByteArray before = sim.eeprom();
    const QByteArray ram = sim.ramSettings();
    for (const Fault &fault : run.plan)
        sim.injectNext(fault);

    answerer->reset();
    for (int i = 0; i < BoxAnswers; ++i)
        answerer->thenPress(QMessageBox::Ok);
    const char *buttonName = run.kind == OpKind::Clear ? "ClearMPC" : "Write_MPCX";
    auto *button = dialog->findChild<QPushButton *>(QLatin1String(buttonName));
    QVERIFY(button);
    QStringList debugLines;
    {
        DebugLogCapture capture; // keeps the client's debug lines out of the test log
        button->click();
        debugLines = capture.lines(QtDebugMsg);
    }
    // Faults the run never reached would otherwise hit the next run's first requests.
    sim.clearFaults();

    const QList<Transaction> log = sim.transactions();
    QList<ShownDialog> shown = answerer->shown();
    const QString where = context(run, log);

    // noViolations is the simulator's own record of a write reaching a disabled EEPROM or RAM; the
    // RAM snapshot comparison backs it up.
    QVERIFY2(answerer->unexpected() == 0, qPrintable("more boxes than expected; " + where));
    QVERIFY2(button->isEnabled(), qPrintable("button left disabled; " + where));
    QVERIFY2(noViolations(sim),
             qPrintable("EEPROM written while disabled, or RAM written; " + where));
    QVERIFY2(sim.ramSettings() == ram, qPrintable("RAM changed; " + where));

    // Write enable: every enable sent, acknowledged or not (a lost reply may
    // hide a performed enable), is followed by a disable later in the log,
    // and the last disable switched the device off unless it was faulted.
    const Transaction *enable = findFirst(log, isEnable);
    const Transaction *disable = nullptr;
    int enablesSinceDisable = 0;
    for (const Transaction &t : log) {
        if (isDisable(t)) {
            disable = &t;
            enablesSinceDisable = 0;
        } else if (isEnable(t)) {
            ++enablesSinceDisable;
        }
    }
    // Added before the check so the summary shows the total even after a failure has stopped the
    // soak.
    enablesWithoutDisable += enablesSinceDisable; // counted before the verdict
    QVERIFY2(enablesSinceDisable == 0,
             qPrintable(QStringLiteral("%1 write enable(s) sent without a later disable; ")
                            .arg(enablesSinceDisable) +
                        where));
    QVERIFY2(enable || !disable, qPrintable("disable without an enable; " + where));
    // Only a disable with a correct reply proves the device is off; a lost or refused one may
    // leave it on, which the replay below accounts for.
    if (disable && disable->fault.kind == FaultKind::None)
        QVERIFY2(!sim.writeEnabled(), qPrintable("write enable left on; " + where));
    // Replays the enable-register writes the device performed, the last one deciding: enable
    // performed then disable refused gives true, and the simulator must agree.
    bool enabledAtEnd = false; // as the device performed the requests
    for (const Transaction &t : log)
        if (isWriteTo(t, EepromWriteEnable) && performed(t))
            enabledAtEnd = isEnable(t);
    QVERIFY2(sim.writeEnabled() == enabledAtEnd,
             qPrintable("write enable state differs from the requests performed; " + where));

    // A disable the client saw fail after an acknowledged enable is told in the
    // result box: one more line, and Warning where it would be Information.
    // The rest of the box is checked below as without it.
    const bool toldNotReset =
        enable && clientAccepts(*enable) && disable && !clientAccepts(*disable);
    // The appended line is removed and a success box's icon reset to Information, so the checkers
    // judge the rest of the box as if the disable had succeeded; error boxes keep their icon.
    if (!shown.isEmpty()) {
        ShownDialog &result = shown.last();
        const QString line = QStringLiteral("\r\nCould not reset EEPROM Write Enable.");
        QVERIFY2(result.text.endsWith(line) == toldNotReset,
                 qPrintable("failed disable told wrongly: " + result.text + "; " + where));
        if (toldNotReset) {
            result.text.chop(line.size());
            QVERIFY2(result.icon != QMessageBox::Information,
                     qPrintable("failed disable told with Information; " + where));
            if (result.title == QLatin1String("EEPROM Initialize Information.") ||
                result.title == QLatin1String("MPC Updated Successfully!"))
                result.icon = QMessageBox::Information;
        }
    }

    // Each checker fills outcome with a short label that feeds the summary statistics.
    QString outcome;
    if (run.kind == OpKind::XgWrite)
        verifyXg(run, before, ram, log, shown, outcome);
    else if (run.kind == OpKind::GigabitWrite)
        verifyGigabit(run, before, ram, log, shown, outcome);
    else
        verifyClear(run, before, log, shown, debugLines, outcome);
    // Warm-up runs and failed runs are left out of the statistics.
    if (QTest::currentTestFailed() || !counted)
        return;

    const QString kindName = run.kind == OpKind::XgWrite        ? QStringLiteral("XG write")
                             : run.kind == OpKind::GigabitWrite ? QStringLiteral("100/1000M write")
                                                                : QStringLiteral("Clear");
    ++runsByKind[kindName];
    ++outcomesByKind[kindName + QStringLiteral(": ") + outcome];
    // Short-reply names carry their byte count, so they are merged into one key.
    for (const Transaction &t : log)
        if (t.fault.kind != FaultKind::None)
            ++faultsByKind[faultName(t).startsWith(QLatin1String("short reply"))
                               ? QStringLiteral("short reply")
                               : faultName(t)];
    if (sim.writeEnabled()) // every enable had its disable: that disable was lost or refused
        ++leftEnabledDisableFaulted;
}

// Builds the intended image from the layout rules, the exact expected EEPROM from what the device
// performed, cross-checks the EEPROM against the rules alone, decides whether the client should
// have succeeded, and then checks the boxes against all of it.
void tst_FaultSoak::verifyXg(const Run &run, const QByteArray &before, const QByteArray &ram,
                             const QList<Transaction> &log, const QList<ShownDialog> &shown,
                             QString &outcome)
{
    const QString where = context(run, log);
    const QString path = xgPaths[run.record];
    const QByteArray &record = xgRecords[run.record];
    const bool initialize = run.blank || run.initBox;
    const int length = initialize ? XgImageSize : XgRecordWriteSize;

    // The intended image, from the rules: without initialization the record
    // goes over the EEPROM's own bytes (24 written), with it over the RAM
    // settings (80 written) and the extension area comes from RAM.
    QByteArray intended = before;
    if (initialize) {
        intended.replace(0, XgImageSize, withXgRecord(ram.left(XgImageSize), record));
        intended.replace(ExtensionOffset, ExtensionSize, ram.mid(ExtensionOffset, ExtensionSize));
    } else {
        intended = withXgRecord(before, record);
    }

    // What the device performed decides the exact contents.
    QByteArray expected = before;
    // The record block is the first write to EepromBase; its length shows whether the client chose
    // initialization.
    const Transaction *block =
        findFirst(log, [](const Transaction &t) { return isWriteTo(t, EepromBase); });
    if (block) {
        QVERIFY2(block->length == length, qPrintable("record block length; " + where));
        if (performed(*block))
            expected.replace(0, length, intended.left(length));
    }
    // A chunk's EEPROM copy depends only on its write being performed, whatever the read's reply
    // was; its outcome follows the client: no read is NotTried, a rejected read ReadFailed, an
    // accepted read then an accepted write Copied, anything else (a rejected or missing write)
    // WriteFailed.
    Chunk chunkOutcome[ExtensionChunks];
    for (int k = 0; k < ExtensionChunks; ++k) {
        const quint32 r = extensionRam(k);
        const int offset = ExtensionOffset + k * ExtensionChunkSize;
        const Transaction *read = findFirst(
            log, [r](const Transaction &t) { return isReadOf(t, r, ExtensionChunkSize); });
        const Transaction *write = findFirst(
            log, [r](const Transaction &t) { return isWriteTo(t, r - RamToEepromOffset); });
        if (write && performed(*write))
            expected.replace(offset, ExtensionChunkSize, ram.mid(offset, ExtensionChunkSize));
        chunkOutcome[k] = !read                            ? Chunk::NotTried
                          : !clientAccepts(*read)          ? Chunk::ReadFailed
                          : write && clientAccepts(*write) ? Chunk::Copied
                                                           : Chunk::WriteFailed;
    }
    const QByteArray eeprom = fixture->sim.eeprom();
    QVERIFY2(eeprom == expected, qPrintable(eepromDiffers(eeprom, expected) + where));

    // The same from the rules alone: the block old or new, each extension
    // chunk old or new, and a new chunk only after a new block.
    const bool blockNew = eeprom.left(XgImageSize) == intended.left(XgImageSize);
    QVERIFY2(blockNew || eeprom.left(XgImageSize) == before.left(XgImageSize),
             qPrintable("block neither old nor intended; " + where));
    for (int k = 0; k < ExtensionChunks; ++k) {
        const int offset = ExtensionOffset + k * ExtensionChunkSize;
        const QByteArray chunk = eeprom.mid(offset, ExtensionChunkSize);
        const bool chunkOld = chunk == before.mid(offset, ExtensionChunkSize);
        const bool chunkNew = chunk == intended.mid(offset, ExtensionChunkSize);
        QVERIFY2(chunkNew || chunkOld, qPrintable("extension chunk neither old nor new; " + where));
        QVERIFY2(chunkOld || blockNew, qPrintable("extension copied without the block; " + where));
    }

    // Requests whose failure must stop the run: all but the Check stage's
    // state read (it does not change the verdict), the extension chunks
    // (reported as lines) and the disable (ignored).
    bool mustSucceed = true;
    bool stateReadSeen = false;
    for (const Transaction &t : log) {
        const bool stateRead = isReadOf(t, EepromState, 1);
        const bool extension =
            (t.address >= RamExtension && t.address < RamExtension + ExtensionSize) ||
            (t.address >= EepromExtension && t.address < EepromExtension + ExtensionSize);
        const bool tolerated = (stateRead && !stateReadSeen) || isDisable(t) || extension;
        stateReadSeen = stateReadSeen || stateRead;
        if (!tolerated && !clientAccepts(t))
            mustSucceed = false;
    }

    const QString boxes = boxTitles(shown) + where;
    // Every run ends with a box: a silent end is a fault.
    QVERIFY2(!shown.isEmpty(), qPrintable("no box at all; " + boxes));

    // The Check stage's box has the title "OK"; it must be the only box, Critical, and follow a
    // rejected 4-byte type read as the first request.
    if (shown[0].title == QLatin1String("OK")) {
        // The Check stage stopped: only a failed type read can do that here.
        QVERIFY2(shown.size() == 1 && shown[0].icon == QMessageBox::Critical, qPrintable(boxes));
        QVERIFY2(!log.isEmpty() && isReadOf(log[0], TypeTagAddress, 4) && !clientAccepts(log[0]),
                 qPrintable("Check failed; " + boxes));
        QVERIFY2(eeprom == before, qPrintable(boxes));
        outcome = QStringLiteral("Check stopped it");
    } else if (shown[0].title == QLatin1String("Module Access Error")) {
        // A device read before the confirmation failed: the run ended there,
        // and the operator is told.
        QVERIFY2(shown.size() == 1 && shown[0].icon == QMessageBox::Warning &&
                     shown[0].text == QStringLiteral("Communication Error at Vorla Module "
                                                     "(127.0.0.1:%1). Operation Failed.")
                                          .arg(portText()),
                 qPrintable("read failure told as \"" + shown[0].text + "\"; " + boxes));
        QVERIFY2(!mustSucceed, qPrintable("read failure without a failed read; " + boxes));
        QVERIFY2(!log.isEmpty() && !log.last().isWrite && !clientAccepts(log.last()),
                 qPrintable("read failure told, the last request is no failed read; " + boxes));
        QVERIFY2(!findFirst(log, [](const Transaction &t) { return t.isWrite; }),
                 qPrintable("wrote without confirmation; " + boxes));
        outcome = QStringLiteral("image read failed");
    } else {
        // Expected confirmation text, which differs by whether the run initializes, and must match
        // the client's text exactly, including the trailing space.
        const QString confirmation =
            QStringLiteral("Comfirmation for Updating the Device(127.0.0.1:%1) with %2")
                .arg(portText(), path) +
            (initialize ? QStringLiteral("\r\nMPC information is updated and EEPROM is "
                                         "initialized with default values.")
                        : QStringLiteral("\r\nOnly MPC information is updated.(The EEPROM has "
                                         "already been initialized.) "));
        QVERIFY2(shown.size() == 2, qPrintable(boxes));
        QVERIFY2(shown[0].title == QLatin1String("Confirmation for Device Updating") &&
                     shown[0].text == confirmation,
                 qPrintable(boxes));
        const ShownDialog &result = shown[1];
        // The error box is either a failed enable, after which no block write may appear, or a
        // failed block write; the "partly initialized" line only accompanies an initializing run.
        if (result.title == QLatin1String("MPC File or Device Error")) {
            QVERIFY2(result.icon == QMessageBox::Critical, qPrintable(boxes));
            if (result.text == QLatin1String("Could not set EEPROM Write Enable.")) {
                QVERIFY2(findFirst(log, isEnable) && !clientAccepts(*findFirst(log, isEnable)),
                         qPrintable(boxes));
                QVERIFY2(!block, qPrintable("block written after a failed enable; " + boxes));
                outcome = QStringLiteral("enable failed");
            } else {
                const QString partly = QStringLiteral(
                    "\r\nThe EEPROM may be partly initialized. Write again with \"Initialize "
                    "EEPROM\" ticked.");
                QVERIFY2(result.text == QLatin1String("Could not write to Device.") +
                                            (initialize ? partly : QString()),
                         qPrintable(result.text + "; " + boxes));
                QVERIFY2(block && !clientAccepts(*block), qPrintable(boxes));
                // Whether the device wrote the block despite the failure box is counted
                // separately, as both are legal.
                outcome = performed(*block) ? QStringLiteral("write failed, device wrote it")
                                            : QStringLiteral("write failed, nothing written");
            }
            QVERIFY2(!mustSucceed, qPrintable("failure reported without a failure; " + boxes));
        } else {
            // Success: the block went out and every chunk line tells what happened.
            QVERIFY2(result.title == QLatin1String("EEPROM Initialize Information.") &&
                         result.icon == QMessageBox::Information,
                     qPrintable(boxes));
            QVERIFY2(mustSucceed, qPrintable("success reported after a failure; " + boxes));
            QVERIFY2(blockNew, qPrintable("success reported, block not written; " + boxes));
            QString text = updatedText(path);
            bool chunkTrouble = false;
            if (initialize) {
                for (int k = 0; k < ExtensionChunks; ++k) {
                    QVERIFY2(chunkOutcome[k] != Chunk::NotTried,
                             qPrintable("chunk not tried; " + boxes));
                    text += chunkLine(k, chunkOutcome[k]);
                    chunkTrouble = chunkTrouble || chunkOutcome[k] != Chunk::Copied;
                }
            }
            QVERIFY2(
                result.text == text,
                qPrintable(
                    QStringLiteral("information \"%1\", expected \"%2\"; ").arg(result.text, text) +
                    boxes));
            outcome = chunkTrouble ? QStringLiteral("written, an extension chunk failed")
                      : initialize ? QStringLiteral("written with initialization")
                                   : QStringLiteral("written, record only");
        }
    }
    // Together with the check in the success branch this makes success equivalent to no request
    // outside the tolerated ones having failed.
    if (mustSucceed)
        QVERIFY2(outcome.startsWith(QLatin1String("written")),
                 qPrintable("no failure, yet no success; " + boxes));
}

// Same structure as verifyXg, but the whole 64-byte image is written at once, and its settings
// come from one of three sources decided by the RAM read.
void tst_FaultSoak::verifyGigabit(const Run &run, const QByteArray &before, const QByteArray &ram,
                                  const QList<Transaction> &log, const QList<ShownDialog> &shown,
                                  QString &outcome)
{
    const QString where = context(run, log);
    const QString path = gigabitPaths[run.record];
    const QByteArray &record = gigabitRecords[run.record];

    // A blank EEPROM takes the RAM settings, or the defaults when that read fails.
    const Transaction *ramRead =
        findFirst(log, [](const Transaction &t) { return isReadOf(t, RamGigabitSettings, 40); });
    QVERIFY2(!ramRead || run.blank, qPrintable("RAM read for an initialized EEPROM; " + where));
    const GigabitSettings source = !run.blank                           ? GigabitSettings::Eeprom
                                   : ramRead && clientAccepts(*ramRead) ? GigabitSettings::Ram
                                                                        : GigabitSettings::Defaults;
    QByteArray intended = before;
    intended.replace(StateOffset, GigabitImageSize, gigabitImage(before, ram, record, source));

    QByteArray expected = before;
    // The image write must be 64 bytes; if the device performed it, the whole intended EEPROM is
    // expected.
    const Transaction *block = findFirst(log, [](const Transaction &t) {
        return isWriteTo(t, GigabitImageAddress) && t.length == 64;
    });
    if (block && performed(*block))
        expected = intended;
    const QByteArray eeprom = fixture->sim.eeprom();
    QVERIFY2(eeprom == expected, qPrintable(eepromDiffers(eeprom, expected) + where));
    // From the rules alone: old, or one of the images the settings may come from.
    QList<QByteArray> allowed{before};
    for (GigabitSettings s :
         run.blank ? QList<GigabitSettings>{GigabitSettings::Ram, GigabitSettings::Defaults}
                   : QList<GigabitSettings>{GigabitSettings::Eeprom})
        allowed << QByteArray(before).replace(StateOffset, GigabitImageSize,
                                              gigabitImage(before, ram, record, s));
    QVERIFY2(allowed.contains(eeprom), qPrintable("EEPROM neither old nor intended; " + where));

    bool mustSucceed = true;
    bool stateReadSeen = false;
    for (const Transaction &t : log) {
        const bool stateRead = isReadOf(t, EepromState, 1);
        // The RAM read is singled out by pointer identity, so only that one request is tolerated,
        // along with the first state read and the disable.
        const bool tolerated = (stateRead && !stateReadSeen) || isDisable(t) || &t == ramRead;
        stateReadSeen = stateReadSeen || stateRead;
        if (!tolerated && !clientAccepts(t))
            mustSucceed = false;
    }

    const QString boxes = boxTitles(shown) + where;
    QVERIFY2(!shown.isEmpty(), qPrintable(boxes));

    // The Check stop must be the only box and follow a rejected 4-byte type read as the first
    // request.
    if (shown[0].title == QLatin1String("OK")) {
        QVERIFY2(shown.size() == 1 && !log.isEmpty() && isReadOf(log[0], TypeTagAddress, 4) &&
                     !clientAccepts(log[0]),
                 qPrintable(boxes));
        QVERIFY2(eeprom == before, qPrintable(boxes));
        outcome = QStringLiteral("Check stopped it");
    } else if (shown[0].title == QLatin1String("Module Access Error")) {
        // A failed 64-byte image read before the confirmation ends the run with nothing written.
        const Transaction *imageRead = findFirst(
            log, [](const Transaction &t) { return isReadOf(t, GigabitImageAddress, 64); });
        QVERIFY2(shown.size() == 1 && imageRead && !clientAccepts(*imageRead), qPrintable(boxes));
        QVERIFY2(eeprom == before, qPrintable(boxes));
        outcome = QStringLiteral("image read failed");
    } else {
        // The confirmation gains a line telling which settings a blank EEPROM takes.
        QString confirmation =
            QStringLiteral("Comfirmation for Updating the Device(127.0.0.1:%1) with %2")
                .arg(portText(), path);
        if (source == GigabitSettings::Ram)
            confirmation += QStringLiteral("\r\nInitialized EEPROM by using current RAM setting.");
        else if (source == GigabitSettings::Defaults)
            confirmation +=
                QStringLiteral("\r\nInitialize EEPROM by using default values(can't read RAM)");
        QVERIFY2(shown.size() == 2, qPrintable(boxes));
        QVERIFY2(shown[0].title == QLatin1String("Updating the Device Confirmation") &&
                     shown[0].text == confirmation,
                 qPrintable("confirmation \"" + shown[0].text + "\"; " + boxes));
        const QString result = shown[1].title;
        // A failed enable must leave the EEPROM untouched and send no image write.
        if (result == QLatin1String("EEPROM Access Error")) {
            const Transaction *enable = findFirst(log, isEnable);
            QVERIFY2(enable && !clientAccepts(*enable) && !block, qPrintable(boxes));
            QVERIFY2(eeprom == before, qPrintable(boxes));
            outcome = QStringLiteral("enable failed");
        } else if (result == QLatin1String("Write Error")) {
            // The write-failure text always carries (-1); the device may still have performed the
            // write.
            QVERIFY2(block && !clientAccepts(*block), qPrintable(boxes));
            QVERIFY2(shown[1].text ==
                         QStringLiteral("Could not Write the Device(127.0.0.1:%1) (-1). "
                                        "Operation Failed.")
                             .arg(portText()),
                     qPrintable(shown[1].text + "; " + boxes));
            outcome = performed(*block) ? QStringLiteral("write failed, device wrote it")
                                        : QStringLiteral("write failed, nothing written");
        } else {
            QVERIFY2(result == QLatin1String("MPC Updated Successfully!") &&
                         shown[1].text == updatedText(path),
                     qPrintable(boxes));
            QVERIFY2(eeprom == intended, qPrintable("success reported, not written; " + boxes));
            outcome = source == GigabitSettings::Eeprom ? QStringLiteral("written, record only")
                      : source == GigabitSettings::Ram  ? QStringLiteral("written, RAM settings")
                                                        : QStringLiteral("written, defaults");
        }
        // Mirrors verifyXg's rule; the final check below then requires success exactly when no
        // untolerated request failed.
        if (!outcome.startsWith(QLatin1String("written")))
            QVERIFY2(!mustSucceed, qPrintable("failure reported without a failure; " + boxes));
    }
    QVERIFY2(mustSucceed == outcome.startsWith(QLatin1String("written")),
             qPrintable("success and failed requests disagree; " + boxes));
}

// Walks the clear chunks in address order, stopping at the first missing or rejected write, as the
// client does. E.g. chunk 2's write gets a 2-byte short reply: it is performed, so erased, but
// rejected, so acknowledged is 2, its debug line reads return -1 and chunks 3 onward stay old.
void tst_FaultSoak::verifyClear(const Run &run, const QByteArray &before,
                                const QList<Transaction> &log, const QList<ShownDialog> &shown,
                                const QStringList &debugLines, QString &outcome)
{
    const QString where = context(run, log);

    // Chunks the device performed become 0xFF; the debug log has one line per attempt.
    const QByteArray erasedChunk(ClearChunkSize, char(BlankByte));
    QByteArray expected = before;
    QStringList writeLines;
    int acknowledged = 0;
    bool allAcknowledged = true;
    for (int i = 0; i < ClearChunks; ++i) {
        const quint32 address = ClearStart + quint32(ClearChunkSize * i);
        const Transaction *write = findFirst(log, [address](const Transaction &t) {
            return isWriteTo(t, address) && t.length == ClearChunkSize;
        });
        if (!write) {
            allAcknowledged = false;
            break;
        }
        if (performed(*write))
            expected.replace(ClearChunkSize * i, ClearChunkSize, erasedChunk);
        const bool accepted = clientAccepts(*write);
        // Mirrors the client's debug line per attempt, 16 for an accepted write and -1 for a
        // rejected one.
        writeLines << QStringLiteral("write %1 16 bytes return %2")
                          .arg(hex8(address).toUpper())
                          .arg(accepted ? 16 : -1);
        if (!accepted) {
            allAcknowledged = false;
            break;
        }
        ++acknowledged;
    }
    const QByteArray eeprom = fixture->sim.eeprom();
    QVERIFY2(eeprom == expected, qPrintable(eepromDiffers(eeprom, expected) + where));
    // From the rules alone: a run of 0xFF chunks from the start, the rest old,
    // at least the acknowledged ones and at most one more.
    int prefix = 0;
    while (prefix < ClearChunks &&
           eeprom.mid(ClearChunkSize * prefix, ClearChunkSize) == erasedChunk)
        ++prefix;
    QVERIFY2(eeprom.mid(ClearChunkSize * prefix) == before.mid(ClearChunkSize * prefix),
             qPrintable("not a prefix of erased chunks; " + where));
    QVERIFY2(prefix >= acknowledged, qPrintable("an acknowledged chunk is not erased; " + where));
    QVERIFY2(eeprom.mid(ClearChunkSize * (acknowledged + 1)) ==
                 before.mid(ClearChunkSize * (acknowledged + 1)),
             qPrintable("erased beyond the failing chunk; " + where));

    // clientWriteLines picks the client's per-write lines out of the captured debug output.
    const QStringList clientLines = clientWriteLines(debugLines);
    QVERIFY2(clientLines == writeLines,
             qPrintable(QStringLiteral("debug lines %1, expected %2; ")
                            .arg(clientLines.join('|'), writeLines.join('|')) +
                        where));

    const QString port = portText();
    // A clear always shows two boxes, the confirmation and the result.
    QVERIFY2(shown.size() == 2 && shown[0].title == QLatin1String("Confirm License Cancellation"),
             qPrintable(QStringLiteral("%1 boxes; ").arg(shown.size()) + where));
    // The enable is the first request of a clear, so every run reaches it.
    const Transaction *enable = findFirst(log, isEnable);
    QVERIFY2(enable, qPrintable(where));
    // With the enable rejected no chunk write may follow and the EEPROM is untouched.
    if (!clientAccepts(*enable)) {
        QVERIFY2(shown[1].title == QLatin1String("EEPROM Access Error") &&
                     shown[1].text == QStringLiteral("Could not Set Write Enable EEPROM(127.0.0.1:"
                                                     "%1). Operation Failed.")
                                          .arg(port),
                 qPrintable(shown[1].title + "; " + where));
        QVERIFY2(eeprom == before && writeLines.isEmpty(), qPrintable(where));
        outcome = QStringLiteral("enable failed");
    } else if (!allAcknowledged) {
        QVERIFY2(shown[1].title == QLatin1String("Write Error") &&
                     shown[1].text ==
                         QStringLiteral("Can't Write Vorla Module(127.0.0.1:%1) (-1)").arg(port),
                 qPrintable(shown[1].title + "; " + where));
        outcome = QStringLiteral("stopped after %1 chunks").arg(acknowledged);
    } else {
        QVERIFY2(
            shown[1].title == QLatin1String("MPC Updated Successfully!") &&
                shown[1].text ==
                    QStringLiteral("Succeeded in Cleared MPC from the Vorla module(127.0.0.1:%1)")
                        .arg(port),
            qPrintable(shown[1].title + "; " + where));
        QVERIFY2(eeprom == QByteArray(EepromSize, char(BlankByte)), qPrintable(where));
        outcome = QStringLiteral("erased");
    }
}

// Per family and for Clear, each well within the per-function time-out; the
// dropped replies cost the client's full wait (about 5 s) each.
void tst_FaultSoak::xgWrites()
{
    // 300 runs, two of them with a dropped reply.
    currentFunction = QStringLiteral("XG write");
    soak(OpKind::XgWrite, 300, 2);
}

void tst_FaultSoak::gigabitWrites()
{
    currentFunction = QStringLiteral("100/1000M write");
    soak(OpKind::GigabitWrite, 200, 2);
}

void tst_FaultSoak::clears()
{
    currentFunction = QStringLiteral("Clear");
    soak(OpKind::Clear, 200, 1);
}

// Counts are read and the stderr line count taken before teardown; objects are destroyed in the
// reverse of their creation order, the stderr capture last.
void tst_FaultSoak::cleanupTestCase()
{
    int runs = 0;
    for (int n : runsByKind)
        runs += n;
    int faults = 0;
    for (int n : faultsByKind)
        faults += n;
    // The captured text is only counted, never printed.
    const int stderrLines = stderrCapture ? stderrCapture->text().count(QLatin1Char('\n')) : 0;
    answerer.reset();
    dialog.reset();
    fixture.reset();
    stderrCapture.reset();

    qInfo("fault soak summary, seed %u: %d runs, %d faults injected, %.1f s", seed, runs, faults,
          total.elapsed() / 1000.0);
    for (auto it = runsByKind.cbegin(); it != runsByKind.cend(); ++it)
        qInfo("  runs   %-40s %4d", qPrintable(it.key()), it.value());
    for (auto it = faultsByKind.cbegin(); it != faultsByKind.cend(); ++it)
        qInfo("  fault  %-40s %4d", qPrintable(it.key()), it.value());
    for (auto it = outcomesByKind.cbegin(); it != outcomesByKind.cend(); ++it)
        qInfo("  result %-40s %4d", qPrintable(it.key()), it.value());
    qInfo("  write enables sent without a later disable: %d (every enable is followed by a "
          "disable: must be 0)",
          enablesWithoutDisable);
    qInfo("  device left write-enabled after a lost or refused disable: %d",
          leftEnabledDisableFaulted);
    // The final count, after the window and simulator are gone, is reported but not checked.
    qInfo("  open file descriptors: %d after warm-up, %d highest, %d at the end of the soak",
          fdBaseline, fdHighest, openFileDescriptors());
    qInfo("  client diagnostics on standard error: %d lines", stderrLines);
}

// QTEST_MAIN creates the application object the window needs and runs the slots.
QTEST_MAIN(tst_FaultSoak)
#include "tst_faultsoak.moc"
