#include "applicationicon.h"

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

QIcon applicationIcon()
{
    // In this order; a size already there is not added again.
    const char *const files[] = {
        ":/images/VorlaMpcWriteXG.iconset/icon_16x16.png",
        ":/new/icons/VorlaMpcWriteXG.ico",
        ":/new/icons/VorlaMpcWriteXG.icns",
    };
    QIcon icon;
    for (const char *file : files) {
        // Formats without an image reader here (the Apple icon on Linux) are left out.
        QImageReader reader(QString::fromLatin1(file));
        if (!reader.canRead())
            continue;
        const int count = qMax(1, reader.imageCount());
        for (int i = 0; i < count; ++i) {
            if (i > 0 && !reader.jumpToImage(i))
                break;
            const QImage image = reader.read();
            if (!image.isNull() && !icon.availableSizes().contains(image.size()))
                icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}

void installApplicationIcon()
{
    QApplication::setWindowIcon(applicationIcon());
}
