#include "applicationicon.h"
#include "dialog.h"
#include "displaycheck.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    if (reportMissingDisplay("VorlaMpcWriteXG", argc, argv))
        return 1;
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
