#include "dialog.h"

#include "device/checkreport.h"
#include "device/devicemap.h"
#include "device/messagebox.h"
#include "device/targetaddress.h"

#include <QLineEdit>

namespace
{

QString lineEditText(const QObject *window, const char *objectName)
{
    const auto *edit =
        window->findChild<QLineEdit *>(QLatin1String(objectName), Qt::FindChildrenRecursively);
    return edit ? edit->text() : QString();
}

} // namespace

bool Dialog::probeDeviceType(bool showMessages, bool &commError)
{
    commError = true;

    const QString ipText = lineEditText(this, "lineEditIP");
    // Whether the port text was a number is not examined: anything else is port 0.
    const int port = parsePortText(lineEditText(this, "lineEditUDP"));
    pointClientAtTarget(ipText, port);

    // One byte more than the tag, so the text shown on a mismatch ends in NUL.
    char tag[DeviceMap::TypeTagSize + 1] = {};
    const int result = client.read(DeviceMap::TypeTagAddress, tag, DeviceMap::TypeTagSize);
    if (result == DeviceMap::TypeTagSize) {
        commError = false;
        if (DeviceType::isXgTag(tag))
            return true;
        if (showMessages)
            showMessage(tr("Communication Error"), DeviceType::mismatchText(tag),
                        QMessageBox::Warning);
        return false;
    }
    if (showMessages)
        showMessage(tr("Communication Error"), DeviceType::readFailureText(result),
                    QMessageBox::Warning);
    return false;
}
