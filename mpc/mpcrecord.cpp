#include "mpc/mpcrecord.h"

#include <QFile>

#include <cstring>

MpcRecord::MpcRecord()
{
    clear();
}

void MpcRecord::clear()
{
    path = QString("");
    errorText = QString();
    kind = InterfaceUnknown;
    std::memset(record, 0, sizeof record);
}

bool MpcRecord::load(const QString &filePath)
{
    QFile file(filePath);
    // The size is checked before the file is opened.
    const qint64 size = file.size();
    if (size != Size) {
        // The size is appended, not substituted with arg(): a path may itself hold "%1".
        errorText = QString("Selected MPC File(") + filePath +
                    QString(") seems Invalid. size is ") + QString::number(size);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = QString("Can't Open Selected MPC File(") + filePath + QString(").");
        path = QString("");
        return false;
    }
    if (file.read(record, Size) != Size) {
        errorText = QString("Selected MPC File(") + filePath + QString(") seems Invalid.");
        path = QString("");
        file.close();
        return false;
    }
    file.close();
    path = filePath;
    return true;
}

const char *MpcRecord::productName()
{
    if (path.isEmpty()) {
        kind = InterfaceUnknown;
        return UnknownProductName;
    }
    std::memset(name, 0, sizeof name);
    char x[ProductField::BufferSize];
    char g[ProductField::BufferSize];
    decodeProductField(record + ProductField::XgOffset, ProductField::XgConstant, x);
    decodeProductField(record + ProductField::GigabitOffset, ProductField::GigabitConstant, g);

    kind = decideInterfaceKind(x, g);
    if (kind == InterfaceXg)
        std::memcpy(name, x, sizeof name);
    else if (kind == InterfaceGigabit)
        std::memcpy(name, g, sizeof name);
    else
        return UnknownProductName;
    return name;
}

int MpcRecord::interfaceKind()
{
    if (kind != InterfaceUnknown)
        return kind;
    productName(); // for its effect on kind
    return kind;
}
