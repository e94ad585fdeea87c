/*
 * On Unix systems other than macOS, it checks in turn for a platform set in the environment, a
 * -platform or --platform argument, and then an X11 or Wayland display; on other systems it
 * reports nothing and returns false.
 */
#include "displaycheck.h"

#include <QtGlobal>

#include <cstdio>
#include <cstring>

bool reportMissingDisplay(const char *program, int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return false;
    // argv[0] is the program, so the scan starts at 1; only the exact words count, so a form such
    // as -platform=xcb is not seen here.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    }
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    std::fprintf(stderr, "%s: no display (DISPLAY is not set); start it from a desktop session\n",
                 program);
    return true;
#else
    Q_UNUSED(program)
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    return false;
#endif
}
