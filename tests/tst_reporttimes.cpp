// The times of the CSV reports: local time to the second with the zone in
// the header, for a spreadsheet, or ISO 8601 with the offset (pool report
// --iso-times); the exact lines of each report kind in both forms, in
// winter and in summer time.

#include "eventreports.h"

#include <QtTest>

#include <ctime>

// Registering CsvTimes as a metatype lets QTest::addColumn and QFETCH carry the enum through the
// row data.
Q_DECLARE_METATYPE(CsvTimes)

namespace
{

// 06:00 UTC on a winter day is 07:00 in Berlin; in summer, 08:00.
const QDateTime winter(QDate(2026, 12, 13), QTime(6, 0, 5, 250), Qt::UTC);
// The 250 ms show only in the ISO form. The local form cuts the time to whole seconds, so
// 07:00:05.250 prints as 07:00:05.
const QDateTime summer(QDate(2026, 7, 1), QTime(6, 0, 5, 250), Qt::UTC);

// Operator and db_user are left unset, so the expected install line ends in two empty fields
// (",,").
ReportRow install(const QDateTime &time)
{
    ReportRow row;
    row.time = time;
    row.station = QStringLiteral("line1-pc");
    row.unit = QStringLiteral("SN-1001");
    row.address = QStringLiteral("127.0.0.1");
    row.port = 4660;
    row.product = QStringLiteral("VX10XG");
    row.sha256 = QStringLiteral("6b02942d");
    row.result = QStringLiteral("installed");
    return row;
}

// Product, sha256, order, operator, db_user, run_id, address, port and error are left unset and
// appear as empty fields in the attempt line. Port therefore prints empty, not 0, while exitCode 0
// prints as 0.
EventRow attempt(const QDateTime &time)
{
    EventRow row;
    row.time = time;
    row.kind = QStringLiteral("attempt");
    row.unit = QStringLiteral("SN-1001");
    row.stay = QStringLiteral("unit-20261213-a3f9c2-1");
    row.station = QStringLiteral("line1-pc");
    row.result = QStringLiteral("done");
    row.exitCode = 0;
    row.elapsedMs = 1377;
    return row;
}

// The row's hour is the local hour, with its minutes, seconds and milliseconds dropped. In winter,
// 06:00:05.250 UTC becomes 07:00:05.250 in Berlin, and setTime turns it into 07:00:00.000.
// afterRework is never set, and the expected line has 0 in that column.
YieldRow hour(const QDateTime &time)
{
    YieldRow row;
    // toLocalTime depends on the zone set in initTestCase, so this is the Berlin hour and not the
    // UTC one.
    row.hour = time.toLocalTime();
    row.hour.setTime(QTime(row.hour.time().hour(), 0));
    row.product = QStringLiteral("VX10XG");
    row.orderName = QStringLiteral("4711");
    row.station = QStringLiteral("line1-pc");
    row.units = 2;
    row.firstPass = 1;
    row.failed = 1;
    row.failures.insert(QStringLiteral("unreachable"), 1);
    row.recordsSpent = 1;
    return row;
}

} // namespace

class tst_ReportTimes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lines_data();
    void lines();
};

void tst_ReportTimes::initTestCase()
{
    // This must happen before any conversion to local time. The "(Europe/Berlin)" in the headers
    // and the +01:00 and +02:00 offsets all rely on it. tzset makes the C library read the new TZ
    // value.
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void tst_ReportTimes::lines_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<CsvTimes>("times");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("line");

    // The header columns after the first are the same in both forms; only the first column's name
    // changes, gaining the zone in the local form.
    const QString installs = ",station,unit,address,port,product,sha256,result,operator,db_user";
    const QString installLine = ",line1-pc,SN-1001,127.0.0.1,4660,VX10XG,6b02942d,installed,,";
    // The local form names the zone in the header and writes the time without an offset.
    QTest::newRow("installs, local")
        << "installs" << winter << CsvTimes::Local << "time (Europe/Berlin)" + installs
        << "2026-12-13 07:00:05" + installLine;
    // The ISO form keeps a plain "time" header and carries milliseconds and the offset in each
    // value instead.
    QTest::newRow("installs, ISO") << "installs" << winter << CsvTimes::Iso << "time" + installs
                                   << "2026-12-13T07:00:05.250+01:00" + installLine;
    // The same UTC instant in July gets the summer offset: 08:00 local, +02:00.
    QTest::newRow("installs, ISO in summer")
        << "installs" << summer << CsvTimes::Iso << "time" + installs
        << "2026-07-01T08:00:05.250+02:00" + installLine;

    const QString attempts = ",unit,product,sha256,order,station,operator,db_user,run_id,"
                             "address,port,exit_code,result,error,elapsed_ms,stay";
    const QString attemptLine = ",SN-1001,,,,line1-pc,,,,,,0,done,,1377,unit-20261213-a3f9c2-1";
    QTest::newRow("attempts, local")
        << "attempts" << winter << CsvTimes::Local << "time (Europe/Berlin)" + attempts
        << "2026-12-13 07:00:05" + attemptLine;
    QTest::newRow("attempts, ISO") << "attempts" << winter << CsvTimes::Iso << "time" + attempts
                                   << "2026-12-13T07:00:05.250+01:00" + attemptLine;

    const QString yield = ",product,order,station,units,first_pass,after_rework,failed,"
                          "failures,records_spent";
    // The failures map prints as "name: count", here "unreachable: 1".
    const QString yieldLine = ",VX10XG,4711,line1-pc,2,1,0,1,unreachable: 1,1";
    QTest::newRow("yield, local") << "yield" << winter << CsvTimes::Local
                                  << "hour (Europe/Berlin)" + yield
                                  << "2026-12-13 07:00:00" + yieldLine;
    // The hour has already been cut to the full hour, so ISO shows .000 milliseconds.
    QTest::newRow("yield, ISO") << "yield" << winter << CsvTimes::Iso << "hour" + yield
                                << "2026-12-13T07:00:00.000+01:00" + yieldLine;
    QTest::newRow("yield, local in summer")
        << "yield" << summer << CsvTimes::Local << "hour (Europe/Berlin)" + yield
        << "2026-07-01 08:00:00" + yieldLine;
    QTest::newRow("yield, ISO in summer") << "yield" << summer << CsvTimes::Iso << "hour" + yield
                                          << "2026-07-01T08:00:00.000+02:00" + yieldLine;
}

void tst_ReportTimes::lines()
{
    QFETCH(QString, kind);
    QFETCH(QDateTime, time);
    QFETCH(CsvTimes, times);
    QFETCH(QString, header);
    QFETCH(QString, line);
    QString csv;
    // Each kind chooses its report function and passes a list holding the single row built from
    // the fetched time.
    if (kind == QLatin1String("installs"))
        csv = reportCsv({install(time)}, times);
    else if (kind == QLatin1String("attempts"))
        csv = attemptsCsv({attempt(time)}, times);
    else
        csv = yieldCsv({hour(time)}, times);
    // The whole CSV is exactly the header and the one row, each ended by CRLF, with nothing after
    // them.
    QCOMPARE(csv, header + "\r\n" + line + "\r\n");
}

QTEST_GUILESS_MAIN(tst_ReportTimes)
#include "tst_reporttimes.moc"
