#ifndef OPERATORINTERFACE_H
#define OPERATORINTERFACE_H

#include <QString>

// How an operation reaches the person (or script) it runs for: it asks for
// confirmation, tells results, reports progress, and may be told to stop.
// The window answers with message boxes, the command line with the terminal.

enum class MessageIcon { Information, Warning, Critical, Question };

enum class Phase { Check, Read, Write, Verify };

class Operator
{
public:
    virtual ~Operator() = default;

    // True only for the operator's Ok; nothing is written before it.
    virtual bool confirm(const QString &title, const QString &text, MessageIcon icon) = 0;
    virtual void tell(const QString &title, const QString &text, MessageIcon icon) = 0;
    // After every transaction: the phase it belonged to and the count so far.
    virtual void progress(Phase phase, int transactions)
    {
        Q_UNUSED(phase)
        Q_UNUSED(transactions)
    }
    // After every transaction: what it was and what the client returned
    // (bytes, or 1/0 for a write enable switch and the state read).
    virtual void transaction(const char *what, quint32 address, int length, int result)
    {
        Q_UNUSED(what)
        Q_UNUSED(address)
        Q_UNUSED(length)
        Q_UNUSED(result)
    }
    // Asked before every transaction; once true, no further request is sent
    // except the disable of a write enable that was sent.
    virtual bool stopRequested() { return false; }
};

#endif // OPERATORINTERFACE_H
