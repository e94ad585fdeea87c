/*
 * Runs a Production::Station loop on a QThread made afresh by each start() and stands as its front
 * end. The loop calls the private overrides from its own thread: most re-emit what they are told
 * as signals, while waitForSerial() and acknowledgeFailure() block on serialMutex and serialGiven
 * until the window's thread calls submitSerial(), acknowledge() or requestStop(). The serial
 * question's state (serialAsked, serialGivenYet, serial) and acknowledged are shared between both
 * threads under serialMutex. stopping is atomic and is also set under the mutex, so that no waiter
 * misses it.
 */
#include "stationrunner.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

StationRunner::StationRunner(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<Production::StationPhase>();
    qRegisterMetaType<Production::UnitResult>();
    qRegisterMetaType<QMap<QString, int>>();
}

StationRunner::~StationRunner()
{
    // Wakes any wait of the loop so that it can return; the join then has to finish before the
    // QThread is freed, because the loop's lambda holds this.
    requestStop();
    if (thread) {
        thread->wait();
        delete thread;
    }
}

bool StationRunner::start(const Production::StationSettings &settings)
{
    if (isRunning())
        return false;
    // A thread from an earlier run that is no longer running is joined and freed before a new one
    // replaces it.
    if (thread) {
        thread->wait(); // it may still be finishing
        delete thread;
    }
    // No loop thread runs at this point, so the question's state is reset before the new loop can
    // read it.
    stopping = false;
    serial.clear();
    serialAsked = false;
    serialGivenYet = false;
    acknowledged = false;
    // settings is copied into the lambda; the Station lives on the new thread's stack, and its
    // result goes to the atomic exitCode, read by the finished handler.
    thread = QThread::create([this, settings] {
        Production::Station station(settings, *this);
        exitCode = station.run();
    });
    thread->setObjectName(QStringLiteral("station loop"));
    // Queued to this object's thread, once the loop has returned.
    connect(thread, &QThread::finished, this, [this] { emit finished(exitCode); });
    thread->start();
    return true;
}

bool StationRunner::isRunning() const
{
    return thread && thread->isRunning();
}

void StationRunner::requestStop()
{
    QMutexLocker lock(&serialMutex);
    stopping = true;
    // Set and woken under the mutex: a waiter either sees stopping before it waits, or is already
    // waiting and is woken.
    serialGiven.wakeAll();
}

void StationRunner::submitSerial(const QString &text)
{
    QMutexLocker lock(&serialMutex);
    // A serial typed after the question was withdrawn belongs to no unit.
    if (!serialAsked || serialGivenYet || text.isEmpty())
        return;
    // A second serial given before the loop takes the first is ignored, because serialGivenYet is
    // then already set.
    serial = text;
    serialGivenYet = true;
    serialGiven.wakeAll();
}

void StationRunner::phaseChanged(Production::StationPhase value)
{
    if (value == Production::StationPhase::AskingSerial) {
        QMutexLocker lock(&serialMutex);
        // Told again while the question is open: nothing new to show.
        if (serialAsked)
            return;
        // Opening the question drops any serial left from earlier.
        serial.clear();
        serialGivenYet = false;
        serialAsked = true;
    }
    // Emitted after the lock is released.
    emit phase(value);
    if (value == Production::StationPhase::AskingSerial)
        emit serialWanted();
}

void StationRunner::poolChanged(const QMap<QString, int> &available, bool low)
{
    emit pool(available, low);
}

bool StationRunner::waitForSerial(int waitMs, QString *given)
{
    QMutexLocker lock(&serialMutex);
    // The deadline is fixed once, so a wake for acknowledge() or stop only shortens the wait: with
    // waitMs 500 and a wake at 200 ms, the loop waits the remaining 300. A negative waitMs becomes
    // 0.
    QDeadlineTimer deadline(qMax(0, waitMs));
    while (!serialGivenYet && !stopping)
        if (!serialGiven.wait(&serialMutex, deadline))
            break;
    // A stop wins over a serial given at the same time.
    if (!serialGivenYet || stopping)
        return false;
    *given = serial;
    // Taken by the loop: a refusal opens the question again.
    serialGivenYet = false;
    serialAsked = false;
    return true;
}

void StationRunner::serialWithdrawn()
{
    {
        QMutexLocker lock(&serialMutex);
        // Closing the question makes submitSerial() ignore a late scan.
        serialAsked = false;
        serialGivenYet = false;
        serial.clear();
    }
    emit serialDropped();
}

void StationRunner::serialRefused(const QString &why)
{
    {
        QMutexLocker lock(&serialMutex);
        serial.clear();
        // The question stays open for another scan; serialGivenYet was already cleared when
        // waitForSerial() took the serial.
        serialAsked = true;
    }
    emit serialNotTaken(why);
    emit serialWanted();
}

void StationRunner::unitFinished(const Production::UnitResult &result)
{
    {
        // Before the window shows it: an acknowledgement is of this result.
        QMutexLocker lock(&serialMutex);
        acknowledged = false;
    }
    emit unit(result);
}

bool StationRunner::acknowledgeFailure()
{
    QMutexLocker lock(&serialMutex);
    // Shares serialGiven with the serial question; each waiter checks its own flag again after
    // every wake.
    emit acknowledgementWanted();
    while (!acknowledged && !stopping)
        serialGiven.wait(&serialMutex);
    // False only when the run is being stopped.
    return !stopping;
}

void StationRunner::acknowledge()
{
    QMutexLocker lock(&serialMutex);
    acknowledged = true;
    serialGiven.wakeAll();
}

void StationRunner::warning(const QString &text)
{
    emit warned(text);
}

bool StationRunner::stopRequested()
{
    // Read without the mutex: the flag is atomic.
    return stopping;
}
