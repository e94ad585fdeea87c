/*
 * Records every call made to the operator and answers them from public lists that a test fills in
 * beforehand.
 */
#include "scriptedoperator.h"

bool ScriptedOperator::confirm(const QString &title, const QString &text, MessageIcon icon)
{
    messages.append({QStringLiteral("confirm"), title, text, icon});
    // The message is recorded before an answer is taken, so a confirmation with no answers left
    // still appears in messages and gets false.
    return !answers.isEmpty() && answers.takeFirst();
}

void ScriptedOperator::tell(const QString &title, const QString &text, MessageIcon icon)
{
    messages.append({QStringLiteral("tell"), title, text, icon});
}

void ScriptedOperator::progress(Phase phase, int transactions)
{
    progressCalls.append({phase, transactions});
}

bool ScriptedOperator::stopRequested()
{
    // Only the latest progress call counts. With stopAfter 3, a last call reporting 3 or more
    // transactions asks to stop.
    return stopAfter >= 0 && !progressCalls.isEmpty() && progressCalls.last().second >= stopAfter;
}

QStringList ScriptedOperator::titles() const
{
    QStringList list;
    for (const Message &m : messages)
        list << m.kind + QStringLiteral(": ") + m.title;
    return list;
}
