#ifndef SCRIPTEDOPERATOR_H
#define SCRIPTEDOPERATOR_H

#include "operatorinterface.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// An operator without widgets: answers confirmations from a script, records
// everything it was asked and told, and can ask to stop after a number of
// transactions.
class ScriptedOperator : public Operator
{
public:
    struct Message {
        QString kind; // "confirm" or "tell"
        QString title;
        QString text;
        MessageIcon icon;
    };

    QList<bool> answers;     // one per confirmation; none left: no
    int stopAfter = -1;      // ask to stop once this many transactions are done
    QList<Message> messages; // in order
    QList<QPair<Phase, int>> progressCalls;

    bool confirm(const QString &title, const QString &text, MessageIcon icon) override;
    void tell(const QString &title, const QString &text, MessageIcon icon) override;
    void progress(Phase phase, int transactions) override;
    bool stopRequested() override;

    QStringList titles() const;
};

#endif // SCRIPTEDOPERATOR_H
