#include "applicationicon.h"
#include "dialog.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace
{

// Without a display Qt's X11 platform plugin aborts the process (core dump,
// exit 134) with a message about plugins; say what is missing instead.
// A platform chosen by QT_QPA_PLATFORM or -platform is left to Qt.
bool displayMissing(int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    }
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    return false;
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    if (displayMissing(argc, argv)) {
        std::fputs("VorlaMpcWriteXG: no display (DISPLAY is not set); start it from a desktop "
                   "session\n",
                   stderr);
        return 1;
    }
    // Qt 5 scales for high-density screens only when asked, before the application exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication a(argc, argv);
    installApplicationIcon();
    int result;
    {
        Dialog w;
        w.show();
        result = a.exec();
    }
    return result;
}
