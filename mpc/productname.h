#ifndef PRODUCTNAME_H
#define PRODUCTNAME_H

// Decoding of the two product fields of an MPC record and the decision which
// product and interface kind a record was issued for. Pure functions over bytes.

namespace ProductField
{
constexpr int Size = 7;          // bytes of one encoded product field
constexpr int BufferSize = 8;    // a decoded field and its terminating NUL
constexpr int XgOffset = 0;      // XG product field: bytes 0 to 6
constexpr int GigabitOffset = 6; // 100/1000M product field: bytes 6 to 12 (byte 6 is shared)
constexpr unsigned char XgConstant = 0x25;
constexpr unsigned char GigabitConstant = 0x1D;
} // namespace ProductField

// Interface kinds shared by records and devices.
enum InterfaceKind { InterfaceUnknown = 0, InterfaceGigabit = 1, InterfaceXg = 2 };

// The name given for a record that cannot be interpreted (spelling as issued).
extern const char UnknownProductName[];

// Decodes one 7-byte field: each non-zero byte minus constant (modulo 256),
// zero stays zero. out receives 8 bytes, the last one always NUL.
void decodeProductField(const char *field, unsigned char constant, char *out);

// True when every one of the 7 bytes is a digit, an ASCII letter, NUL, a space or '-'.
bool isProductNameText(const char *field);

// The interface kind (0, 1 or 2) for decoded XG field x and decoded
// 100/1000M field g, both 8-byte NUL-terminated buffers.
int decideInterfaceKind(const char *x, const char *g);

// The product a record (at least 13 bytes) was issued for: returns the
// interface kind; for kind 1 or 2 name (8 bytes) receives the decoded name,
// for kind 0 it is left as it was.
int decodeRecordProduct(const char *record, char *name);

#endif // PRODUCTNAME_H
