/*
 * Decides whether 22 bytes are a record that can be installed. It checks the size first, then that
 * the family is known, then that the product name is not blank. The product is kept only when no
 * reason was found.
 */
#include "recordvalidation.h"

#include "mpcrecord.h"
#include "productname.h"

#include <QCryptographicHash>

RecordValidation validateRecord(const QByteArray &bytes)
{
    RecordValidation result;
    if (bytes.size() != MpcRecord::Size) {
        // Example: 21 bytes give "not 22 bytes (21)", with family and product left empty.
        result.reason = QStringLiteral("not %1 bytes (%2)").arg(MpcRecord::Size).arg(bytes.size());
        return result;
    }
    char name[MpcRecord::NameSize] = {};
    const int kind = decodeRecordProduct(bytes.constData(), name);
    result.family = recordFamilyName(kind);
    result.product = QString::fromLatin1(name);
    if (result.family.isEmpty())
        result.reason = QStringLiteral("unknown product");
    // A write refuses a record whose product field is empty: so do the
    // store's import and claims.
    else if (result.product.trimmed().isEmpty())
        result.reason = QStringLiteral("no product name");
    // Cleared so that a product name is seen only together with ok().
    if (!result.reason.isEmpty())
        result.product.clear();
    return result;
}

QString recordFamilyName(int interfaceKind)
{
    switch (interfaceKind) {
    case InterfaceXg:
        return QStringLiteral("xg");
    case InterfaceGigabit:
        return QStringLiteral("gigabit");
    default:
        return QString();
    }
}

QString recordSha256(const QByteArray &bytes)
{
    // toHex gives lower-case hex, 64 characters for SHA-256.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
