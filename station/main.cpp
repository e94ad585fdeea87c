#include "stationwindow.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>

namespace
{

// Without a display Qt's X11 platform plugin aborts the process; say what is
// missing instead. A platform chosen by QT_QPA_PLATFORM or -platform is left to Qt.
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
        std::fputs("VorlaMpcStation: no display (DISPLAY is not set); start it from a desktop "
                   "session\n",
                   stderr);
        return 1;
    }
    // Qt 5 scales for high-density screens only when asked, before the application exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication a(argc, argv);
    // QSettings files go to ~/.config/Vorla/VorlaMpcStation.conf.
    QCoreApplication::setOrganizationName(QStringLiteral("Vorla"));
    QCoreApplication::setApplicationName(QStringLiteral("VorlaMpcStation"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORLA_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/station/vorla-mpc-station.png")));
    StationWindow w;
    w.show();
    return a.exec();
}
