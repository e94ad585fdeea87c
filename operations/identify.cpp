#include "identify.h"

#include "checkreport.h"
#include "devicelink.h"
#include "devicemap.h"

#include <QCoreApplication>

bool probeDeviceType(DeviceLink &link, bool showMessages, bool &commError)
{
    commError = true;
    // Whether the port text was a number is not examined: anything else is port 0.
    link.aim();

    // One byte more than the tag, so the text shown on a mismatch ends in NUL.
    char tag[DeviceMap::TypeTagSize + 1] = {};
    const int result = link.read(DeviceMap::TypeTagAddress, tag, DeviceMap::TypeTagSize);
    const QString title = QCoreApplication::translate("Dialog", "Communication Error");
    if (result == DeviceMap::TypeTagSize) {
        commError = false;
        if (DeviceType::isXgTag(tag))
            return true;
        if (showMessages)
            link.op().tell(title, DeviceType::mismatchText(tag), MessageIcon::Warning);
        return false;
    }
    if (showMessages)
        link.op().tell(title, DeviceType::readFailureText(result), MessageIcon::Warning);
    return false;
}
