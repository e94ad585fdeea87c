/*
 * Audits a rack of units. parseAddressRange turns the typed range into ascending addresses, and
 * scanAddresses reads each address on the engine's jobs through readScanUnit. Then, on the calling
 * thread, it asks the store about every record held, gives each row its verdict from scanVerdict
 * and sorts rows and silent addresses by address. Last, markSharedRecords flags records held by
 * more than one unit. Rows cross from worker to handler as a QVariantList whose field order both
 * sides must keep alike. Nothing is written to any unit.
 */
#include "rackscan.h"

#include "devicelink.h"
#include "devicemap.h"
#include "eepromrecord.h"
#include "productname.h"
#include "readeeprom.h"
#include "recordstore.h"
#include "target.h"

#include <algorithm>

#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace Production
{

namespace
{

// A dotted quad of four decimal groups, nothing else (QHostAddress would
// also take "127.1" or hexadecimal groups).
bool parseIpv4(const QString &text, quint32 *address)
{
    static const QRegularExpression quad(
        QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch match = quad.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    quint32 value = 0;
    for (int i = 1; i <= 4; ++i) {
        const uint group = match.captured(i).toUInt();
        if (group > 255)
            return false;
        value = (value << 8) | group;
    }
    *address = value;
    return true;
}

AddressRange refused(const QString &error)
{
    AddressRange range;
    range.error = error;
    return range;
}

AddressRange span(quint64 first, quint64 last, int limit, const QString &text)
{
    // Counted in 64 bits so a whole /0, 4294967296 addresses, does not wrap; with limit 65536 a
    // /15 (131070 usable addresses) is refused before anything is allocated.
    if (last - first + 1 > quint64(limit))
        return refused(QStringLiteral("%1 holds %2 addresses; a scan takes at most %3")
                           .arg(text)
                           .arg(last - first + 1)
                           .arg(limit));
    AddressRange range;
    range.addresses.reserve(int(last - first + 1));
    for (quint64 a = first; a <= last; ++a)
        range.addresses.append(quint32(a));
    return range;
}

} // namespace

QString ipv4Text(quint32 address)
{
    return QHostAddress(address).toString();
}

AddressRange parseAddressRange(const QString &text, int limit)
{
    const QString rule =
        QStringLiteral("%1 is no address range: give A.B.C.D/N, A.B.C.D-E.F.G.H or one address")
            .arg(text);
    quint32 first = 0;
    quint32 last = 0;
    const int slash = text.indexOf(QLatin1Char('/'));
    const int dash = text.indexOf(QLatin1Char('-'));
    if (slash >= 0) {
        bool ok = false;
        const QString bitsText = text.mid(slash + 1);
        const int bits = bitsText.toInt(&ok, 10);
        // toInt would take "+24", so a leading plus is refused by hand; bits outside 0..32 would
        // make the shift below meaningless.
        if (!parseIpv4(text.left(slash), &first) || !ok || bitsText.startsWith(QLatin1Char('+')) ||
            bits < 0 || bits > 32)
            return refused(rule);
        const quint64 size = quint64(1) << (32 - bits);
        const quint64 network = first & ~quint32(size - 1);
        if (network != first)
            return refused(QStringLiteral("%1 is no network: its first address is %2/%3")
                               .arg(text, ipv4Text(quint32(network)))
                               .arg(bits));
        // The network's own and its broadcast address name no unit.
        if (bits <= 30)
            return span(network + 1, network + size - 2, limit, text);
        return span(network, network + size - 1, limit, text);
    }
    if (dash >= 0) {
        // Both ends must be full dotted quads; the first dash splits them, so any further dash
        // leaves the second end unparsable.
        if (!parseIpv4(text.left(dash), &first) || !parseIpv4(text.mid(dash + 1), &last))
            return refused(rule);
        if (last < first)
            return refused(QStringLiteral("%1 ends before it starts").arg(text));
        return span(first, last, limit, text);
    }
    if (!parseIpv4(text, &first))
        return refused(rule);
    return span(first, first, limit, text);
}

ScanVerdict scanVerdict(HeldKind held, const StoreView &store)
{
    ScanVerdict v;
    // An unreadable unit disagrees whether or not a store was asked.
    if (held == HeldKind::Unreadable) {
        v.says = store.asked ? QStringLiteral("unreadable") : QStringLiteral("-");
        v.disagrees = true;
        return v;
    }
    // Blank and no-record units hold nothing of the store's and do not disagree.
    if (held != HeldKind::Record) {
        v.says = store.asked ? blankRecordWord() : QStringLiteral("-");
        return v;
    }
    if (!store.asked) {
        v.says = QStringLiteral("-");
        return v;
    }
    if (!store.found) {
        v.says = QStringLiteral("unknown");
        v.disagrees = true;
        return v;
    }
    // Only an installed record agrees; any other state disagrees and shows its state's name.
    v.disagrees = store.state != RecordState::Installed;
    v.says = store.state != RecordState::Installed ? recordStateName(store.state)
             : store.unit.isEmpty() // written from a file with no unit named
                 ? QStringLiteral("installed")
                 : QStringLiteral("installed for %1").arg(store.unit);
    return v;
}

void markSharedRecords(QVector<ScanRow> &rows)
{
    QHash<QString, QStringList> holders;
    for (const ScanRow &row : rows)
        if (row.held == HeldKind::Record)
            holders[row.sha256] << ipv4Text(row.address);
    for (ScanRow &row : rows) {
        if (row.held != HeldKind::Record || holders.value(row.sha256).size() < 2)
            continue;
        QStringList others = holders.value(row.sha256);
        others.removeAll(ipv4Text(row.address));
        const QString also = QStringLiteral("also in %1").arg(others.join(QStringLiteral(", ")));
        // A "-" verdict (no store) is replaced rather than joined, so the row reads just the "also
        // in" text.
        row.verdict.says = row.verdict.says == QLatin1String("-")
                               ? also
                               : row.verdict.says + QStringLiteral("; ") + also;
        row.verdict.disagrees = true;
    }
}

bool readScanUnit(QVoAmo &client, quint32 address, int port, Operator &op, ScanRow *row)
{
    DeviceLink link(client, Target::fromTexts(ipv4Text(address), QString::number(port)), op);
    const EepromReading reading = readEeprom(link);
    // Not reached: the row stays untouched and the caller counts the address silent.
    if (!reading.reached)
        return false;
    row->address = address;
    row->family = reading.deviceIsXg ? QStringLiteral("xg") : QStringLiteral("gigabit");
    row->product.clear();
    row->sha256.clear();
    const QByteArray record = installedRecord(reading.deviceIsXg, reading.eeprom);
    // Any size other than the record size counts as unreadable, not as no record.
    if (record.size() != DeviceMap::MpcRecordSize) {
        row->held = HeldKind::Unreadable;
        return true;
    }
    if (recordBlank(record)) {
        row->held = HeldKind::Blank;
        return true;
    }
    char name[ProductField::BufferSize] = {};
    const int kind = decodeRecordProduct(record.constData(), name);
    // An all-NUL product field passes the character test but names nothing.
    if (kind == InterfaceUnknown || name[0] == '\0') {
        row->held = HeldKind::NoRecord;
        return true;
    }
    row->held = HeldKind::Record;
    row->product = QString::fromLatin1(name);
    row->sha256 = recordSha256(record);
    return true;
}

bool ScanOutcome::disagrees() const
{
    return std::any_of(rows.cbegin(), rows.cend(),
                       [](const ScanRow &row) { return row.verdict.disagrees; });
}

ScanOutcome scanAddresses(const QVector<quint32> &addresses, int port,
                          const Engine::Options &engineOptions, RecordStore *store)
{
    ScanOutcome outcome;
    Engine engine(engineOptions);
    engine.run(
        addresses.size(),
        [&](JobContext &context) {
            JobOperator op(context, false);
            JobResult job;
            ScanRow row;
            // Handed back whole; the handler runs on the calling thread.
            if (readScanUnit(context.client(), addresses.at(context.index()), port, op, &row))
                job.data =
                    QVariantList{row.address, row.family, int(row.held), row.product, row.sha256};
            return job;
        },
        [&](int index, JobResult &job) {
            // Addresses a stop kept from running are only counted: they get neither a row nor a
            // silent entry.
            if (job.status == JobStatus::NotRun) {
                ++outcome.notRun;
                return;
            }
            // Invalid data means readScanUnit returned false, so the address did not answer.
            if (!job.data.isValid()) {
                ++outcome.silent;
                outcome.silentAddresses.append(addresses.at(index));
                return;
            }
            const QVariantList v = job.data.toList();
            ScanRow row;
            row.address = v.at(0).toUInt();
            row.family = v.at(1).toString();
            row.held = HeldKind(v.at(2).toInt());
            row.product = v.at(3).toString();
            row.sha256 = v.at(4).toString();
            outcome.rows.append(row);
        });

    // The store is asked only about record rows and only until its first failure. After that
    // storeError is set, so every later row sees asked false and says "-"; rows already judged
    // keep their verdicts.
    for (ScanRow &row : outcome.rows) {
        StoreView view;
        if (store && outcome.storeError.isEmpty() && row.held == HeldKind::Record) {
            const RecordLookup lookup = store->findRecord(row.sha256);
            if (!lookup.ok()) {
                outcome.storeError = lookup.error;
            } else {
                view.found = lookup.found;
                view.state = lookup.record.state;
                view.unit = lookup.record.unit;
            }
        }
        view.asked = store && outcome.storeError.isEmpty();
        row.verdict = scanVerdict(row.held, view);
    }
    const auto byAddress = [](const ScanRow &a, const ScanRow &b) { return a.address < b.address; };
    // markSharedRecords runs after this sort so each "also in" list names addresses in ascending
    // order.
    std::sort(outcome.rows.begin(), outcome.rows.end(), byAddress);
    std::sort(outcome.silentAddresses.begin(), outcome.silentAddresses.end());
    markSharedRecords(outcome.rows);
    return outcome;
}

} // namespace Production
