#ifndef RECORDVALIDATION_H
#define RECORDVALIDATION_H

#include <QByteArray>
#include <QString>

// What 22 bytes are as a record, decided in one place for the store's import
// and claims, the jobs and restore: the product and family, or the reason
// they are no record that can be installed.
struct RecordValidation {
    QString reason; // empty when the bytes are a record
    QString product;
    QString family; // "xg" or "gigabit"
    bool ok() const { return reason.isEmpty(); }
};
RecordValidation validateRecord(const QByteArray &bytes);

// "xg" or "gigabit" for an InterfaceKind; empty for an unknown one.
QString recordFamilyName(int interfaceKind);
QString recordSha256(const QByteArray &bytes); // lower-case hex

#endif // RECORDVALIDATION_H
