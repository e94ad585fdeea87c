/*
 * Orders import items the way a person reads file names: runs of digits compare by numeric value
 * and other characters compare case-folded. Names that compare equal fall back to the SHA-256 of
 * the item's bytes and then to the exact name. This gives one result whatever order the items
 * arrive in.
 */
#include "importorder.h"

#include "recordstore.h"

#include <algorithm>

namespace
{

int digitRunEnd(const QString &text, int from)
{
    while (from < text.size() && text.at(from).isDigit())
        ++from;
    return from;
}

// Two runs of digits as numbers of any length: leading zeros aside, the
// longer is the larger, and runs of one length compare digit by digit.
int compareNumbers(const QStringRef &a, const QStringRef &b)
{
    const auto significant = [](const QStringRef &digits) {
        int zeros = 0;
        // At least one digit is kept, so "000" reduces to "0". Example: "007" against "12"
        // compares "7" with "12"; the shorter is smaller, giving -1.
        while (zeros < digits.size() - 1 && digits.at(zeros) == QLatin1Char('0'))
            ++zeros;
        return digits.mid(zeros);
    };
    const QStringRef x = significant(a);
    const QStringRef y = significant(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    for (int i = 0; i < x.size(); ++i) {
        const int dx = x.at(i).digitValue();
        const int dy = y.at(i).digitValue();
        if (dx != dy)
            return dx < dy ? -1 : 1;
    }
    return 0;
}

} // namespace

int naturalCompare(const QString &a, const QString &b)
{
    int i = 0;
    int j = 0;
    while (i < a.size() && j < b.size()) {
        // Example: "file9" against "file10" compares the runs 9 and 10 as numbers, so "file9"
        // comes first.
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            const int endA = digitRunEnd(a, i);
            const int endB = digitRunEnd(b, j);
            const int numbers = compareNumbers(a.midRef(i, endA - i), b.midRef(j, endB - j));
            if (numbers != 0)
                return numbers;
            i = endA;
            j = endB;
            continue;
        }
        // Case folding works on single UTF-16 units, so "A" and "a" compare equal.
        const char16_t x = a.at(i).toCaseFolded().unicode();
        const char16_t y = b.at(j).toCaseFolded().unicode();
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    // The shorter one, its rest equal, comes first.
    const bool restA = i < a.size();
    const bool restB = j < b.size();
    // Example: "a1" and "a01" end together with equal numbers, so they compare as 0.
    if (restA == restB)
        return 0;
    return restA ? 1 : -1;
}

void sortForImport(QVector<ImportItem> &items)
{
    struct Keyed {
        ImportItem item;
        QString sha256;
    };
    QVector<Keyed> keyed;
    keyed.reserve(items.size());
    for (const auto &item : items)
        keyed << Keyed{item, recordSha256(item.bytes)};
    std::sort(keyed.begin(), keyed.end(), [](const Keyed &x, const Keyed &y) {
        // Names that compare equal here, such as "a1" and "a01", are ordered by their content hash
        // instead.
        if (const int names = naturalCompare(x.item.fileName, y.item.fileName))
            return names < 0;
        if (x.sha256 != y.sha256)
            return x.sha256 < y.sha256;
        // Last comes an exact, case-sensitive comparison, for items with identical bytes and names
        // that differ only in case or leading zeros.
        return x.item.fileName < y.item.fileName;
    });
    for (int i = 0; i < items.size(); ++i)
        items[i] = keyed.at(i).item;
}
