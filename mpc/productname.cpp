/*
 * Decodes the record's two overlapping 7-byte product fields by subtracting a constant for each
 * field. It picks the interface kind from which decoded field reads as name text and whether the
 * XG field contains "XG" or "Other". Nothing here keeps state.
 */
#include "productname.h"

#include <cstring>

const char UnknownProductName[] = "Unkonwn Prodcut";

void decodeProductField(const char *field, unsigned char constant, char *out)
{
    for (int i = 0; i < ProductField::Size; ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        // unsigned char arithmetic wraps: 0x10 minus 0x25 gives 0xEB. A byte that decodes to 0
        // ends the name early.
        out[i] = byte == 0 ? '\0' : static_cast<char>(static_cast<unsigned char>(byte - constant));
    }
    out[ProductField::Size] = '\0';
}

bool isProductNameText(const char *field)
{
    // Explicit ASCII ranges: the C classification functions depend on the locale.
    for (int i = 0; i < ProductField::Size; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                        (c >= 'a' && c <= 'z') || c == '\0' || c == ' ' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

int decideInterfaceKind(const char *x, const char *g)
{
    const bool gPasses = isProductNameText(g);
    const bool xPasses = isProductNameText(x);
    // The searches see the text of x up to its first NUL.
    const bool xHasXg = std::strstr(x, "XG") != nullptr;
    const bool xHasOther = std::strstr(x, "Other") != nullptr;

    // When both fields read as text, only "XG" in the XG field makes the record XG.
    if (gPasses && xPasses)
        return xHasXg ? InterfaceXg : InterfaceUnknown;
    // Only the 100/1000M field reads as text; an XG field still containing "XG" makes the kind
    // undecidable.
    if (gPasses)
        return xHasXg ? InterfaceUnknown : InterfaceGigabit;
    // Only the XG field reads as text; "XG" or "Other" in it makes the record XG.
    if (xPasses)
        return (xHasXg || xHasOther) ? InterfaceXg : InterfaceUnknown;
    return InterfaceUnknown;
}

int decodeRecordProduct(const char *record, char *name)
{
    char x[ProductField::BufferSize];
    char g[ProductField::BufferSize];
    decodeProductField(record + ProductField::XgOffset, ProductField::XgConstant, x);
    decodeProductField(record + ProductField::GigabitOffset, ProductField::GigabitConstant, g);
    const int kind = decideInterfaceKind(x, g);
    // name is written only for a known kind, so a caller's zeroed buffer stays empty otherwise.
    if (kind == InterfaceXg)
        std::memcpy(name, x, ProductField::BufferSize);
    else if (kind == InterfaceGigabit)
        std::memcpy(name, g, ProductField::BufferSize);
    return kind;
}
