#ifndef DEVICE_H
#define DEVICE_H

#include "commandline.h"
#include "devicelink.h"
#include "qvoamo.h"
#include "target.h"
#include "terminaloperator.h"

// What every device command shares: the client, the operator, the link.
struct Device {
    explicit Device(const Options &o)
        : op({o.yes, o.json, o.quiet, o.verbose, o.dryRun}),
          link(client, Target::fromTexts(o.address, QString::number(o.port)), op)
    {
        client.replyWaitMs = o.timeoutMs;
        // A port nobody listens on is no device: said at once, not after the wait.
        client.unreachableAtOnce = true;
    }
    QVoAmo client;
    TerminalOperator op;
    DeviceLink link;
};

#endif // DEVICE_H
