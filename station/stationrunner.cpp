#include "stationrunner.h"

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
    if (thread) {
        thread->wait(); // it may still be finishing
        delete thread;
    }
    stopping = false;
    serial.clear();
    serialWaiting = false;
    acknowledged = false;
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
    serialGiven.wakeAll();
}

void StationRunner::submitSerial(const QString &text)
{
    QMutexLocker lock(&serialMutex);
    if (!serialWaiting || text.isEmpty())
        return;
    serial = text;
    serialWaiting = false;
    serialGiven.wakeAll();
}

void StationRunner::phaseChanged(Production::StationPhase value)
{
    emit phase(value);
}

void StationRunner::poolChanged(const QMap<QString, int> &available, bool low)
{
    emit pool(available, low);
}

QString StationRunner::askSerial()
{
    QMutexLocker lock(&serialMutex);
    serial.clear();
    serialWaiting = true;
    emit serialWanted();
    while (serialWaiting && !stopping)
        serialGiven.wait(&serialMutex);
    serialWaiting = false;
    return stopping ? QString() : serial;
}

void StationRunner::serialRefused(const QString &why)
{
    emit serialNotTaken(why);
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
    emit acknowledgementWanted();
    while (!acknowledged && !stopping)
        serialGiven.wait(&serialMutex);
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
    return stopping;
}
