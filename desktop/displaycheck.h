#ifndef DISPLAYCHECK_H
#define DISPLAYCHECK_H

// Without a display Qt's X11 platform plugin aborts the process (core dump,
// exit 134) with a message about plugins. The windows call this first: it
// says what is missing on standard error, in one line naming the program,
// and returns true when there is no display. A platform chosen by
// QT_QPA_PLATFORM or -platform is left to Qt.
bool reportMissingDisplay(const char *program, int argc, char *argv[]);

#endif // DISPLAYCHECK_H
