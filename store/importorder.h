#ifndef IMPORTORDER_H
#define IMPORTORDER_H

#include <QString>
#include <QVector>

struct ImportItem;

// Compares two file names as a person reads them: runs of digits as numbers
// ("rec-2" before "rec-10", "rec-02" equal to "rec-2"), letters without
// regard to case. Negative, zero or positive, as QString::compare.
int naturalCompare(const QString &a, const QString &b);

// Puts a folder's files in import order: by natural name, then by SHA-256,
// then by the name as it is, so that every order is one order. Of copies of
// one record the first in this order names the record and gives its place.
void sortForImport(QVector<ImportItem> &items);

#endif // IMPORTORDER_H
