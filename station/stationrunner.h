#ifndef STATIONRUNNER_H
#define STATIONRUNNER_H

#include "station.h"

#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <atomic>

class QThread;

Q_DECLARE_METATYPE(Production::StationPhase)
Q_DECLARE_METATYPE(Production::UnitResult)

// Runs the station loop on a thread of its own and is its front end: every
// call of the loop comes out as a signal, delivered queued on the thread this
// object lives in. The AskingSerial phase opens the serial question;
// waitForSerial() waits a slice of time for submitSerial(), and a withdrawn
// question drops a serial not yet taken. acknowledgeFailure() blocks the loop
// until acknowledge() or requestStop().
class StationRunner : public QObject, public Production::StationFrontEnd
{
    Q_OBJECT
public:
    explicit StationRunner(QObject *parent = nullptr);
    ~StationRunner() override; // stops the loop and waits for it

    bool start(const Production::StationSettings &settings);
    bool isRunning() const;
    void requestStop();
    void submitSerial(const QString &serial);
    // The operator has seen the last FAIL; taken before or after the unit's removal.
    void acknowledge();

signals:
    void phase(Production::StationPhase phase);
    void pool(const QMap<QString, int> &available, bool low);
    void serialWanted();
    void serialNotTaken(const QString &why);
    // The unit was removed while its serial was asked: nothing of it counts.
    void serialDropped();
    void unit(const Production::UnitResult &result);
    // The failed unit is gone; the loop waits for acknowledge().
    void acknowledgementWanted();
    void warned(const QString &text);
    void finished(int exitCode);

private:
    // The loop's side.
    void phaseChanged(Production::StationPhase phase) override;
    void poolChanged(const QMap<QString, int> &available, bool low) override;
    bool waitForSerial(int waitMs, QString *serial) override;
    void serialWithdrawn() override;
    void serialRefused(const QString &why) override;
    void unitFinished(const Production::UnitResult &result) override;
    bool acknowledgeFailure() override;
    void warning(const QString &text) override;
    bool stopRequested() override;

    QThread *thread = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<int> exitCode{0};
    QMutex serialMutex;
    QWaitCondition serialGiven;
    bool serialAsked = false; // the question is open
    bool serialGivenYet = false;
    QString serial;
    bool acknowledged = false; // of the last FAIL
};

#endif // STATIONRUNNER_H
