#include "samplerecord.h"

#include "mpcrecord.h"

namespace
{

constexpr int UninterpretedOffset = ProductField::GigabitOffset + ProductField::Size; // 13

// 1 to 7 characters that pass the record's own character test; no NUL, which
// would end the name early.
bool isEncodableName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > ProductField::Size || name.contains('\0'))
        return false;
    return isProductNameText(name.leftJustified(ProductField::Size, '\0').constData());
}

// Writes name into a 7-byte field, encoded with constant; unused bytes stay zero.
void encodeField(char *field, const QByteArray &name, unsigned char constant)
{
    for (int i = 0; i < ProductField::Size; ++i) {
        const auto c = i < name.size() ? static_cast<unsigned char>(name.at(i)) : 0u;
        field[i] = c == 0 ? '\0' : static_cast<char>(static_cast<unsigned char>(c + constant));
    }
}

// A small deterministic byte sequence seeded by the name (no meaning of its own).
class Filler
{
public:
    explicit Filler(const QByteArray &name)
    {
        for (char c : name)
            state = state * 31u + static_cast<unsigned char>(c);
    }
    unsigned char next()
    {
        state = state * 1103515245u + 12345u;
        return static_cast<unsigned char>(state >> 16);
    }

private:
    unsigned int state = 0x4D5043u;
};

} // namespace

QByteArray makeSampleRecord(int kind, const QByteArray &name)
{
    if (!isEncodableName(name))
        return QByteArray();
    if (kind == InterfaceXg && !name.contains("XG"))
        return QByteArray();
    if (kind != InterfaceXg && kind != InterfaceGigabit)
        return QByteArray();

    Filler filler(name);
    QByteArray record(MpcRecord::Size, '\0');
    char *bytes = record.data();
    if (kind == InterfaceXg) {
        encodeField(bytes + ProductField::XgOffset, name, ProductField::XgConstant);
        for (int i = ProductField::XgOffset + ProductField::Size; i < UninterpretedOffset; ++i)
            bytes[i] = static_cast<char>(filler.next());
    } else {
        // Bytes 0 to 5 decode (minus the XG constant) to 0x80..0xBF, which never
        // pass the character test, so the record cannot be read as an XG product.
        for (int i = ProductField::XgOffset; i < ProductField::GigabitOffset; ++i)
            bytes[i] = static_cast<char>(static_cast<unsigned char>(
                (0x80u | (filler.next() & 0x3Fu)) + ProductField::XgConstant));
        encodeField(bytes + ProductField::GigabitOffset, name, ProductField::GigabitConstant);
    }
    for (int i = UninterpretedOffset; i < MpcRecord::Size; ++i)
        bytes[i] = static_cast<char>(filler.next());
    return record;
}

QByteArray makeSampleRecord(int kind, const QByteArray &name, quint32 number)
{
    QByteArray record = makeSampleRecord(kind, name);
    if (record.isEmpty())
        return record;
    for (int i = 0; i < 4; ++i)
        record[MpcRecord::Size - 1 - i] = static_cast<char>((number >> (8 * i)) & 0xFFu);
    return record;
}
