#ifndef SAFETEXT_H
#define SAFETEXT_H

#include <QString>

// Text that came from outside (a unit's serial or identity, a name or serial
// an operator typed, a record's name or path) as it may be shown: every
// control character (C0, DEL, C1), the bidirectional marks, embeddings,
// overrides and isolates, and the line and paragraph separators escaped
// visibly ("\x1b", "\n", "\u202e"), so that it cannot move the cursor, start
// a new line, reorder what follows or drive a terminal. Everything else is
// left as it is; the escapes are for the eye, not to be read back.
QString safeText(const QString &text);

// The same for a message of several lines: its line ends ("\n") stay, and
// everything else is escaped as safeText does.
QString safeLines(const QString &text);

#endif // SAFETEXT_H
