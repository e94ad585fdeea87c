#include "recordstate.h"

#include <iterator>

namespace
{

struct Move {
    RecordState from;
    RecordState to;
};

// claimed -> available: the write failed before anything could be stored, or
// an operator released the claim; uncertain -> installed: the unit was found
// to hold the record; installed -> retired: the unit was scrapped, its record
// goes with it.
constexpr Move allowedMoves[] = {
    {RecordState::Available, RecordState::Claimed},
    {RecordState::Available, RecordState::Retired},
    {RecordState::Claimed, RecordState::Installed},
    {RecordState::Claimed, RecordState::Available},
    {RecordState::Claimed, RecordState::Uncertain},
    {RecordState::Claimed, RecordState::Retired},
    {RecordState::Installed, RecordState::Retired},
    // Only a record erased from its unit (a recorded clear): release checks.
    {RecordState::Installed, RecordState::Available},
    {RecordState::Uncertain, RecordState::Installed},
    {RecordState::Uncertain, RecordState::Available},
    {RecordState::Uncertain, RecordState::Retired},
};

struct Name {
    RecordState state;
    const char *text;
};

constexpr Name names[] = {
    {RecordState::Available, "available"}, {RecordState::Claimed, "claimed"},
    {RecordState::Installed, "installed"}, {RecordState::Uncertain, "uncertain"},
    {RecordState::Retired, "retired"},
};

} // namespace

QString recordStateName(RecordState state)
{
    for (const auto &name : names) {
        if (name.state == state)
            return QString::fromLatin1(name.text);
    }
    return QString();
}

bool recordStateFromName(const QString &text, RecordState *state)
{
    for (const auto &name : names) {
        if (text == QLatin1String(name.text)) {
            *state = name.state;
            return true;
        }
    }
    return false;
}

bool isAllowedMove(RecordState from, RecordState to)
{
    for (const auto &move : allowedMoves) {
        if (move.from == from && move.to == to)
            return true;
    }
    return false;
}
