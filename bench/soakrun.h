#ifndef SOAKRUN_H
#define SOAKRUN_H

// The fault soak's run: its options, fixtures and units, and the object that
// drives the processes, injects the faults and keeps the history.

#include "kamosimulator.h"
#include "pgserver.h"
#include "recordstore.h"
#include "soakcheck.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <random>
#include <vector>

namespace SoakBench
{

using Family = KamoSimulator::Family;
using FaultKind = KamoSimulator::FaultKind;

struct Options {
    QString backend = QStringLiteral("sqlite");
    int durationS = 60;
    quint64 seed = 0;
    bool seedGiven = false;
    int stations = 4;
    int batchUnits = 4;
    int writers = 2;
    double faultsPerMinute = 40;
    int timeoutMs = 300;
    QString program; // vorla-mpc
    bool unstoredDisable = false;
    QString historyPath; // empty: soak-history-SEED-BACKEND.json here
};

enum class FixtureKind { Station, Batch, Write };

struct Fixture {
    FixtureKind kind = FixtureKind::Write;
    QString name; // "127.0.0.1:PORT"
    std::unique_ptr<KamoSimulator> sim;
    int unit = -1;      // index into units, -1: empty
    int generation = 0; // counts unit changes: a glitch's end applies to its own unit
    bool swapping = false;
    int process = -1; // index into commands of the process working here (stations)
    QProcess *station = nullptr;
};

struct UnitState {
    QString serial;
    bool xg = true;
    QByteArray eeprom; // while out of a fixture
    int fixture = -1;  // where it is, -1: on the shelf
    int stay = -1;     // its open stay
};

class SoakRun : public QObject
{
public:
    // Two streams from the seed: the faults' schedule stays the same
    // whatever the units' timing draws, and the other way round.
    explicit SoakRun(const Options &o) : o(o), rng(o.seed), unitRng(o.seed ^ 0x9e3779b97f4a7c15ULL)
    {
    }

    int run();

private:
    bool startLine();
    int finish();

private:
    qint64 now() const { return clock.elapsed(); }
    // Draws for the faults.
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // Draws for the units and the pace of the line.
    double unitUniform() { return std::uniform_real_distribution<double>(0, 1)(unitRng); }
    int unitPick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(unitRng); }
    int fixtureIndex(const QString &name) const
    {
        for (size_t f = 0; f < fixtures.size(); ++f)
            if (fixtures[f].name == name)
                return int(f);
        return -1;
    }
    void note(int fixture, const QString &text)
    {
        history.notes.append(
            {now(), fixture < 0 ? QString() : fixtures[size_t(fixture)].name, text});
    }

    bool setUpStore(QString *error);
    bool importLot(const QString &family, int count, QString *error);
    void settleLots();
    void topUp();

    void insertUnit(int f);
    void removeUnit(int f);
    int startCommand(const QString &kind, const QStringList &arguments, int fixture,
                     const QMap<QString, QString> &units);
    void readOutput(int command);
    void readErrors(int command);
    void scanAgain(int command);
    void finished(int command, int exitCode, QProcess::ExitStatus status);

    void startStation(int f);
    void stationResult(int f);
    void waitForEmptyFixture(int f, int generation, qint64 since);
    void startBatch();
    void startWrite(int f);

    void scheduleFault();
    void injectFault();
    bool tryFault(const QString &kind);
    bool deviceFault();
    bool writeEnableFault();
    void pullAfterEnable(int f, int generation, qint64 since);
    bool intrude();
    void pullUnit(int f, const QString &why);
    bool signalProcess(bool kill);
    bool stopServer();
    void startServerAgain();
    bool lockFile();

    void wind();
    bool collectStore(QString *error);
    void report(const QVector<Soak::Violation> &violations);
    void reportProcesses() const;
    void reportFaults() const;
    void reportStations() const;
    void reportPauses() const;
    QString saveHistory() const;

    Options o;
    std::mt19937_64 rng;
    std::mt19937_64 unitRng;
    QElapsedTimer clock;
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/vorla-soak-XXXXXX")};
    std::unique_ptr<PgServer> pg;
    bool serverDown = false;
    int openOutage = -1; // index into history.outages while the server is down
    QString storeUrl;
    QString sqlitePath;
    RecordStore store; // the soak's own imports and top-ups

    std::vector<Fixture> fixtures;
    std::vector<UnitState> units;
    std::vector<QProcess *> processes; // by command index
    std::vector<QByteArray> pendingOutput;
    std::vector<int> batchFixtures;
    bool batchRunning = false;
    bool ending = false;
    int running = 0;
    int lotNumber = 0;
    quint32 recordNumber = 0;
    QMap<QString, QVector<ImportItem>> unsettledLots; // by lot name: to import again
    QMap<QString, int> faultCounts;                   // by what was injected
    QMap<QString, int> drawn;                         // by kind of fault
    QMap<QString, int> injected;                      // by kind of fault
    int faultsInjected = 0;
    QDateTime startedAt; // the wall clock at the soak's time 0

    Soak::History history;
};

QString fixtureName(quint16 port);

// The whole history as JSON, to be kept beside the verdict.
QJsonObject historyJson(const Soak::History &history);

} // namespace SoakBench

#endif // SOAKRUN_H
