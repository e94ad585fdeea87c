// vorla-bench: how long the register client and the window's operations take
// against the device simulator on 127.0.0.1, next to a plain UDP round trip to
// the same simulator (the floor). Every datagram goes to 127.0.0.1 only.

#include "clibench.h"
#include "dialog.h"
#include "enginebench.h"
#include "scanbench.h"
#include "stationbench.h"

#include "devicemap.h"
#include "kamosimulator.h"
#include "qvoamo.h"
#include "samplerecord.h"
#include "target.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Plain simulator memory outside the register map: the client's write row
// writes here, so it never touches the EEPROM model.
constexpr quint32 ScratchAddress = 0x00001000;
// Bytes read from the type tag in every read row; they are compared with DeviceMap::XgTypeTag.
constexpr int ReadLength = 4;
// Bytes written to ScratchAddress in the client's write row; the simulator's memory is checked
// against them afterwards.
constexpr int WriteLength = 16;
// A per-transaction row meets its target when its median is at most this many floor medians.
constexpr double TransactionTargetRatio = 3.0;
// The whole-operation target, 20 ms in microseconds, as printed in the table's target column.
constexpr double OperationTargetMicros = 20000.0;

double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Never returns, so callers need no else branch after a failed check; every failure ends the
// program with status 1.
[[noreturn]] void fail(const QString &text)
{
    std::fprintf(stderr, "vorla-bench: %s\n", qPrintable(text));
    std::exit(1);
}

struct Stats {
    double median = 0;
    double p10 = 0;
    double p90 = 0;
    // Example: for runs of 1, 2 and 10 us the median is 2, the deviations are 1, 0 and 8, and the
    // MAD is 1.
    double mad = 0; // median absolute deviation from the median
};

// Linear interpolation between the closest ranks of sorted values.
double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return 0;
    // Precondition: sorted ascending. Example: 5 values at q = 0.1 give position 0.4, so the
    // result is sorted[0] plus 0.4 of the gap to sorted[1]. For 4 values at q = 0.5, position 1.5
    // averages sorted[1] and sorted[2]. A single value gives position 0, and above is clamped to
    // 0. An empty list gives 0.
    const double position = q * double(sorted.size() - 1);
    const size_t below = size_t(std::floor(position));
    const size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = position - double(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

// Takes the values by value, so sorting here leaves the caller's order alone.
Stats summarize(std::vector<double> values)
{
    Stats stats;
    std::sort(values.begin(), values.end());
    stats.median = quantile(values, 0.5);
    stats.p10 = quantile(values, 0.1);
    stats.p90 = quantile(values, 0.9);
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values)
        deviations.push_back(std::fabs(v - stats.median));
    std::sort(deviations.begin(), deviations.end());
    stats.mad = quantile(deviations, 0.5);
    return stats;
}

struct Row {
    QString name;
    int runs = 0;
    Stats time;            // microseconds per run
    int transactions = 0;  // KAMO transactions per run, from the simulator's log
    int boxes = 0;         // message boxes per run
    double shownShare = 0; // median over the runs of (time with a box shown) / run time
    double lifeShare = 0;  // the same for the boxes' whole lives
    double restMedian = 0; // median over the runs of run time minus the boxes' lives
    // Chooses the test printRows applies: None prints "-", PerTransaction compares with the floor,
    // and WholeOperation compares with the 20 ms limit.
    enum class Target { None, PerTransaction, WholeOperation } target = Target::None;
};

// A plain POSIX UDP socket connected to the simulator: what one KAMO round
// trip costs without any client around it.
class RawPeer
{
public:
    explicit RawPeer(quint16 port) : port(port) {}
    ~RawPeer() { close(); }

    bool open()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        // A lost reply must not hang the benchmark.
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // A connected UDP socket needs no address on send or recv, and it only receives datagrams
        // from the simulator's port.
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        // Safe to call twice; -1 marks the socket as closed for the destructor and for the next
        // open.
        fd = -1;
    }

    // One 8-byte read request of the type tag and its reply, blocking.
    bool roundTrip()
    {
        // The id wraps after 255; the reply must carry the same id, so a late reply to an earlier
        // request fails the check.
        ++id;
        const QByteArray request = Kamo::readRequest(
            Kamo::makeHeader(Kamo::CommandRead, id, DeviceMap::TypeTagAddress, quint8(ReadLength)));
        if (::send(fd, request.constData(), size_t(request.size()), 0) != ssize_t(request.size()))
            return false;
        char reply[2048];
        const ssize_t received = ::recv(fd, reply, sizeof reply, 0);
        // Only a reply of exactly a header plus the four tag bytes counts.
        return received == Kamo::HeaderSize + ReadLength && Kamo::isReadReply(reply, received, id);
    }

private:
    quint16 port;
    int fd = -1;
    quint8 id = 0;
};

// Answers every message box with Ok the moment it is shown, and times the
// boxes. Reacts to the Show event and posts the click, so the box's own loop
// runs it; no polling timer adds its period to the figure.
//
// Two times per box: shown, from its Show event to its Hide event; and its
// whole life, from the first event it gets while being built (its labels and
// buttons are added as children) to its destruction. The text layout done
// when a box is shown runs before its Show event and is only in the second.
class BoxAnswerer : public QObject
{
public:
    struct Seen {
        QString title;
        QMessageBox::Icon icon;
        bool hadOk;
    };

    void reset()
    {
        seen.clear();
        shownAt.clear();
        createdAt.clear();
        shownMicros = 0;
        lifeMicros = 0;
    }

    // The boxes in the order they were first shown, for the caller to compare with the expected
    // list.
    QList<Seen> seen;
    double shownMicros = 0;
    double lifeMicros = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Installed on the application, so it sees every object's events; anything that is not a
        // message box passes untouched.
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box)
            return false;
        // The first event a box receives marks its creation. The destroyed signal arrives once it
        // is no longer a QMessageBox, so the lambda uses only the pointer as a key.
        if (!createdAt.contains(box)) {
            createdAt.insert(box, Clock::now());
            connect(box, &QObject::destroyed, this, [this](QObject *gone) {
                const auto it = createdAt.find(gone);
                if (it != createdAt.end()) {
                    lifeMicros += microsSince(it.value());
                    createdAt.erase(it);
                }
            });
        }
        const QEvent::Type type = event->type();
        // A Hide adds the time since the matching Show; a Hide without one is ignored.
        if (type == QEvent::Hide) {
            const auto it = shownAt.find(box);
            if (it != shownAt.end()) {
                shownMicros += microsSince(it.value());
                shownAt.erase(it);
            }
            return false;
        }
        // Only the first Show of each box starts a timer and queues an answer; later Shows while
        // it is open are ignored.
        if (type != QEvent::Show || shownAt.contains(box))
            return false;
        shownAt.insert(box, Clock::now());
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        seen.append(Seen{box->windowTitle(), box->icon(), ok != nullptr});
        // The box may already be gone by the time the queued call runs; the guarded pointer then
        // reads as null.
        const QPointer<QMessageBox> target(box);
        // Queued, so the click runs from the box's own exec loop after the Show has been handled,
        // rather than inside the event filter.
        QMetaObject::invokeMethod(
            box,
            [target]() {
                if (!target)
                    return;
                if (QAbstractButton *button = target->button(QMessageBox::Ok))
                    button->click();
                else
                    target->reject(); // recorded as a failure by the caller
            },
            Qt::QueuedConnection);
        // Always false, so the box still receives every event it is sent.
        return false;
    }

private:
    // Keys are only compared, never used after the box is gone.
    QHash<QObject *, Clock::time_point> shownAt;
    QHash<QObject *, Clock::time_point> createdAt;
};

struct ExpectedBox {
    const char *title;
    QMessageBox::Icon icon;
};

// button is the object name of the window's push button; boxes lists the titles and icons
// expected, in order, on every run.
struct OperationCase {
    QString name;
    KamoSimulator::Family family;
    bool eepromBlank;
    bool initTicked;
    QString file;
    const char *button;
    QList<ExpectedBox> boxes;
    // Checks the device after a run; returns an empty text when it is as expected.
    std::function<QString(const KamoSimulator &)> verify;
};

// Defaults when no argument is given; parseOptions changes only what the command line names.
struct Options {
    int runs = 400;
    int operationRuns = 80;
    int warmup = 5;
    bool transactions = true; // the client rows (the floor always runs)
    bool operations = true;   // the window rows
    bool pin = true;          // keep every thread on one processor
    bool engineOnly = false;  // only the in-process engine's rows
    bool stationOnly = false; // only the station's unit cycle
    bool scanOnly = false;    // only the rack audit
};

void usage()
{
    std::printf("Usage: vorla-bench [--runs N] [--op-runs N] [--warmup N] [--no-pin] [--part P]\n"
                "Times a plain UDP round trip, the register client and the window's operations\n"
                "against the device simulator on 127.0.0.1 and prints a table (times in us).\n"
                "  --runs N     runs of each single transaction (default 400); also sets\n"
                "               --op-runs to N/5 unless that is given\n"
                "  --op-runs N  runs of each whole operation (default 80)\n"
                "  --warmup N   unmeasured runs before each row (default 5)\n"
                "  --no-pin     let the system place the threads (see below)\n"
                "  --part P     client: the single transactions only; window: the floor and\n"
                "               the whole operations only (for profiling); engine: the\n"
                "               in-process job engine only; station: the station's unit cycle\n"
                "               only; scan: the rack audit only; all (default)\n"
                "By default the program and the simulator's thread share one processor: a\n"
                "round trip between two processors costs tens of microseconds more on some\n"
                "machines, and the system may move the threads between runs.\n");
}

int positiveNumber(const QStringList &args, int &i)
{
    bool ok = false;
    // Takes the argument after the option and moves i past it. A missing value, a value that is
    // not a number, or one below 1 all fail; for example, --runs 0 fails, and so does --runs as
    // the last argument.
    const int value = i + 1 < args.size() ? args.at(i + 1).toInt(&ok) : 0;
    if (!ok || value < 1)
        fail(QStringLiteral("%1 needs a positive number").arg(args.at(i)));
    ++i;
    return value;
}

Options parseOptions(const QStringList &args)
{
    Options options;
    bool operationRunsGiven = false;
    // Index 0 is the program's name.
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--runs")) {
            options.runs = positiveNumber(args, i);
        } else if (arg == QLatin1String("--op-runs")) {
            options.operationRuns = positiveNumber(args, i);
            operationRunsGiven = true;
        } else if (arg == QLatin1String("--warmup")) {
            options.warmup = positiveNumber(args, i);
        } else if (arg == QLatin1String("--no-pin")) {
            options.pin = false;
        } else if (arg == QLatin1String("--part") && i + 1 < args.size()) {
            const QString part = args.at(++i);
            if (part != QLatin1String("all") && part != QLatin1String("client") &&
                part != QLatin1String("window") && part != QLatin1String("engine") &&
                part != QLatin1String("station") && part != QLatin1String("scan"))
                fail(QStringLiteral("--part takes all, client, window, engine, station or scan"));
            // For example, client leaves operations off and window leaves transactions off.
            // engine, station and scan set their flag, and main returns before the other rows. all
            // leaves every flag at its default.
            options.engineOnly = part == QLatin1String("engine");
            options.scanOnly = part == QLatin1String("scan");
            options.stationOnly = part == QLatin1String("station");
            options.transactions = part != QLatin1String("window");
            options.operations = part != QLatin1String("client");
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            usage();
            std::exit(0);
        } else {
            usage();
            fail(QStringLiteral("unknown argument %1").arg(arg));
        }
    }
    // Example: --runs 400 gives 80 operation runs; --runs 3 gives 1, not 0.
    if (!operationRunsGiven && args.contains(QStringLiteral("--runs")))
        options.operationRuns = std::max(1, options.runs / 5);
    return options;
}

// The operations log every transfer to the debug log; printing that to a
// terminal would be timed too. Warnings and worse still reach standard error.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // Messages from the platform plugin's logging categories are dropped as well.
    if (context.category && std::strncmp(context.category, "qt.qpa", 6) == 0)
        return;
    // Said by the offscreen platform for every box and on machines without a
    // session; nothing to do with the figures.
    if (message.contains(QLatin1String("propagateSizeHints")) ||
        message.contains(QLatin1String("XDG_RUNTIME_DIR")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

struct TransactionCase {
    QString name;
    std::function<bool()> run; // one transaction; false when it failed
    Row::Target target;
};

// Runs the cases in turn, one transaction each per round (the starting case
// rotating), so that every row sees the same state of a shared machine.
QList<Row> timeTransactions(const QList<TransactionCase> &cases, int runs, int warmup,
                            KamoSimulator &sim)
{
    const int n = cases.size();
    std::vector<std::vector<double>> times{size_t(n)};
    for (auto &t : times)
        t.reserve(size_t(runs));
    // Warmup rounds run at negative i; they are checked like the others but not recorded.
    for (int i = -warmup; i < runs; ++i) {
        for (int k = 0; k < n; ++k) {
            // The starting case rotates by one each round. At the first round i + warmup is 0, so
            // the cases run in order; at the next round, with four cases, the order is 1, 2, 3, 0.
            const int c = (k + i + warmup) % n;
            sim.clearLog();
            const Clock::time_point start = Clock::now();
            const bool ok = cases.at(c).run();
            const double micros = microsSince(start);
            if (!ok)
                fail(QStringLiteral("%1 failed on run %2").arg(cases.at(c).name).arg(i));
            // The log is cleared just before the run, so exactly one logged transaction is
            // required for every case, the floor rows included.
            if (sim.transactionCount() != 1)
                fail(QStringLiteral("%1: %2 transactions instead of one")
                         .arg(cases.at(c).name)
                         .arg(sim.transactionCount()));
            if (i >= 0)
                times[size_t(c)].push_back(micros);
        }
    }
    QList<Row> rows;
    for (int c = 0; c < n; ++c) {
        Row row;
        row.name = cases.at(c).name;
        row.runs = runs;
        row.time = summarize(times[size_t(c)]);
        row.transactions = 1;
        // Transaction rows show no boxes, so the time outside boxes is the whole median.
        row.restMedian = row.time.median;
        row.target = cases.at(c).target;
        rows << row;
    }
    return rows;
}

QString describeBoxes(const QList<BoxAnswerer::Seen> &seen)
{
    QStringList titles;
    for (const BoxAnswerer::Seen &box : seen)
        titles << QStringLiteral("\"%1\" (icon %2)").arg(box.title).arg(int(box.icon));
    return titles.isEmpty() ? QStringLiteral("no box") : titles.join(QStringLiteral(", "));
}

Row timeOperation(const OperationCase &op, int runs, int warmup, Dialog &window, KamoSimulator &sim,
                  BoxAnswerer &answerer)
{
    // The widgets are found by their object names in the form; a missing one ends the benchmark.
    auto *button = window.findChild<QPushButton *>(QLatin1String(op.button));
    auto *mpcEdit = window.findChild<QLineEdit *>(QStringLiteral("lineEditMpc"));
    auto *initBox = window.findChild<QCheckBox *>(QStringLiteral("check_init_eeprom"));
    auto *ipEdit = window.findChild<QLineEdit *>(QStringLiteral("lineEditIP"));
    if (!button || !mpcEdit || !initBox || !ipEdit)
        fail(QStringLiteral("the window lacks a widget for %1").arg(op.name));

    std::vector<double> times, shownShares, lifeShares, rest;
    int count = -1;
    for (int i = -warmup; i < runs; ++i) {
        sim.resetDevice(op.family, op.eepromBlank); // also clears the log
        mpcEdit->setText(op.file);
        initBox->setChecked(op.initTicked);
        // Never let a click reach anything but the simulator.
        if (parseTargetAddress(ipEdit->text()) != QHostAddress(QHostAddress::LocalHost))
            fail(QStringLiteral("lineEditIP reads \"%1\", not 127.0.0.1").arg(ipEdit->text()));
        // Leftovers of the previous run (deferred deletes, repaints) are not this run's.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        answerer.reset();

        const Clock::time_point start = Clock::now();
        // click() runs the slot synchronously. Each box it opens runs a nested loop in which the
        // answerer's queued click closes it, so the call returns only when the operation has
        // finished.
        button->click();
        const double micros = microsSince(start);

        if (window.kamoClient().targetAddress != QHostAddress(QHostAddress::LocalHost))
            fail(QStringLiteral("%1: the client was aimed elsewhere").arg(op.name));
        // The boxes must match the expected list in number, order, title and icon, and each must
        // have had an Ok button.
        bool boxesAsExpected = answerer.seen.size() == op.boxes.size();
        for (int b = 0; boxesAsExpected && b < op.boxes.size(); ++b) {
            const BoxAnswerer::Seen &seen = answerer.seen.at(b);
            boxesAsExpected = seen.hadOk && seen.icon == op.boxes.at(b).icon &&
                              seen.title == QLatin1String(op.boxes.at(b).title);
        }
        if (!boxesAsExpected)
            fail(QStringLiteral("%1, run %2: unexpected boxes: %3")
                     .arg(op.name)
                     .arg(i)
                     .arg(describeBoxes(answerer.seen)));
        const QString problem = op.verify ? op.verify(sim) : QString();
        if (!problem.isEmpty())
            fail(QStringLiteral("%1, run %2: %3").arg(op.name).arg(i).arg(problem));
        const int logged = sim.transactionCount();
        // The first run, warmup included, sets the count; every later run must log exactly the
        // same number of transactions.
        if (count >= 0 && logged != count)
            fail(QStringLiteral("%1: %2 transactions, before %3")
                     .arg(op.name)
                     .arg(logged)
                     .arg(count));
        count = logged;
        if (i < 0)
            continue;
        times.push_back(micros);
        // Shares are taken per run and only then summarized by their median, not divided as
        // medians.
        shownShares.push_back(answerer.shownMicros / micros);
        lifeShares.push_back(answerer.lifeMicros / micros);
        rest.push_back(micros - answerer.lifeMicros);
    }
    Row row;
    row.name = op.name;
    row.runs = runs;
    row.time = summarize(times);
    row.transactions = count;
    row.boxes = op.boxes.size();
    row.shownShare = summarize(shownShares).median;
    row.lifeShare = summarize(lifeShares).median;
    row.restMedian = summarize(rest).median;
    row.target = Row::Target::WholeOperation;
    return row;
}

// Common device checks after a writing operation.
QString writeDisabledAndClean(const KamoSimulator &sim)
{
    if (sim.writeEnabled())
        return QStringLiteral("EEPROM write enable left on");
    if (!sim.violations().isEmpty())
        return QStringLiteral("%1 protocol violations").arg(sim.violations().size());
    return QString();
}

QString writeRecordFile(const QTemporaryDir &dir, const QString &name, int kind,
                        const QByteArray &productName)
{
    const QByteArray record = makeSampleRecord(kind, productName);
    // Every sample record must have the record size of the device map; any other size ends the
    // benchmark.
    if (record.size() != DeviceMap::MpcRecordSize)
        fail(QStringLiteral("no sample record for %1").arg(QString::fromLatin1(productName)));
    const QString path = QDir(dir.path()).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size())
        fail(QStringLiteral("cannot write %1").arg(path));
    return path;
}

QByteArray formatted(bool present, double value, int decimals)
{
    // Rows without boxes show "-" in the box columns instead of a meaningless zero share.
    return present ? QByteArray::number(value, 'f', decimals) : QByteArray("-");
}

void printRows(const QList<Row> &rows, double floorMedian)
{
    std::printf("%-32s %5s %8s %8s %8s %7s %4s %7s %5s %6s %6s %7s  %s\n", "row (times in us)",
                "runs", "median", "p10", "p90", "MAD", "txns", "x floor", "boxes", "shown%",
                "life%", "rest xf", "target");
    std::printf("%s\n", QByteArray(129, '-').constData());
    for (const Row &row : rows) {
        // The floor is scaled by the row's transaction count, with at least one. Example: with a
        // floor of 20 us, an operation of 10 transactions and a median of 500 us shows 2.5 in the
        // x floor column.
        const double floorTotal = floorMedian * std::max(1, row.transactions);
        QByteArray target = "-";
        if (row.target == Row::Target::PerTransaction) {
            // Example: a read row with a 50 us median over a 20 us floor has a ratio of 2.5, which
            // meets the target of 3.
            const double ratio = row.time.median / floorTotal;
            target = ratio <= TransactionTargetRatio ? "ok   (<= 3x floor)" : "MISS (<= 3x floor)";
        } else if (row.target == Row::Target::WholeOperation) {
            target = row.time.median < OperationTargetMicros ? "ok   (< 20 ms)" : "MISS (< 20 ms)";
        }
        const bool boxes = row.boxes > 0;
        std::printf("%-32s %5d %8.1f %8.1f %8.1f %7.1f %4d %7.2f %5d %6s %6s %7s  %s\n",
                    qPrintable(row.name), row.runs, row.time.median, row.time.p10, row.time.p90,
                    row.time.mad, row.transactions, row.time.median / floorTotal, row.boxes,
                    formatted(boxes, row.shownShare * 100.0, 1).constData(),
                    formatted(boxes, row.lifeShare * 100.0, 1).constData(),
                    formatted(boxes, row.restMedian / floorTotal, 2).constData(),
                    target.constData());
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // A child of the engine's memory rows: no window, no other rows.
    if (argc > 1 && std::strcmp(argv[1], "--engine-memory") == 0)
        return engineMemoryChild(argc, argv);
    // The offscreen platform is used only when no platform is already set, so a chosen one is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application object exists, so messages printed during its start are
    // filtered too.
    qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    const Options options = parseOptions(QCoreApplication::arguments());
    // The engine, station and scan parts return before the simulator and the window are created.
    if (options.engineOnly) {
        benchEngine(options.operationRuns);
        return 0;
    }
    if (options.stationOnly) {
        benchStation(options.operationRuns);
        return 0;
    }
    if (options.scanOnly) {
        benchScan(options.operationRuns);
        return 0;
    }

    // Before the simulator's thread exists, so that it inherits the mask.
    int pinnedCpu = -1;
    if (options.pin) {
        // The mask is set for the calling thread, and threads created later inherit it. When no
        // processor can be set, pinnedCpu stays -1 and the header says the threads were placed by
        // the system.
        const int cpu = sched_getcpu();
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (cpu >= 0 && sched_setaffinity(0, sizeof set, &set) == 0)
            pinnedCpu = cpu;
        else
            std::fprintf(stderr, "vorla-bench: could not pin to one processor, running unpinned\n");
    }

    // A non-blank XG device; port 0 lets the system choose a free port, which sim.port() reports
    // afterwards.
    KamoSimulator sim(KamoSimulator::Family::Xg, false);
    if (!sim.start(QHostAddress(QHostAddress::LocalHost), 0))
        fail(QStringLiteral("the simulator could not bind to 127.0.0.1"));

    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary directory"));
    // Kind 2 gives the XG record and kind 1 the 100/1000M one. The in-memory copies below are what
    // the verifiers compare the device's contents with.
    const QString xgFile = writeRecordFile(dir, QStringLiteral("bench.mpcx"), 2, "BENCHXG");
    const QString gigabitFile = writeRecordFile(dir, QStringLiteral("bench.mpc"), 1, "BENCH1");
    const QByteArray xgRecord = makeSampleRecord(2, "BENCHXG");
    const QByteArray gigabitRecord = makeSampleRecord(1, "BENCH1");

    QList<Row> rows;

    // (a) The floor: a connected POSIX socket, one request and its reply.
    // For comparison also with a socket opened and closed per request, as the
    // client does. (b) The client on its own.
    RawPeer peer(sim.port());
    if (!peer.open())
        fail(QStringLiteral("cannot open a UDP socket to 127.0.0.1"));
    // Not opened here: its row opens and closes it on every run.
    RawPeer freshPeer(sim.port());
    QVoAmo client;
    client.targetAddress = QHostAddress(QHostAddress::LocalHost);
    client.targetPort = sim.port();
    const QByteArray data(WriteLength, '\x5A');
    const QList<TransactionCase> transactions = {
        {QStringLiteral("raw UDP read request (floor)"), [&peer] { return peer.roundTrip(); },
         Row::Target::None},
        {QStringLiteral("raw UDP, socket per request"),
         [&freshPeer] {
             const bool ok = freshPeer.open() && freshPeer.roundTrip();
             freshPeer.close();
             return ok;
         },
         Row::Target::None},
        {QStringLiteral("QVoAmo::read 4 bytes"),
         [&client] {
             char tag[ReadLength] = {};
             return client.read(DeviceMap::TypeTagAddress, tag, ReadLength) == ReadLength &&
                    std::memcmp(tag, DeviceMap::XgTypeTag, ReadLength) == 0;
         },
         Row::Target::PerTransaction},
        {QStringLiteral("QVoAmo::write 16 bytes"),
         [&client, &data] {
             return client.write(ScratchAddress, data.constData(), WriteLength) == WriteLength;
         },
         Row::Target::PerTransaction},
    };
    // With the client rows off, only the floor row runs, since every later ratio needs its median.
    rows << timeTransactions(options.transactions ? transactions : transactions.mid(0, 1),
                             options.runs, options.warmup, sim);
    peer.close();
    const double floorMedian = rows.first().time.median;
    // Checked only when the write row has run.
    if (options.transactions && sim.memory(ScratchAddress, WriteLength) != data)
        fail(QStringLiteral("the client's write did not reach the simulator's memory"));

    // (c) Whole operations in the real window, every box answered with Ok.
    Dialog window;
    // The window's form is aimed at the simulator; timeOperation checks the IP text again before
    // every click.
    window.findChild<QLineEdit *>(QStringLiteral("lineEditIP"))
        ->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("lineEditUDP"))
        ->setText(QString::number(sim.port()));
    window.show();
    QCoreApplication::processEvents();
    BoxAnswerer answerer;
    // Installed on the whole application because the boxes have no parent and would not pass
    // through a filter on the window.
    app.installEventFilter(&answerer);

    // Only the first part of the record is compared with the EEPROM, and then the common write
    // checks apply.
    const auto xgRecordWritten = [xgRecord](const KamoSimulator &s) {
        const QByteArray eeprom = s.eeprom();
        if (eeprom.left(DeviceMap::XgRecordFirstPart) !=
            xgRecord.left(DeviceMap::XgRecordFirstPart))
            return QStringLiteral("the record is not in the EEPROM");
        return writeDisabledAndClean(s);
    };
    const auto gigabitRecordWritten = [gigabitRecord](const KamoSimulator &s) {
        const QByteArray image =
            s.memory(DeviceMap::GigabitImageAddress, DeviceMap::GigabitImageSize);
        if (image.mid(DeviceMap::GigabitRecordFirstOffset, DeviceMap::GigabitRecordFirstPart) !=
            gigabitRecord.left(DeviceMap::GigabitRecordFirstPart))
            return QStringLiteral("the record is not in the EEPROM");
        return writeDisabledAndClean(s);
    };
    const auto cleared = [](const KamoSimulator &s) {
        const QByteArray range =
            s.memory(DeviceMap::ClearStart, DeviceMap::ClearChunks * DeviceMap::ClearChunkSize);
        // Every byte of the cleared chunks must equal the blank byte.
        if (range.count(char(DeviceMap::BlankByte)) != range.size())
            return QStringLiteral("the record range is not erased");
        return writeDisabledAndClean(s);
    };

    using Family = KamoSimulator::Family;
    // Both XG write cases expect the same two boxes; they differ only in whether the simulated
    // EEPROM starts blank.
    const QList<OperationCase> operations = {
        {QStringLiteral("Check"),
         Family::Xg,
         false,
         false,
         xgFile,
         "Check",
         {{"OK", QMessageBox::Information}},
         writeDisabledAndClean},
        {QStringLiteral("XG Write with initialization"),
         Family::Xg,
         true,
         false,
         xgFile,
         "Write_MPCX",
         {{"Confirmation for Device Updating", QMessageBox::Information},
          {"EEPROM Initialize Information.", QMessageBox::Information}},
         xgRecordWritten},
        {QStringLiteral("XG Write without initialization"),
         Family::Xg,
         false,
         false,
         xgFile,
         "Write_MPCX",
         {{"Confirmation for Device Updating", QMessageBox::Information},
          {"EEPROM Initialize Information.", QMessageBox::Information}},
         xgRecordWritten},
        {QStringLiteral("100/1000M Write"),
         Family::Gigabit,
         false,
         false,
         gigabitFile,
         "Write_MPCX",
         {{"Updating the Device Confirmation", QMessageBox::Information},
          {"MPC Updated Successfully!", QMessageBox::Information}},
         gigabitRecordWritten},
        {QStringLiteral("Clear"),
         Family::Xg,
         false,
         false,
         xgFile,
         "ClearMPC",
         {{"Confirm License Cancellation", QMessageBox::Question},
          {"MPC Updated Successfully!", QMessageBox::Information}},
         cleared},
    };
    for (const OperationCase &op : operations) {
        // With the window rows off, no operation runs and the table holds only transaction rows.
        if (!options.operations)
            break;
        rows << timeOperation(op, options.operationRuns, options.warmup, window, sim, answerer);
    }
    // Removed before printing, so boxes shown by the later benchmarks are not answered or timed by
    // this filter.
    app.removeEventFilter(&answerer);

    std::printf("vorla-bench: Qt %s, platform %s, simulator on 127.0.0.1:%u, %s\n", qVersion(),
                qPrintable(QGuiApplication::platformName()), unsigned(sim.port()),
                pinnedCpu >= 0
                    ? qPrintable(QStringLiteral("all threads on processor %1").arg(pinnedCpu))
                    : "threads placed by the system");
    std::printf(
        "x floor: median / (txns x floor median, %.1f us). shown%%: median share of a run with a\n"
        "box shown (Show to Hide event); life%%: the same from each box's construction to its\n"
        "destruction; rest xf: median run time outside the boxes' lives / (txns x floor).\n\n",
        floorMedian);
    printRows(rows, floorMedian);
    // The remaining benchmarks print their own tables after this one, each with the operation run
    // count.
    benchCommandLine(options.operationRuns);
    benchEngine(options.operationRuns);
    benchStation(options.operationRuns);
    benchScan(options.operationRuns);
    return 0;
}
