// The station window against simulated units that the test starts and stops
// to play units arriving in the fixture and leaving it, with an SQLite store
// in a temporary folder.
#include "harness/modalanswerer.h"
#include "kamosimulator.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "stationwindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{

constexpr int UnitTimeoutMs = 20000;

// The simulator's EEPROM write enable control.
constexpr quint32 WriteEnableAddress = 0xFFFFFCFF;
constexpr quint32 EepromBase = 0xFFFFFC00;

// The least size at which a widget shows all of its content, as a layout
// reckons it: the minimum size hint (the size hint where the policy does not
// let it shrink), within the maximum size; an explicit minimum size wins.
QSize leastUnclippedSize(const QWidget *widget)
{
    const QSizePolicy policy = widget->sizePolicy();
    const QSize hint = widget->sizeHint();
    const QSize minimumHint = widget->minimumSizeHint();
    const auto least = [](QSizePolicy::Policy p, int hinted, int minimumHinted) {
        if (p == QSizePolicy::Ignored)
            return 0;
        return (p & QSizePolicy::ShrinkFlag) ? minimumHinted : qMax(hinted, minimumHinted);
    };
    QSize size(least(policy.horizontalPolicy(), hint.width(), minimumHint.width()),
               least(policy.verticalPolicy(), hint.height(), minimumHint.height()));
    size = size.boundedTo(widget->maximumSize());
    if (widget->minimumWidth() > 0)
        size.setWidth(widget->minimumWidth());
    if (widget->minimumHeight() > 0)
        size.setHeight(widget->minimumHeight());
    return size.expandedTo(QSize(0, 0));
}

} // namespace

class tst_StationWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void twoUnits_data();
    void twoUnits();
    void serialFromScanner();
    void serialPatternAndOperator();
    void badSerialPattern();
    void refusedWrite();
    void stopDuringWrite();
    void closeDuringWrite();
    void poolRunsDry();
    void nothingClipped();
    void passwordNotStored();

private:
    template <class T> T *child(const char *name) const
    {
        T *found = w->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    QString stateText() const { return child<QLabel>("stateLabel")->text(); }
    void importRecords(int count);
    // A unit arrives in the fixture: a simulator on the fixture's port.
    KamoSimulator *insertUnit();
    void removeUnit() { unit.reset(); }
    void start(bool askSerial);
    bool waitForState(const QString &text, int timeoutMs = UnitTimeoutMs);
    ReportResult report();

    QTemporaryDir dir;
    QString storePath;
    quint16 port = 0;
    std::unique_ptr<KamoSimulator> unit;
    std::unique_ptr<StationWindow> w;
    int storeCount = 0;
};

void tst_StationWindow::initTestCase()
{
    QVERIFY(dir.isValid());
    // The window's remembered settings go to the temporary folder, not the user's.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath("config"));
    QCoreApplication::setOrganizationName("VorlaTest");
    QCoreApplication::setApplicationName("tst_stationwindow");
    // A free port for the fixture: a unit that comes and goes binds it again.
    KamoSimulator probe;
    QVERIFY(probe.start());
    port = probe.port();
}

void tst_StationWindow::init()
{
    storePath = dir.filePath(QStringLiteral("store%1.sqlite").arg(++storeCount));
    w.reset(new StationWindow);
    child<QLineEdit>("storeEdit")->setText(storePath);
    child<QLineEdit>("addressEdit")->setText("127.0.0.1");
    child<QSpinBox>("portSpin")->setValue(port);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

void tst_StationWindow::cleanup()
{
    if (w && w->isRunning()) {
        QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    }
    w.reset();
    unit.reset();
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), widget->metaObject()->className());
}

void tst_StationWindow::importRecords(int count)
{
    RecordStore store;
    QVERIFY(store.open(storePath, OpenMode::Create).ok());
    QVector<ImportItem> items;
    for (int i = 0; i < count; ++i) {
        // Distinct records: one product name each.
        const QByteArray name = "XG" + QByteArray::number(i + 1);
        items.append({QString::fromLatin1(name + ".mpcx"), makeSampleRecord(2, name)});
    }
    const ImportResult imported = store.importRecords(items, ImportOptions());
    QVERIFY2(imported.ok(), qPrintable(imported.error));
    QCOMPARE(imported.added, count);
}

KamoSimulator *tst_StationWindow::insertUnit()
{
    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    if (!unit->start(QHostAddress::LocalHost, port))
        qFatal("the fixture's port %d cannot be bound", port);
    return unit.get();
}

void tst_StationWindow::start(bool askSerial)
{
    child<QCheckBox>("askSerialCheck")->setChecked(askSerial);
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QVERIFY(w->isRunning());
    QVERIFY(!child<QPushButton>("startButton")->isEnabled());
    QVERIFY(child<QPushButton>("stopButton")->isEnabled());
}

bool tst_StationWindow::waitForState(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (stateText() == text)
            return true;
        QTest::qWait(10);
    }
    qWarning() << "state" << stateText() << child<QLabel>("reasonLabel")->text() << "instead of"
               << text;
    return false;
}

ReportResult tst_StationWindow::report()
{
    RecordStore store;
    store.open(storePath);
    return store.report();
}

void tst_StationWindow::twoUnits_data()
{
    QTest::addColumn<bool>("init");
    QTest::newRow("EEPROM as found") << false;
    QTest::newRow("EEPROM initialized") << true;
}

// Two units in a row: each written and verified, the counters, the state
// field and the table follow; the window stays responsive while it waits.
void tst_StationWindow::twoUnits()
{
    QFETCH(bool, init);
    importRecords(3);
    child<QCheckBox>("initCheck")->setChecked(init);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));

    QStringList written;
    for (int n = 1; n <= 2; ++n) {
        KamoSimulator *sim = insertUnit();
        QVERIFY(waitForState("PASS"));
        QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: %1").arg(n));
        QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 0"));
        QCOMPARE(child<QLabel>("installedLabel")->text(), QString("Already installed: 0"));
        QVERIFY(!sim->writeEnabled());
        QVERIFY(sim->violations().isEmpty());
        written << QString::fromLatin1(sim->eeprom().toHex());
        const auto *model = child<QTableView>("unitsTable")->model();
        QCOMPARE(model->rowCount(), n);
        QCOMPARE(model->columnCount(), 5);
        QStringList headers;
        for (int column = 0; column < 5; ++column)
            headers << model->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(headers, QStringList({"Time", "Unit", "Product", "SHA-256", "Result"}));
        // Newest first.
        QCOMPARE(model->index(0, 4).data().toString(), QString("installed"));
        QCOMPARE(model->index(0, 3).data().toString().size(), 12);
        QVERIFY(child<QLabel>("poolLabel")->text().contains(QString("%1 left").arg(3 - n)));
        removeUnit();
        QVERIFY(waitForState("Waiting for a unit"));
    }
    QVERIFY(written.at(0) != written.at(1));

    const ReportResult rows = report();
    QVERIFY2(rows.ok(), qPrintable(rows.error));
    QCOMPARE(rows.rows.size(), 2);
    const auto *model = child<QTableView>("unitsTable")->model();
    QCOMPARE(model->index(0, 3).data().toString(), rows.rows.at(1).sha256.left(12));
    QCOMPARE(model->index(1, 3).data().toString(), rows.rows.at(0).sha256.left(12));
    QVERIFY(rows.rows.at(0).sha256 != rows.rows.at(1).sha256);

    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QVERIFY(!child<QPushButton>("stopButton")->isEnabled());
}

// The serial comes from a barcode scanner: keys and Enter into the field
// that has the focus; the store names the unit by it.
void tst_StationWindow::serialFromScanner()
{
    importRecords(2);
    start(true);
    QVERIFY(waitForState("Waiting for a unit"));
    QVERIFY(!child<QLineEdit>("serialEdit")->isEnabled());
    KamoSimulator *sim = insertUnit();
    QVERIFY(waitForState("Scan the unit's serial"));
    QLineEdit *serial = child<QLineEdit>("serialEdit");
    QTRY_VERIFY(serial->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), serial);
    QCOMPARE(sim->eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, false));
    QTest::keyClicks(QApplication::focusWidget(), "SN-4711");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(waitForState("PASS"));
    QVERIFY(child<QLabel>("reasonLabel")->text().contains("SN-4711"));
    const auto *model = child<QTableView>("unitsTable")->model();
    QCOMPARE(model->index(0, 1).data().toString(), QString("SN-4711"));
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).unit, QString("SN-4711"));
    QCOMPARE(rows.rows.at(0).result, QString("installed"));
}

// A serial that does not match the pattern is asked again with the reason,
// the unit untouched; the operator field's name is in the unit's events;
// Stop while the serial is asked counts no failure.
void tst_StationWindow::serialPatternAndOperator()
{
    importRecords(2);
    qunsetenv("VORLA_MPC_OPERATOR");
    child<QLineEdit>("lineEditOperator")->setText(" Ada L ");
    child<QLineEdit>("serialPatternEdit")->setText("SN-[0-9]{4}");
    start(true);
    QVERIFY(waitForState("Waiting for a unit"));
    KamoSimulator *sim = insertUnit();
    QVERIFY(waitForState("Scan the unit's serial"));
    QLineEdit *serial = child<QLineEdit>("serialEdit");
    QTRY_VERIFY(serial->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), serial);
    QTest::keyClicks(serial, "SN-12");
    QTest::keyClick(serial, Qt::Key_Return);
    QTRY_COMPARE(child<QLabel>("reasonLabel")->text(),
                 QString("SN-12 does not match SN-[0-9]{4}. Scan again."));
    QCOMPARE(stateText(), QString("Scan the unit's serial"));
    QTRY_VERIFY(serial->isEnabled());
    QCOMPARE(serial->text(), QString());
    QCOMPARE(sim->eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, false));
    QTest::keyClicks(serial, "SN-0012");
    QTest::keyClick(serial, Qt::Key_Return);
    QVERIFY(waitForState("PASS"));
    QCOMPARE(report().rows.at(0).unit, QString("SN-0012"));
    {
        RecordStore store;
        QVERIFY(store.open(storePath).ok());
        const EventList history = store.unitHistory(QStringLiteral("SN-0012"));
        QVERIFY(!history.rows.isEmpty());
        int ofUnit = 0;
        for (const EventRow &event : history.rows) {
            if (event.unit != QLatin1String("SN-0012"))
                continue; // the record's import, by whoever imported it
            ++ofUnit;
            QCOMPARE(event.operatorName, QString("Ada L"));
        }
        QVERIFY(ofUnit > 0);
    }

    // The next unit: stopped while its serial is asked.
    removeUnit();
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("Scan the unit's serial"));
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 0"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
    QCOMPARE(report().rows.size(), 1);
    qunsetenv("VORLA_MPC_OPERATOR");
}

// A pattern that is no regular expression: the loop does not start.
void tst_StationWindow::badSerialPattern()
{
    importRecords(1);
    child<QCheckBox>("askSerialCheck")->setChecked(true);
    child<QLineEdit>("serialPatternEdit")->setText("SN-(");
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QVERIFY(!w->isRunning());
    QVERIFY(child<QPushButton>("startButton")->isEnabled());
    QVERIFY2(child<QLabel>("reasonLabel")
                 ->text()
                 .startsWith("the serial pattern SN-( is no regular expression: "),
             qPrintable(child<QLabel>("reasonLabel")->text()));
}

// A unit that refuses the write enable: FAIL in red with the reason in
// words, the failure counted, the record back in the pool.
void tst_StationWindow::refusedWrite()
{
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    unit->injectAt(WriteEnableAddress, {KamoSimulator::FaultKind::WrongCommand, 0},
                   KamoSimulator::Op::Write);
    QVERIFY(unit->start(QHostAddress::LocalHost, port));
    QVERIFY(waitForState("FAIL"));
    QVERIFY(child<QLabel>("stateLabel")->styleSheet().contains("#c62828"));
    QVERIFY(!child<QLabel>("reasonLabel")->text().trimmed().isEmpty());
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 1"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 0"));
    QCOMPARE(unit->eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, false));
    QVERIFY(child<QLabel>("poolLabel")->text().contains("2 left"));
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).result, QString("failed"));
    QTRY_COMPARE(child<QTableView>("unitsTable")->model()->rowCount(), 1);
}

// Stop while the EEPROM is being written: the unit under way ends safely
// (write enable switched off, the result in the store) before the controls
// return, and the window answers meanwhile.
void tst_StationWindow::stopDuringWrite()
{
    importRecords(1);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    // The first EEPROM write is answered late (within the 5 s reply wait):
    // time to press Stop during it, even on a slow sanitizer build.
    unit->injectAt(EepromBase, {KamoSimulator::FaultKind::Delay, 3000}, KamoSimulator::Op::Write,
                   1);
    QVERIFY(unit->start(QHostAddress::LocalHost, port));
    QVERIFY(waitForState("Writing…"));
    QTRY_VERIFY_WITH_TIMEOUT(unit->writeEnabled(), UnitTimeoutMs);
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QVERIFY(!child<QPushButton>("stopButton")->isEnabled());
    QVERIFY(!child<QPushButton>("startButton")->isEnabled()); // not before the unit ends
    QVERIFY(w->isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QVERIFY(!unit->writeEnabled());
    QVERIFY(unit->violations().isEmpty());
    const ReportResult rows = report();
    QVERIFY2(rows.ok(), qPrintable(rows.error));
    QCOMPARE(rows.rows.size(), 1);
    QVERIFY2(rows.rows.at(0).result != "installed", qPrintable(rows.rows.at(0).result));
    QCOMPARE(child<QLabel>("stateLabel")->text(), QString("FAIL"));
}

// Closing while a unit is being written asks first; No keeps the window and
// the unit going, Yes closes it once the unit has ended safely.
void tst_StationWindow::closeDuringWrite()
{
    importRecords(1);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    unit->injectAt(EepromBase, {KamoSimulator::FaultKind::Delay, 3000}, KamoSimulator::Op::Write,
                   1);
    QVERIFY(unit->start(QHostAddress::LocalHost, port));
    // The window learns the phase through its event loop: wait until it shows it.
    QVERIFY(waitForState("Writing…"));
    QTRY_VERIFY_WITH_TIMEOUT(unit->writeEnabled(), UnitTimeoutMs);
    {
        ModalAnswerer answerer;
        answerer.thenPress(QMessageBox::No);
        QVERIFY(!w->close());
        QCOMPARE(answerer.shown().size(), 1);
        QCOMPARE(answerer.shown().at(0).buttons, QMessageBox::Yes | QMessageBox::No);
    }
    QVERIFY(w->isVisible());
    QVERIFY(w->isRunning());
    ModalAnswerer answerer;
    answerer.thenPress(QMessageBox::Yes);
    w->close();
    QCOMPARE(answerer.shown().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), UnitTimeoutMs);
    QVERIFY(!w->isRunning());
    QVERIFY(!unit->writeEnabled());
    QCOMPARE(report().rows.size(), 1);
}

// The last record goes into the first unit; the loop then ends instead of
// waiting for the next one, and the window keeps that unit's PASS, says why
// it stopped and shows the pool's warning.
void tst_StationWindow::poolRunsDry()
{
    importRecords(1);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    KamoSimulator *sim = insertUnit();
    QVERIFY(waitForState("PASS"));
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QVERIFY(!child<QPushButton>("stopButton")->isEnabled());
    QCOMPARE(stateText(), QString("PASS"));
    QVERIFY2(child<QLabel>("reasonLabel")->text().contains("Stopped: "),
             qPrintable(child<QLabel>("reasonLabel")->text()));
    QVERIFY(child<QLabel>("poolLabel")->text().contains("XG: 0 left"));
    QVERIFY(child<QLabel>("poolLabel")->text().contains("Warning"));
    QVERIFY(!child<QLabel>("poolLabel")->styleSheet().isEmpty());
    QVERIFY(!sim->writeEnabled());
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).result, QString("installed"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));

    // Started again on the empty pool: it stops at once, before any unit.
    removeUnit();
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QCOMPARE(stateText(), QString("Stopped"));
    QVERIFY(child<QLabel>("reasonLabel")->text().startsWith("Stopped: "));
}

// At the default size every visible widget has at least the room its
// content needs.
void tst_StationWindow::nothingClipped()
{
    const QList<QWidget *> widgets = w->findChildren<QWidget *>();
    int checked = 0;
    for (QWidget *widget : widgets) {
        // The form's widgets; Qt's own parts of them (scroll bars, headers) are named qt_*.
        if (!widget->isVisible() || widget->objectName().isEmpty() ||
            widget->objectName().startsWith("qt_"))
            continue;
        ++checked;
        const QSize least = leastUnclippedSize(widget);
        QVERIFY2(widget->width() >= least.width() && widget->height() >= least.height(),
                 qPrintable(QString("%1: %2x%3 < %4x%5")
                                .arg(widget->objectName())
                                .arg(widget->width())
                                .arg(widget->height())
                                .arg(least.width())
                                .arg(least.height())));
    }
    QVERIFY(checked >= 20);
    // The state field's words fit in it in one line at its large size.
    QLabel *state = child<QLabel>("stateLabel");
    state->setText("Scan the unit's serial");
    QVERIFY(state->fontMetrics().horizontalAdvance(state->text()) <= state->contentsRect().width());
}

// A password typed in a PostgreSQL URL leaves the field and never reaches
// the settings file.
void tst_StationWindow::passwordNotStored()
{
    QLineEdit *store = child<QLineEdit>("storeEdit");
    store->setFocus();
    store->setText("postgresql://line:s3cret@127.0.0.1:1/pool");
    QTest::keyClick(store, Qt::Key_Return);
    QCOMPARE(store->text(), QString("postgresql://line@127.0.0.1:1/pool"));
    w->close();
    QSettings settings;
    QCOMPARE(settings.value("store").toString(), QString("postgresql://line@127.0.0.1:1/pool"));
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("s3cret"));
}

QTEST_MAIN(tst_StationWindow)
#include "tst_stationwindow.moc"
