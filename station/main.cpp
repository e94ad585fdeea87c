#include "displaycheck.h"
#include "stationwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    if (reportMissingDisplay("VorlaMpcStation", argc, argv))
        return 1;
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
