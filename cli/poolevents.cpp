// vorla-mpc pool events: every event of the store in order, one JSON line
// each, for the plant's own systems. --after resumes after the id of the
// last line a reader kept; --follow goes on with the events as they are
// added, until a stop signal, and outlives a restart of the database.

#include "clitext.h"
#include "commandline.h"
#include "commands.h"
#include "eventreports.h"
#include "output.h"
#include "recordstore.h"
#include "terminaloperator.h"

#include <QThread>

#include <cerrno>
#include <cstdio>

using namespace Cli;

namespace
{

// How long a follower waits with nothing new before it asks whether its
// connection still reaches the store.
constexpr int QuietCheckMs = 30000;

bool stopped()
{
    return cliStopSignal != 0;
}

// Standard output, written as the events come; false once it is closed.
class EventOutput
{
public:
    bool add(const QString &line)
    {
        buffer += line.toUtf8();
        return buffer.size() < 64 * 1024 || flush();
    }
    bool flush()
    {
        const bool written =
            buffer.isEmpty() || std::fwrite(buffer.constData(), 1, size_t(buffer.size()), stdout) ==
                                    size_t(buffer.size());
        buffer.clear();
        if ((!written || std::fflush(stdout) != 0) && !closed) {
            closed = true;
            reason = errno;
        }
        return !closed;
    }
    bool isClosed() const { return closed; }
    // A reader that went away (a pipe closed) is the end of the stream,
    // not a failure.
    int exitCode() const { return closed && reason != EPIPE ? int(ExitFile) : int(ExitDone); }

private:
    QByteArray buffer;
    bool closed = false;
    int reason = 0;
};

// The events after *last, written; *last follows them.
StoreResult writeEventsAfter(RecordStore &store, qint64 *last, EventOutput &out)
{
    // Every event committed so far gets its place in the chain first.
    const StoreResult sealed = store.sealHistory();
    if (!sealed.ok())
        return sealed;
    EventFilter filter;
    filter.afterId = *last;
    const StoreResult read = store.eachEvent(filter, [&](const EventRow &row) {
        if (out.isClosed())
            return;
        out.add(eventStreamLine(row));
        *last = row.id;
    });
    out.flush();
    return read;
}

// The store opened again after a lost connection, waiting while it cannot
// be reached; false when it is another store now or a stop came.
bool reconnect(RecordStore &store, const StoreResult &lost)
{
    printError(QStringLiteral("%1; waiting for the record store").arg(lost.error));
    while (!stopped()) {
        const StoreResult again = store.reopen();
        if (again.failure == StoreFailure::Refused) {
            printError(again.error);
            return false;
        }
        if (again.ok()) {
            printError(QStringLiteral("the record store is reachable again"));
            return true;
        }
        QThread::msleep(500);
    }
    return false;
}

int follow(RecordStore &store, qint64 last, EventOutput &out)
{
    bool listening = false;
    for (;;) {
        // Listening before reading: nothing added in between is missed.
        StoreResult step = listening ? StoreResult() : store.listenForEvents();
        listening = step.ok();
        if (step.ok())
            step = writeEventsAfter(store, &last, out);
        bool arrived = false;
        if (step.ok() && !out.isClosed())
            step = store.waitForEvents(QuietCheckMs, stopped, &arrived);
        if (step.ok() && !arrived && !stopped())
            step = store.ping();
        if (out.isClosed())
            return out.exitCode();
        if (stopped())
            return ExitDone;
        if (!step.ok()) {
            listening = false;
            if (!reconnect(store, step))
                return stopped() ? ExitDone : ExitFile;
        }
    }
}

} // namespace

int poolEvents(const Options &o, RecordStore &store)
{
    if (o.args.size() != 1) {
        printError(QStringLiteral("pool events takes no arguments (--after ID resumes)"));
        return ExitUsage;
    }
    EventOutput out;
    const qint64 after = qMax<qint64>(0, o.afterId);
    if (o.follow) {
        // A stop signal ends the stream between two events, never inside one.
        installStopHandler();
        return follow(store, after, out);
    }
    qint64 last = after;
    const StoreResult read = writeEventsAfter(store, &last, out);
    if (!read.ok()) {
        printError(read.error);
        return ExitFile;
    }
    return out.exitCode();
}
