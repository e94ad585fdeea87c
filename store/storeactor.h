#ifndef STOREACTOR_H
#define STOREACTOR_H

#include <QString>

// Who acts on the store; the same for every event of one store object.
// host, pid, runId and processStart name the process that owns its claims;
// setActor() fills them from this process where they are left empty.
struct StoreActor {
    QString station;         // default: the host name
    QString user;            // default: $USER or $LOGNAME
    QString operatorName;    // default: $VORLA_MPC_OPERATOR, else user
    QString toolVersion;     // default: the application's version
    QString host;            // QSysInfo::machineHostName()
    qint64 pid = 0;          // this process
    QString runId;           // one per process run (processRunId())
    qint64 processStart = 0; // the process's start in clock ticks since boot; 0: unknown
    // vorla-mpc sets VORLA_MPC_OPERATOR from --operator at its start, so
    // every store object of the process records the same operator.
    static StoreActor fromEnvironment();
    // $VORLA_MPC_OPERATOR, else the login name ($USER, $LOGNAME).
    static QString operatorFromEnvironment();
    // A new run id: host, pid, start time and a random part.
    static QString newRunId();
    // This process's run id, made once.
    static QString processRunId();
};

// A claim or hold whose run shows no sign of life for this long is stale,
// whatever host or process namespace the run is in: its heartbeat renews it
// every HeartbeatSeconds while the run lives, however long a unit's write
// waits.
constexpr qint64 ClaimLeaseSeconds = 30;
constexpr int HeartbeatSeconds = 5;

// The start of a process in clock ticks since boot (Linux); 0 when unknown.
qint64 processStartTicks(qint64 pid);

#endif // STOREACTOR_H
