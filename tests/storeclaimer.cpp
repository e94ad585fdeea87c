// storeclaimer: one claimant process for the record store's race tests.
//   storeclaimer URL next FAMILY START_MS    claim and install until the pool is dry;
//                                            prints each record's SHA-256, then "none left"
//   storeclaimer URL record HEX START_MS     claims these record bytes: "won SHA" or
//                                            "refused REASON" (exit 3)
//   storeclaimer URL hold FAMILY [UNIT]      claims one record, prints it, and waits to be killed
//   storeclaimer URL reserve FAMILY N START_MS  reserves N records at once: "reserved SHA..."
//                                            or "none left"
// START_MS is a wall-clock time (ms since the epoch) to wait for after opening
// the store, so that every claimant starts at the same moment.

#include "recordstore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace
{

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int fail(const QString &error)
{
    std::fputs(qPrintable(error + QLatin1Char('\n')), stderr);
    return 2;
}

void waitUntil(const QString &startMs)
{
    const qint64 wait = startMs.toLongLong() - QDateTime::currentMSecsSinceEpoch();
    if (wait > 0)
        QThread::msleep(static_cast<unsigned long>(wait));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3)
        return fail(QStringLiteral("usage: storeclaimer URL next|record|hold|reserve ..."));
    RecordStore store;
    StoreActor actor = StoreActor::fromEnvironment();
    actor.station = QStringLiteral("claimer-%1").arg(getpid());
    store.setActor(actor);
    const StoreResult opened = store.open(args.at(0));
    if (!opened.ok())
        return fail(opened.error);
    const QString mode = args.at(1);

    if (mode == QLatin1String("next") && args.size() == 4) {
        waitUntil(args.at(3));
        for (int n = 0;; ++n) {
            EventDetails details;
            details.unit = QStringLiteral("%1-%2").arg(actor.station).arg(n);
            const ClaimResult claim = store.claimNext(args.at(2), QString(), details);
            if (claim.failure == StoreFailure::NoneLeft) {
                say(QStringLiteral("none left"));
                return 0;
            }
            if (!claim.ok())
                return fail(claim.error);
            say(claim.record.sha256);
            const StoreResult finished =
                store.finishClaim(claim.claimId, ClaimEnd::Installed, details);
            if (!finished.ok())
                return fail(finished.error);
        }
    }
    if (mode == QLatin1String("record") && args.size() == 4) {
        const QByteArray bytes = QByteArray::fromHex(args.at(2).toLatin1());
        EventDetails details;
        details.unit = actor.station;
        waitUntil(args.at(3));
        const ClaimResult claim =
            store.claimRecord(bytes, QStringLiteral("raced.mpcx"), details, false);
        if (claim.failure == StoreFailure::Refused) {
            say(QStringLiteral("refused ") + claim.error);
            return 3;
        }
        if (!claim.ok())
            return fail(claim.error);
        say(QStringLiteral("won ") + claim.record.sha256);
        return 0;
    }
    if (mode == QLatin1String("hold") && (args.size() == 3 || args.size() == 4)) {
        EventDetails details;
        details.unit = args.size() == 4 ? args.at(3) : QStringLiteral("held-unit");
        const ClaimResult claim = store.claimNext(args.at(2), QString(), details);
        if (!claim.ok())
            return fail(claim.error);
        say(claim.record.sha256);
        for (;;)
            pause();
    }
    if (mode == QLatin1String("reserve") && args.size() == 5) {
        waitUntil(args.at(4));
        const Reservation reserved =
            store.reserveRecords(args.at(2), QString(), args.at(3).toInt(), EventDetails());
        if (reserved.failure == StoreFailure::NoneLeft) {
            say(QStringLiteral("none left"));
            return 0;
        }
        if (!reserved.ok())
            return fail(reserved.error);
        QStringList shas;
        for (const ClaimResult &claim : reserved.claims)
            shas << claim.record.sha256;
        say(QStringLiteral("reserved ") + shas.join(QLatin1Char(' ')));
        return 0;
    }
    if (mode == QLatin1String("reserve") && args.size() == 5) {
        waitUntil(args.at(4));
        const Reservation reserved =
            store.reserveRecords(args.at(2), QString(), args.at(3).toInt(), EventDetails());
        if (reserved.failure == StoreFailure::NoneLeft) {
            say(QStringLiteral("none left"));
            return 0;
        }
        if (!reserved.ok())
            return fail(reserved.error);
        QStringList shas;
        for (const ClaimResult &claim : reserved.claims)
            shas << claim.record.sha256;
        say(QStringLiteral("reserved ") + shas.join(QLatin1Char(' ')));
        return 0;
    }
    return fail(QStringLiteral("usage: storeclaimer URL next|record|hold|reserve ..."));
}
