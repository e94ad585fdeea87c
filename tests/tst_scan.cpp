// The rack audit: its rules (the address range, what disagrees with the
// store) as tables, and vorla-mpc scan against simulators on several
// loopback addresses of one port.

#include "devicemap.h"
#include "harness/clirunner.h"
#include "kamosimulator.h"
#include "productname.h"
#include "rackscan.h"
#include "recordstore.h"
#include "samplerecord.h"

#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

using namespace Production;
using Family = KamoSimulator::Family;

namespace
{

// Gives the address as a host-order number, the form parseAddressRange's addresses are compared
// in, so neighbouring addresses differ by 1.
quint32 ip(const char *text)
{
    return QHostAddress(QLatin1String(text)).toIPv4Address();
}

// A record of product VX10XG with its own number.
QByteArray xgRecord(quint32 number)
{
    return makeSampleRecord(InterfaceXg, "VX10XG", number);
}

// Puts record at an XG unit's record places.
void install(KamoSimulator &unit, const QByteArray &record)
{
    // The record is split: its first XgRecordFirstPart bytes go to EepromBase, and the rest go
    // XgRecordSecondOffset bytes further on.
    unit.setMemory(DeviceMap::EepromBase, record.left(DeviceMap::XgRecordFirstPart));
    unit.setMemory(DeviceMap::EepromBase + DeviceMap::XgRecordSecondOffset,
                   record.mid(DeviceMap::XgRecordFirstPart));
}

// A port free on 127.0.0.1, used by every simulator of a test on its own address.
quint16 freePort()
{
    QUdpSocket socket;
    // Binding port 0 lets the system choose a free port. The socket is released on return, so the
    // port is free again for the simulators. A failed bind gives 0, which callers reject with
    // QVERIFY.
    if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return socket.localPort();
}

} // namespace

class TestScan : public QObject
{
    Q_OBJECT

private slots:
    void range_data();
    void range();
    void verdict_data();
    void verdict();
    void sharedRecord();
    void rack_data();
    void rack();
    void nothingAnswers();
    void unreadableAndSharedUnits();
    void refusals_data();
    void refusals();
};

// A valid range gives its first and last address and their count with an empty error. An invalid
// one gives zeros and the exact message.
void TestScan::range_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("last");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("error");

    const QString rule =
        QStringLiteral(" is no address range: give A.B.C.D/N, A.B.C.D-E.F.G.H or one address");
    // A /28 has 16 addresses; the network address .0 and the broadcast .15 are dropped, leaving .1
    // to .14, 14 in all.
    QTest::newRow("/28 without network and broadcast")
        << "127.0.0.0/28" << ip("127.0.0.1") << ip("127.0.0.14") << 14 << QString();
    QTest::newRow("/30") << "127.0.0.4/30" << ip("127.0.0.5") << ip("127.0.0.6") << 2 << QString();
    // A /31 or /32 drops nothing: both addresses of a /31, or the single one of a /32, are kept.
    QTest::newRow("/31 both") << "127.0.0.4/31" << ip("127.0.0.4") << ip("127.0.0.5") << 2
                              << QString();
    QTest::newRow("/32 one") << "127.0.0.9/32" << ip("127.0.0.9") << ip("127.0.0.9") << 1
                             << QString();
    // 65536 addresses minus network and broadcast gives 65534, within the limit.
    QTest::newRow("/16 is the largest")
        << "10.1.0.0/16" << ip("10.1.0.1") << ip("10.1.255.254") << 65534 << QString();
    QTest::newRow("first-last") << "127.0.0.1-127.0.0.20" << ip("127.0.0.1") << ip("127.0.0.20")
                                << 20 << QString();
    // .250 to .255 is 6 addresses and .1.0 to .1.5 another 6, so 12. Dash ranges count straight
    // across the third octet.
    QTest::newRow("across an octet")
        << "127.0.0.250-127.0.1.5" << ip("127.0.0.250") << ip("127.0.1.5") << 12 << QString();
    QTest::newRow("one address") << "127.0.0.7" << ip("127.0.0.7") << ip("127.0.0.7") << 1
                                 << QString();
    // The limit applies to dash ranges as well: exactly 65536 passes, and one more is refused.
    QTest::newRow("65536 addresses")
        << "10.0.0.0-10.0.255.255" << ip("10.0.0.0") << ip("10.0.255.255") << 65536 << QString();
    QTest::newRow("65537 addresses")
        << "10.0.0.0-10.1.0.0" << 0u << 0u << 0
        << "10.0.0.0-10.1.0.0 holds 65537 addresses; a scan takes at most 65536";
    // The error counts usable hosts: 131072 minus 2 gives 131070. For /0 the full 2^32 − 2 is
    // printed.
    QTest::newRow("/15") << "10.0.0.0/15" << 0u << 0u << 0
                         << "10.0.0.0/15 holds 131070 addresses; a scan takes at most 65536";
    QTest::newRow("/0") << "0.0.0.0/0" << 0u << 0u << 0
                        << "0.0.0.0/0 holds 4294967294 addresses; a scan takes at most 65536";
    // An address with host bits set is refused, and the message gives the network address under
    // the same prefix.
    QTest::newRow("host bits set") << "127.0.0.5/28" << 0u << 0u << 0
                                   << "127.0.0.5/28 is no network: its first address is "
                                      "127.0.0.0/28";
    QTest::newRow("backwards") << "127.0.0.9-127.0.0.2" << 0u << 0u << 0
                               << "127.0.0.9-127.0.0.2 ends before it starts";
    // Any malformed text gets the same rule appended to it. With empty text the message is only
    // the rule, starting with its space.
    QTest::newRow("prefix 33") << "127.0.0.0/33" << 0u << 0u << 0 << "127.0.0.0/33" + rule;
    QTest::newRow("no prefix") << "127.0.0.0/" << 0u << 0u << 0 << "127.0.0.0/" + rule;
    QTest::newRow("group above 255") << "127.0.0.256" << 0u << 0u << 0 << "127.0.0.256" + rule;
    QTest::newRow("short form") << "127.1" << 0u << 0u << 0 << "127.1" + rule;
    QTest::newRow("short end") << "127.0.0.1-20" << 0u << 0u << 0 << "127.0.0.1-20" + rule;
    QTest::newRow("name") << "rack1" << 0u << 0u << 0 << "rack1" + rule;
    QTest::newRow("empty") << "" << 0u << 0u << 0 << rule;
}

void TestScan::range()
{
    QFETCH(QString, text);
    QFETCH(quint32, first);
    QFETCH(quint32, last);
    QFETCH(int, count);
    QFETCH(QString, error);

    // ok() must agree with an empty error.
    const AddressRange range = parseAddressRange(text);
    QCOMPARE(range.error, error);
    QCOMPARE(range.ok(), error.isEmpty());
    QCOMPARE(range.addresses.size(), count);
    if (count > 0) {
        QCOMPARE(range.addresses.first(), first);
        QCOMPARE(range.addresses.last(), last);
        // Each address is one above the previous, so the list has no gaps, repeats or reordering.
        for (int i = 1; i < range.addresses.size(); ++i)
            QCOMPARE(range.addresses.at(i), range.addresses.at(i - 1) + 1);
    }
}

// With a store asked, only an installed record, a blank unit or one without a record agree.
// Without a store every verdict reads "-" and only an unreadable unit disagrees.
void TestScan::verdict_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("disagrees");

    // The enums travel as int columns and are cast back in verdict().
    const int record = int(HeldKind::Record);
    QTest::newRow("installed") << record << true << true << int(RecordState::Installed) << "SN-1"
                               << "installed for SN-1" << false;
    // With no unit named, the text is plain "installed" without " for".
    QTest::newRow("installed, no unit named")
        << record << true << true << int(RecordState::Installed) << ""
        << "installed" << false;
    QTest::newRow("claimed") << record << true << true << int(RecordState::Claimed) << "SN-1"
                             << "claimed" << true;
    QTest::newRow("uncertain") << record << true << true << int(RecordState::Uncertain) << "SN-1"
                               << "uncertain" << true;
    QTest::newRow("available") << record << true << true << int(RecordState::Available) << "SN-1"
                               << "available" << true;
    QTest::newRow("retired") << record << true << true << int(RecordState::Retired) << "SN-1"
                             << "retired" << true;
    // A record the store does not find is "unknown" and disagrees.
    QTest::newRow("unknown") << record << true << false << 0 << ""
                             << "unknown" << true;
    QTest::newRow("blank") << int(HeldKind::Blank) << true << false << 0 << ""
                           << "blank" << false;
    // A unit without a record is reported exactly like a blank one.
    QTest::newRow("no record counts as blank")
        << int(HeldKind::NoRecord) << true << false << 0 << ""
        << "blank" << false;
    QTest::newRow("unreadable") << int(HeldKind::Unreadable) << true << false << 0 << ""
                                << "unreadable" << true;
    // With no store asked, the store view's other fields play no part in these rows: every verdict
    // reads "-".
    QTest::newRow("no store: a record") << record << false << false << 0 << ""
                                        << "-" << false;
    QTest::newRow("no store: blank") << int(HeldKind::Blank) << false << false << 0 << ""
                                     << "-" << false;
    QTest::newRow("no store: unreadable") << int(HeldKind::Unreadable) << false << false << 0 << ""
                                          << "-" << true;
}

void TestScan::verdict()
{
    QFETCH(int, held);
    QFETCH(bool, asked);
    QFETCH(bool, found);
    QFETCH(int, state);
    QFETCH(QString, unit);
    QFETCH(QString, says);
    QFETCH(bool, disagrees);

    StoreView view;
    view.asked = asked;
    view.found = found;
    view.state = RecordState(state);
    view.unit = unit;
    // The verdict is computed from only the held kind and the store's view, with no device or
    // store access.
    const ScanVerdict v = scanVerdict(HeldKind(held), view);
    QCOMPARE(v.says, says);
    QCOMPARE(v.disagrees, disagrees);
}

// Two units holding one record: both disagree, even where the store has it
// installed, and each names the other.
void TestScan::sharedRecord()
{
    // Three rows at .1, .2 and .3; the first and last share hash "aa".
    QVector<ScanRow> rows(3);
    const QStringList shas{QStringLiteral("aa"), QStringLiteral("bb"), QStringLiteral("aa")};
    for (int i = 0; i < rows.size(); ++i) {
        rows[i].address = ip("127.0.0.1") + quint32(i);
        rows[i].held = HeldKind::Record;
        rows[i].sha256 = shas.at(i);
        // Each verdict starts as an agreeing "installed" text. This shows the note is appended and
        // disagrees is set even so.
        rows[i].verdict.says = QStringLiteral("installed for SN-%1").arg(i);
    }
    // Rows are matched by sha256 across the whole list, and each sharing row gets the others'
    // addresses.
    markSharedRecords(rows);
    QCOMPARE(rows[0].verdict.says, QStringLiteral("installed for SN-0; also in 127.0.0.3"));
    QVERIFY(rows[0].verdict.disagrees);
    // A row whose hash is unique keeps its text and its agreement.
    QCOMPARE(rows[1].verdict.says, QStringLiteral("installed for SN-1"));
    QVERIFY(!rows[1].verdict.disagrees);
    QCOMPARE(rows[2].verdict.says, QStringLiteral("installed for SN-2; also in 127.0.0.1"));
    QVERIFY(rows[2].verdict.disagrees);
}

void TestScan::rack_data()
{
    QTest::addColumn<bool>("withStore");
    QTest::addColumn<bool>("all");
    QTest::newRow("with the store") << true << false;
    QTest::newRow("with the store, --all") << true << true;
    QTest::newRow("without a store") << false << false;
}

// .2 holds a record the store has installed for SN-1, .3 one the store does
// not know, .4 one the store has available, .5 is a blank gigabit unit, .6 is
// silent, .7 an initialized unit without a record.
void TestScan::rack()
{
    QFETCH(bool, withStore);
    QFETCH(bool, all);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("records.sqlite"));
    {
        RecordStore store;
        QVERIFY(store.open(url, OpenMode::Create).ok());
        QVERIFY(store
                    .importRecords({{QStringLiteral("1.mpcx"), xgRecord(1)},
                                    {QStringLiteral("3.mpcx"), xgRecord(3)}},
                                   ImportOptions())
                    .ok());
        EventDetails details;
        details.unit = QStringLiteral("SN-1");
        const ClaimResult claim =
            store.claimRecord(xgRecord(1), QStringLiteral("1.mpcx"), details, false);
        QVERIFY2(claim.ok(), qPrintable(claim.error));
        QVERIFY(store.finishClaim(claim.claimId, ClaimEnd::Installed, details).ok());
    }

    // Every simulator uses this one port on its own loopback address, because the scan takes a
    // single -p for the whole range.
    const quint16 port = freePort();
    QVERIFY(port != 0);
    std::vector<std::unique_ptr<KamoSimulator>> units;
    // Each simulator is pushed into the vector before start, so the vector keeps it even when
    // start fails. The cast gives both returns one pointer type for the lambda.
    const auto unitAt = [&](const char *address, Family family, bool blank) {
        units.push_back(std::make_unique<KamoSimulator>(family, blank));
        if (!units.back()->start(QHostAddress(QLatin1String(address)), port))
            return static_cast<KamoSimulator *>(nullptr);
        return units.back().get();
    };
    KamoSimulator *installed = unitAt("127.0.0.2", Family::Xg, false);
    KamoSimulator *unknown = unitAt("127.0.0.3", Family::Xg, false);
    KamoSimulator *available = unitAt("127.0.0.4", Family::Xg, false);
    QVERIFY(installed && unknown && available);
    // .5 starts blank, and .7 is an XG unit that is never given a record. Nothing runs at .6, so
    // it stays silent.
    QVERIFY(unitAt("127.0.0.5", Family::Gigabit, true));
    QVERIFY(unitAt("127.0.0.7", Family::Xg, false));
    // Records are put straight into simulator memory after start, without going through the scan
    // tool.
    install(*installed, xgRecord(1));
    install(*unknown, xgRecord(2));
    install(*available, xgRecord(3));

    // .2 to .7 is 6 addresses: 5 simulators and one silent address.
    QStringList args{QStringLiteral("scan"),      QStringLiteral("127.0.0.2-127.0.0.7"),
                     QStringLiteral("-p"),        QString::number(port),
                     QStringLiteral("--timeout"), QStringLiteral("300")};
    if (withStore)
        args << QStringLiteral("--store") << url;
    if (all)
        args << QStringLiteral("--all");
    const Ran ran = runCli(args);
    // The RECORD column shows the first 12 characters of the sha256.
    const QString sha1 = recordSha256(xgRecord(1)).left(12);
    const QString sha2 = recordSha256(xgRecord(2)).left(12);
    const QString sha3 = recordSha256(xgRecord(3)).left(12);
    QString expected;
    // With a store, .3 (unknown) and .4 (available) disagree, which gives 2. .7 with no record
    // counts as blank and agrees.
    if (withStore) {
        expected = QStringLiteral("ADDRESS    FAMILY   PRODUCT  RECORD        STORE SAYS\n"
                                  "127.0.0.2  xg       VX10XG   %1  installed for SN-1\n"
                                  "127.0.0.3  xg       VX10XG   %2  unknown\n"
                                  "127.0.0.4  xg       VX10XG   %3  available\n"
                                  "127.0.0.5  gigabit  -        blank         blank\n")
                       .arg(sha1, sha2, sha3);
        // The silent address gets a row only with --all, but the summary counts it either way.
        if (all)
            expected += QStringLiteral("127.0.0.6  -        -        no answer     -\n");
        expected += QStringLiteral("127.0.0.7  xg       -        no record     blank\n"
                                   "6 addresses: 5 answered, 1 silent; 2 disagree with the "
                                   "store\n");
    } else {
        expected = QStringLiteral("ADDRESS    FAMILY   PRODUCT  RECORD        STORE SAYS\n"
                                  "127.0.0.2  xg       VX10XG   %1  -\n"
                                  "127.0.0.3  xg       VX10XG   %2  -\n"
                                  "127.0.0.4  xg       VX10XG   %3  -\n"
                                  "127.0.0.5  gigabit  -        blank         -\n"
                                  "127.0.0.7  xg       -        no record     -\n"
                                  "6 addresses: 5 answered, 1 silent\n")
                       .arg(sha1, sha2, sha3);
    }
    // A successful scan writes nothing to stderr.
    QCOMPARE(QString::fromLocal8Bit(ran.err), QString());
    QCOMPARE(QString::fromLocal8Bit(ran.out), expected);
    // Exit code 9 marks disagreement. Without a store nothing here disagrees, so the code is 0.
    QCOMPARE(ran.code, withStore ? 9 : 0);
    // Read only: nothing was written to any unit.
    for (const auto &unit : units)
        for (const KamoSimulator::Transaction &t : unit->transactions())
            QVERIFY(!t.isWrite);

    // The same as JSON Lines: one object per answering unit and a summary.
    args << QStringLiteral("--json");
    const Ran json = runCli(args);
    QCOMPARE(json.code, ran.code);
    const QList<QJsonObject> lines = jsonLines(json.out);
    // There is one object per answering unit (5), plus the silent address with --all, plus the
    // summary.
    QCOMPARE(lines.size(), (all ? 6 : 5) + 1);
    const QJsonObject first = lines.first();
    QCOMPARE(first.value("address").toString(), QStringLiteral("127.0.0.2"));
    QCOMPARE(first.value("device").toString(), QStringLiteral("xg"));
    QCOMPARE(first.value("product").toString(), QStringLiteral("VX10XG"));
    QCOMPARE(first.value("sha256").toString(), recordSha256(xgRecord(1)));
    // Without a store, the key must be present as JSON null. A missing key would read as
    // undefined, which does not compare equal to a null value.
    QCOMPARE(first.value("store_says"),
             withStore ? QJsonValue(QStringLiteral("installed for SN-1")) : QJsonValue());
    QCOMPARE(first.value("disagrees").toBool(), false);
    // The second object is .3, the unknown record, which disagrees only when a store was given.
    QCOMPARE(lines.at(1).value("disagrees").toBool(), withStore);
    const QJsonObject summary = lines.last();
    QCOMPARE(summary.value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("answered").toInt(), 5);
    QCOMPARE(summary.value("silent").toInt(), 1);
    QCOMPARE(summary.value("disagreeing").toInt(), withStore ? 2 : 0);
    QCOMPARE(summary.value("exit_code").toInt(), ran.code);
}

void TestScan::nothingAnswers()
{
    const Ran ran =
        runCli({QStringLiteral("scan"), QStringLiteral("127.0.0.8/30"), QStringLiteral("-p"),
                QString::number(deadPort()), QStringLiteral("--timeout"), QStringLiteral("100")});
    // Exit code 4 when no address answers; the output is only the summary line, with no header.
    QCOMPARE(ran.code, 4);
    QCOMPARE(QString::fromLocal8Bit(ran.out),
             QStringLiteral("2 addresses: 0 answered, 2 silent\n"));
}

// A unit whose EEPROM cannot be read whole, and two units holding one
// record the store has installed: each disagrees, with a store or without.
void TestScan::unreadableAndSharedUnits()
{
    const quint16 port = freePort();
    QVERIFY(port != 0);
    KamoSimulator unreadable(Family::Xg, false);
    // Both units start blank, then get the same record 7, so their hashes match.
    KamoSimulator first(Family::Xg, true);
    KamoSimulator second(Family::Xg, true);
    QVERIFY(unreadable.start(QHostAddress(QStringLiteral("127.0.0.2")), port));
    QVERIFY(first.start(QHostAddress(QStringLiteral("127.0.0.3")), port));
    QVERIFY(second.start(QHostAddress(QStringLiteral("127.0.0.4")), port));
    // A read at EepromBase gets no reply, so the unit answers but its record cannot be read.
    unreadable.injectAt(DeviceMap::EepromBase, {KamoSimulator::FaultKind::NoReply, 0},
                        KamoSimulator::Op::Read);
    install(first, xgRecord(7));
    install(second, xgRecord(7));

    const Ran ran =
        runCli({QStringLiteral("scan"), QStringLiteral("127.0.0.2-127.0.0.4"), QStringLiteral("-p"),
                QString::number(port), QStringLiteral("--timeout"), QStringLiteral("200")});
    const QString sha = recordSha256(xgRecord(7)).left(12);
    // No --store is given. The shared units still show "also in" without a store verdict, and the
    // summary says "to look at" instead of "disagree with the store". FAMILY is narrower than in
    // rack because no "gigabit" entry widens it.
    QCOMPARE(QString::fromLocal8Bit(ran.out),
             QStringLiteral("ADDRESS    FAMILY  PRODUCT  RECORD        STORE SAYS\n"
                            "127.0.0.2  xg      -        unreadable    -\n"
                            "127.0.0.3  xg      VX10XG   %1  also in 127.0.0.4\n"
                            "127.0.0.4  xg      VX10XG   %1  also in 127.0.0.3\n"
                            "3 addresses: 3 answered, 0 silent; 3 to look at\n")
                 .arg(sha));
    // Problems found give exit code 9 even without a store.
    QCOMPARE(ran.code, 9);
}

// Usage errors exit with 2 and an unusable store with 3; in both cases nothing is written to
// stdout.
void TestScan::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");

    QTest::newRow("no range") << QStringList{QStringLiteral("scan")} << 2
                              << "scan needs one address range";
    QTest::newRow("two ranges") << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.1"),
                                               QStringLiteral("127.0.0.2")}
                                << 2 << "scan needs one address range";
    QTest::newRow("bad range") << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.x")}
                               << 2
                               << "127.0.0.x is no address range: give A.B.C.D/N, "
                                  "A.B.C.D-E.F.G.H or one address";
    // A /8 holds 16777216 addresses, minus network and broadcast gives 16777214.
    QTest::newRow("too large")
        << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.0/8")} << 2
        << "127.0.0.0/8 holds 16777214 addresses; a scan takes at most 65536";
    QTest::newRow("--address") << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.1"),
                                              QStringLiteral("-a"), QStringLiteral("127.0.0.1")}
                               << 2 << "scan takes its addresses from RANGE, not --address";
    QTest::newRow("--journal") << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.1"),
                                              QStringLiteral("--journal"),
                                              QStringLiteral("j.jsonl")}
                               << 2 << "scan changes no device: it writes no journal";
    QTest::newRow("a write option")
        << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--init")}
        << 2 << "--init does not apply to scan";
    // The path lies in a directory that does not exist, so the store cannot be opened and the code
    // is 3.
    QTest::newRow("no such store")
        << QStringList{QStringLiteral("scan"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--store"), QStringLiteral("sqlite:/nonexistent/r.sqlite")}
        << 3 << "the record store sqlite:/nonexistent/r.sqlite cannot be used";
}

void TestScan::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, error);

    const Ran ran = runCli(args);
    QCOMPARE(ran.code, code);
    QCOMPARE(ran.out, QByteArray());
    // stderr must start with the "vorla-mpc: " prefix and the message; more text may follow. On
    // failure, the real stderr is shown.
    QVERIFY2(QString::fromLocal8Bit(ran.err).startsWith(QStringLiteral("vorla-mpc: ") + error),
             ran.err.constData());
}

QTEST_GUILESS_MAIN(TestScan)
#include "tst_scan.moc"
