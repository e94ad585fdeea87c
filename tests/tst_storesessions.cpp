// The store as many workers of one process use it: one session per engine
// worker, kept across its jobs and opened again after a lost connection;
// SQLite writes of several threads taking turns, each synced before it is
// reported done.

#include "engine.h"
#include "harness/pgserver.h"
#include "recordstore.h"

#include <QFile>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace Production;

namespace
{

// On a worker thread, which has no event loop to spin.
bool waitUntil(const std::function<bool()> &done)
{
    for (int waited = 0; !done(); waited += 10) {
        if (waited > 30000)
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace

class tst_StoreSessions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void workersKeepOneSession_data();
    void workersKeepOneSession();
    void unsyncedLogIsAFailure();

private:
    QString newStore(const QString &backend, RecordStore &store);
    int attempts(const QString &url);

    QTemporaryDir dir;
    std::unique_ptr<PgServer> pg;
    int stores = 0;
};

void tst_StoreSessions::initTestCase()
{
    QVERIFY(dir.isValid());
    pg.reset(new PgServer);
    QVERIFY2(pg->isRunning(), qPrintable(pg->error()));
}

void tst_StoreSessions::cleanupTestCase()
{
    pg.reset();
}

QString tst_StoreSessions::newStore(const QString &backend, RecordStore &store)
{
    const QString name = QStringLiteral("sessions%1").arg(++stores);
    QString url = QStringLiteral("sqlite:") + dir.filePath(name + QStringLiteral(".sqlite"));
    if (backend == QLatin1String("postgresql")) {
        QString error;
        url = pg->createDatabase(name, &error);
        if (url.isEmpty())
            qWarning("PostgreSQL cannot be used: %s", qPrintable(error));
    }
    const StoreResult opened = store.open(url, OpenMode::Create);
    if (!opened.ok())
        qWarning("%s", qPrintable(opened.error));
    return opened.ok() ? url : QString();
}

int tst_StoreSessions::attempts(const QString &url)
{
    RecordStore reader;
    if (!reader.open(url).ok())
        return -1;
    EventFilter filter;
    filter.kinds = QStringList{QStringLiteral("attempt")};
    const EventList events = reader.events(filter);
    return events.ok() ? events.rows.size() : -1;
}

void tst_StoreSessions::workersKeepOneSession_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("restartServer");
    QTest::newRow("sqlite") << "sqlite" << false;
    QTest::newRow("postgresql") << "postgresql" << false;
    // The server restarts midway: the workers' next jobs find their store again.
    QTest::newRow("postgresql, server restarted") << "postgresql" << true;
}

// Each worker opens the store once and keeps it; every job's write is
// there afterwards, whichever worker made it.
void tst_StoreSessions::workersKeepOneSession()
{
    QFETCH(QString, backend);
    QFETCH(bool, restartServer);
    // A server of its own, to restart.
    std::unique_ptr<PgServer> own(restartServer ? new PgServer : nullptr);
    PgServer *restart = own.get();
    if (restart)
        std::swap(own, pg);
    RecordStore planner;
    const QString url = newStore(backend, planner);
    if (restart)
        std::swap(own, pg);
    QVERIFY(!url.isEmpty());
    constexpr int Jobs = 24;
    constexpr int Workers = 3;
    Engine::Options options;
    options.jobs = Workers;
    options.store = WorkerStoreTarget{planner.url(), planner.storeId()};
    planner.close();

    QMutex mutex;
    QSet<const RecordStore *> sessions;
    std::atomic<bool> restarted{false};
    std::atomic<int> doneBefore{0}; // jobs before the restarting one that ended
    const auto sessionCount = [&] {
        const QMutexLocker lock(&mutex);
        return sessions.size();
    };
    const auto job = [&](JobContext &context) {
        JobResult result;
        // The jobs after the restart wait for it, so that the other workers'
        // sessions meet a server that ended them.
        if (restart && context.index() > Jobs / 2 && !waitUntil([&] { return restarted.load(); }))
            result.error = QStringLiteral("no restart");
        QString error;
        RecordStore *store = context.store() ? context.store()->get(&error) : nullptr;
        if (!store) {
            result.error = error.isEmpty() ? QStringLiteral("no store session") : error;
            return result;
        }
        {
            const QMutexLocker lock(&mutex);
            sessions.insert(store);
        }
        AttemptEvent attempt;
        attempt.unit = QStringLiteral("unit %1").arg(context.index());
        attempt.result = QStringLiteral("done");
        const StoreResult recorded = store->recordAttempt(attempt);
        if (!recorded.ok())
            result.error = recorded.error;
        if (context.index() < Jobs / 2)
            ++doneBefore;
        // The server restarts under every worker's idle session: none of the
        // jobs before is cut off in its statement by it.
        if (restart && context.index() == Jobs / 2) {
            if (!waitUntil(
                    [&] { return sessionCount() == Workers && doneBefore.load() == Jobs / 2; }) ||
                !(restart->stop(true) && restart->startAgain()))
                result.error = QStringLiteral("the server did not restart: ") + restart->error();
            restarted = true;
        }
        return result;
    };
    QStringList errors;
    int reported = 0;
    Engine(options).run(Jobs, job, [&](int index, JobResult &result) {
        ++reported;
        if (result.status != JobStatus::Finished || !result.error.isEmpty())
            errors << QStringLiteral("job %1: %2").arg(index).arg(result.error);
    });
    QCOMPARE(reported, Jobs);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(sessions.size() <= Workers, qPrintable(QString::number(sessions.size())));
    QCOMPARE(attempts(url), Jobs);
}

// A commit the log cannot be synced for is not reported done: here the log
// file was deleted under the open store, so its writes reach no file.
void tst_StoreSessions::unsyncedLogIsAFailure()
{
    RecordStore store;
    const QString url = newStore(QStringLiteral("sqlite"), store);
    QVERIFY(!url.isEmpty());
    AttemptEvent attempt;
    attempt.unit = QStringLiteral("unit 1");
    attempt.result = QStringLiteral("done");
    const StoreResult first = store.recordAttempt(attempt);
    QVERIFY2(first.ok(), qPrintable(first.error));
    QVERIFY(QFile::remove(store.url().path + QStringLiteral("-wal")));
    const StoreResult lost = store.recordAttempt(attempt);
    QCOMPARE(lost.failure, StoreFailure::Database);
    QVERIFY2(lost.error.contains(QStringLiteral("could not be synced")), qPrintable(lost.error));
}

QTEST_GUILESS_MAIN(tst_StoreSessions)
#include "tst_storesessions.moc"
