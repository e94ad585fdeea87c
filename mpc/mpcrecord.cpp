#include "mpc/mpcrecord.h"
// TODO(stub): replaced by the record work.
MpcRecord::MpcRecord()
{
    clear();
}
void MpcRecord::clear()
{
    path = QString("");
    errorText = QString();
    kind = 0;
    for (char &c : record)
        c = 0;
}
bool MpcRecord::load(const QString &)
{
    return false;
}
const char *MpcRecord::productName()
{
    return "Unkonwn Prodcut";
}
int MpcRecord::interfaceKind()
{
    return kind;
}
bool isProductNameText(const char *)
{
    return false;
}
