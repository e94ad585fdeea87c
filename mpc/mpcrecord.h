#ifndef MPCRECORD_H
#define MPCRECORD_H

#include <QString>

// Interface kinds shared by records and devices.
enum InterfaceKind { InterfaceUnknown = 0, InterfaceGigabit = 1, InterfaceXg = 2 };

// One 22-byte MPC record file and the product it was issued for.
class MpcRecord
{
public:
    static constexpr int Size = 22;
    static constexpr int NameSize = 8; // 7 characters and a NUL

    MpcRecord();

    void clear();
    bool load(const QString &path);
    const char *productName();
    int interfaceKind();

    const char *bytes() const { return record; }

    QString path;
    QString errorText;

private:
    char record[Size];
    char name[NameSize];
    int kind;
};

// True when every one of the 7 bytes is a digit, an ASCII letter, NUL, a space or '-'.
bool isProductNameText(const char *field);

#endif // MPCRECORD_H
