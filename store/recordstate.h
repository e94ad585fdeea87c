#ifndef RECORDSTATE_H
#define RECORDSTATE_H

#include <QString>

// The life of one record in the store. A record goes into exactly one unit:
// it is handed out only while available, and a claimed or uncertain record
// waits for an operator (release) instead of being handed out again.
enum class RecordState {
    Available, // in the pool
    Claimed,   // taken by one station for one unit; the write has not ended
    Installed, // written and verified in a unit
    Uncertain, // a write may have been stored; an operator must look at the unit
    Retired,   // never to be used
};

QString recordStateName(RecordState state); // "available", "claimed", ...
// The state of a name; false when the name is none.
bool recordStateFromName(const QString &name, RecordState *state);

// Whether the store lets a record move from one state to another (a forced
// claim is the one override, and it is an event of its own).
bool isAllowedMove(RecordState from, RecordState to);

#endif // RECORDSTATE_H
