// The station window against simulated units that the test starts and stops
// to play units arriving in the fixture and leaving it, with an SQLite store
// in a temporary folder.
#include "eventreports.h"
#include "harness/logcapture.h"
#include "harness/modalanswerer.h"
#include "harness/nomachinepasswords.h"
#include "harness/pgserver.h"
#include "harness/rawdb.h"
#include "kamosimulator.h"
#include "recordstore.h"
#include "samplerecord.h"
#include "stationrunner.h"
#include "stationview.h"
#include "stationwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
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
    void fitsSmallScreens();
    void passwordNotStored();
    void typedPassword_data();
    void typedPassword();
    void roleOfLogin_data();
    void roleOfLogin();
    void failStaysUntilAcknowledged_data();
    void failStaysUntilAcknowledged();
    void everyAttemptKind();
    void countersFromStore();
    void strayFamily();
    void unknownProduct();
    void lineView_data();
    void lineView();
    void stopMakesFieldNeutral_data();
    void stopMakesFieldNeutral();
    void serialWithdrawn();
    void stationNameField();
    void twoStationsOnOneStore_data();
    void twoStationsOnOneStore();
    void countersFollowTheStore();
    void storeLostAndBack();
    void storeWaitingShown();
    void exportsTheShiftsAttempts();

private:
    template <class T> static T *childOf(QWidget *window, const char *name)
    {
        T *found = window->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    template <class T> T *child(const char *name) const { return childOf<T>(w.get(), name); }
    QString stateText() const { return child<QLabel>("stateLabel")->text(); }
    QString reasonText() const { return child<QLabel>("reasonLabel")->text(); }
    // The word of the attempts table's row (newest first).
    QString tableWord(int row) const
    {
        return child<QTableView>("unitsTable")->model()->index(row, 1).data().toString();
    }
    void importRecords(int count);
    // A unit arrives in the fixture: a simulator on the fixture's port.
    KamoSimulator *insertUnit(KamoSimulator::Family family = KamoSimulator::Family::Xg);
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
    // Start remembers the settings: each test begins from none.
    QSettings().clear();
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

KamoSimulator *tst_StationWindow::insertUnit(KamoSimulator::Family family)
{
    unit.reset(new KamoSimulator(family, false));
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

// Two units in a row: each written and verified, the counters, the result
// field and the table follow; a PASS stays until the next unit; the window
// runs in its run mode with the settings hidden.
void tst_StationWindow::twoUnits()
{
    QFETCH(bool, init);
    importRecords(3);
    child<QCheckBox>("initCheck")->setChecked(init);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    QVERIFY(!child<QWidget>("settingsBox")->isVisible());
    QVERIFY(child<QLabel>("headerLabel")->isVisible());
    QVERIFY(!child<QLineEdit>("serialEdit")->isVisible()); // no serials asked for
    QVERIFY(child<QLabel>("headerLabel")->toolTip().contains(storePath));
    // The line shown is cut to the label's width, never wider.
    QLabel *header = child<QLabel>("headerLabel");
    QTRY_VERIFY(!header->text().isEmpty());
    QVERIFY(header->fontMetrics().horizontalAdvance(header->text()) <=
            header->contentsRect().width());
    QVERIFY(child<QLabel>("headerLabel")
                ->toolTip()
                .contains(init ? "Initialize: yes" : "Initialize: no"));

    QStringList written;
    for (int n = 1; n <= 2; ++n) {
        KamoSimulator *sim = insertUnit();
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("passedLabel")->text(),
                                  QString("Passed: %1").arg(n), UnitTimeoutMs);
        QVERIFY(waitForState("PASS"));
        QCOMPARE(child<QLabel>("stateLabel")->accessibleName(), QString("PASS"));
        QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 0"));
        QCOMPARE(child<QLabel>("installedLabel")->text(), QString("Already installed: 0"));
        QVERIFY(!sim->writeEnabled());
        QVERIFY(sim->violations().isEmpty());
        written << QString::fromLatin1(sim->eeprom().toHex());
        const auto *model = child<QTableView>("unitsTable")->model();
        QCOMPARE(model->rowCount(), n);
        QStringList headers;
        for (int column = 0; column < model->columnCount(); ++column)
            headers << model->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(headers, QStringList({"Time", "Result", "Unit", "Product", "SHA-256", "Reason"}));
        // Newest first, in local time.
        QCOMPARE(tableWord(0), QString("PASS"));
        QCOMPARE(model->index(0, 4).data().toString().size(), 12);
        const QDateTime time =
            QDateTime::fromString(model->index(0, 0).data().toString(), "yyyy-MM-dd HH:mm:ss");
        QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 60);
        // The result names the unit and the record's prefix.
        QVERIFY2(reasonText().contains(model->index(0, 4).data().toString()),
                 qPrintable(reasonText()));
        QVERIFY(child<QLabel>("poolLabel")->toolTip().contains(QString("%1 left").arg(3 - n)));
        removeUnit();
        // The PASS stays until the next unit arrives.
        QTRY_VERIFY_WITH_TIMEOUT(reasonText().contains("Insert the next unit"), UnitTimeoutMs);
        QCOMPARE(stateText(), QString("PASS"));
    }
    QVERIFY(written.at(0) != written.at(1));

    const ReportResult rows = report();
    QVERIFY2(rows.ok(), qPrintable(rows.error));
    QCOMPARE(rows.rows.size(), 2);
    const auto *model = child<QTableView>("unitsTable")->model();
    QCOMPARE(model->index(0, 4).data().toString(), rows.rows.at(1).sha256.left(12));
    QCOMPARE(model->index(1, 4).data().toString(), rows.rows.at(0).sha256.left(12));
    QVERIFY(rows.rows.at(0).sha256 != rows.rows.at(1).sha256);

    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QVERIFY(!child<QPushButton>("stopButton")->isEnabled());
    // Back to the settings only when asked.
    QVERIFY(!child<QWidget>("settingsBox")->isVisible());
    QTest::mouseClick(child<QPushButton>("setupButton"), Qt::LeftButton);
    QVERIFY(child<QWidget>("settingsBox")->isVisible());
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
    QVERIFY(waitForState("Scan the serial"));
    QLineEdit *serial = child<QLineEdit>("serialEdit");
    QTRY_VERIFY(serial->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), serial);
    QCOMPARE(sim->eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, false));
    QTest::keyClicks(QApplication::focusWidget(), "SN-4711");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(waitForState("PASS"));
    QVERIFY(reasonText().contains("SN-4711"));
    const auto *model = child<QTableView>("unitsTable")->model();
    QCOMPARE(model->index(0, 2).data().toString(), QString("SN-4711"));
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).unit, QString("SN-4711"));
    QCOMPARE(rows.rows.at(0).result, QString("installed"));
}

// A serial that does not match the pattern is asked again with the reason,
// the unit untouched, and the refusal is in the table; the operator field's
// name is in the unit's events; Stop while the serial is asked counts no
// failure.
void tst_StationWindow::serialPatternAndOperator()
{
    importRecords(2);
    qunsetenv("VORLA_MPC_OPERATOR");
    child<QLineEdit>("lineEditOperator")->setText(" Ada L ");
    child<QLineEdit>("serialPatternEdit")->setText("SN-[0-9]{4}");
    start(true);
    QVERIFY(waitForState("Waiting for a unit"));
    QVERIFY(child<QLabel>("headerLabel")->toolTip().contains("Operator: Ada L"));
    KamoSimulator *sim = insertUnit();
    QVERIFY(waitForState("Scan the serial"));
    QLineEdit *serial = child<QLineEdit>("serialEdit");
    QTRY_VERIFY(serial->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), serial);
    QTest::keyClicks(serial, "SN-12");
    QTest::keyClick(serial, Qt::Key_Return);
    QTRY_COMPARE(reasonText(), QString("SN-12 does not match SN-[0-9]{4}. Scan again."));
    QCOMPARE(stateText(), QString("Scan the serial"));
    QTRY_COMPARE(tableWord(0), QString("Serial refused"));
    QCOMPARE(child<QLabel>("refusedLabel")->text(), QString("Serials refused: 1"));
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
    QTRY_VERIFY_WITH_TIMEOUT(reasonText().contains("Insert the next unit"), UnitTimeoutMs);
    insertUnit();
    QVERIFY(waitForState("Scan the serial"));
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_COMPARE(stateText(), QString("Stopped"));
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 0"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
    QCOMPARE(report().rows.size(), 1);
    qunsetenv("VORLA_MPC_OPERATOR");
}

// A pattern that is no regular expression: the loop does not start and the
// settings say why.
void tst_StationWindow::badSerialPattern()
{
    importRecords(1);
    child<QCheckBox>("askSerialCheck")->setChecked(true);
    child<QLineEdit>("serialPatternEdit")->setText("SN-(");
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QVERIFY(!w->isRunning());
    QVERIFY(child<QPushButton>("startButton")->isEnabled());
    QVERIFY(child<QWidget>("settingsBox")->isVisible());
    QVERIFY2(child<QLabel>("setupMessageLabel")
                 ->text()
                 .startsWith("the serial pattern SN-( is no regular expression: "),
             qPrintable(child<QLabel>("setupMessageLabel")->text()));
}

// A unit that refuses the write enable: FAIL in red with the reason in a few
// words, the failure counted, the record back in the pool. Acknowledged
// while the unit is still in, the FAIL stays until it is removed.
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
    QCOMPARE(child<QLabel>("stateLabel")->accessibleName(), QString("FAIL"));
    QVERIFY(child<QFrame>("resultFrame")->styleSheet().contains("#c62828"));
    QVERIFY2(reasonText().contains("unit refused the write"), qPrintable(reasonText()));
    // The unit, the reason, what to do next and the hint: each one line.
    QVERIFY2(reasonText().contains("Next: power-cycle the unit"), qPrintable(reasonText()));
    QVERIFY2(reasonText().split('\n').size() <= 4, qPrintable(reasonText()));
    QTRY_COMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 1"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 0"));
    QCOMPARE(unit->eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, false));
    QVERIFY(child<QLabel>("poolLabel")->toolTip().contains("2 left"));
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).result, QString("failed"));
    QTRY_COMPARE(tableWord(0), QString("FAIL"));

    QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>("acknowledgeButton"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::qWait(500);
    QCOMPARE(stateText(), QString("FAIL"));
    QVERIFY(reasonText().contains("Remove the unit"));
    removeUnit();
    QVERIFY(waitForState("Waiting for a unit"));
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
    // Stopped by the operator: the unit's FAIL in words and in the table,
    // the field neutral.
    QCOMPARE(stateText(), QString("Stopped"));
    QVERIFY2(
        reasonText().contains(QRegularExpression("Last unit: unit-\\d{8}-[0-9a-f]{6}-1\nFAIL")),
        qPrintable(reasonText()));
    QCOMPARE(tableWord(0), QString("FAIL"));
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
    QVERIFY2(reasonText().contains("Stopped: no record left"), qPrintable(reasonText()));
    QVERIFY(child<QLabel>("headerLabel")->toolTip().startsWith("Stopped: no record left"));
    QVERIFY(child<QLabel>("poolLabel")->toolTip().contains("XG: 0 left"));
    QVERIFY(child<QLabel>("poolLabel")->toolTip().contains("Warning"));
    QVERIFY(!child<QLabel>("poolLabel")->styleSheet().isEmpty());
    QVERIFY(!sim->writeEnabled());
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).result, QString("installed"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));

    // Started again on the empty pool: it stops at once, before any unit,
    // and the settings say why.
    removeUnit();
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QTRY_VERIFY(child<QWidget>("settingsBox")->isVisible());
    QCOMPARE(child<QLabel>("setupMessageLabel")->text(), QString("Stopped: no record left"));
}

// At the default size, in both modes, every visible widget has at least the
// room its content needs, and the result's word fits its field.
void tst_StationWindow::nothingClipped()
{
    auto *stack = child<QStackedWidget>("modeStack");
    for (QWidget *page : {child<QWidget>("setupPage"), child<QWidget>("runPage")}) {
        stack->setCurrentWidget(page);
        QApplication::processEvents();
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
                     qPrintable(QString("%1: %2x%3 < %4x%5 in %6x%7")
                                    .arg(widget->objectName())
                                    .arg(widget->width())
                                    .arg(widget->height())
                                    .arg(least.width())
                                    .arg(least.height())
                                    .arg(w->width())
                                    .arg(w->height())));
        }
        QVERIFY(checked >= 15);
    }
    // The longest of the field's words fits in one line at its large size.
    QLabel *state = child<QLabel>("stateLabel");
    state->setText("Waiting for a unit");
    QVERIFY(state->fontMetrics().horizontalAdvance(state->text()) <= state->contentsRect().width());
}

// The window fits a 1080p panel at scale 2 (960 x 540 device-independent
// pixels, less a title bar) and a 1366 x 768 panel at scale 1 in both modes;
// a long reason never makes it larger.
void tst_StationWindow::fitsSmallScreens()
{
    const QSize room(960, 540 - 40);
    auto *stack = child<QStackedWidget>("modeStack");
    for (QWidget *page : {child<QWidget>("setupPage"), child<QWidget>("runPage")}) {
        stack->setCurrentWidget(page);
        QApplication::processEvents();
        const QSize least = w->minimumSizeHint();
        QVERIFY2(least.width() <= room.width() && least.height() <= room.height(),
                 qPrintable(QString("%1: %2x%3")
                                .arg(page->objectName())
                                .arg(least.width())
                                .arg(least.height())));
    }
    QVERIFY(w->width() <= 1366 && w->height() <= 768 - 40);
    const QSize before = w->size();
    const QSize leastBefore = w->minimumSizeHint();
    auto *reason = child<QLabel>("reasonLabel");
    reason->setText(QString(64, QLatin1Char('a')) + "\n" + QString(300, QLatin1Char('b')) +
                    "\nthree\nfour\nfive");
    QApplication::processEvents();
    QCOMPARE(w->size(), before);
    QCOMPARE(w->minimumSizeHint(), leastBefore);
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

void tst_StationWindow::typedPassword_data()
{
    QTest::addColumn<QStringList>("typed"); // in turn, each with Enter
    QTest::addColumn<bool>("opens");
    QTest::newRow("the role's password") << QStringList{"s3cret"} << true;
    QTest::newRow("a wrong password") << QStringList{"n0t-it"} << false;
    QTest::newRow("a wrong one, then the role's") << QStringList{"n0t-it", "s3cret"} << true;
    QTest::newRow("the role's, then a wrong one") << QStringList{"s3cret", "n0t-it"} << false;
}

// A PostgreSQL role that must give its password: the one typed last in the
// URL opens the store for the window and for its loop, which writes a unit;
// a wrong one is refused with the server's words, even after a right one.
// No password typed ever shows in the field, the header, the messages, the
// settings file or the log.
void tst_StationWindow::typedPassword()
{
    QFETCH(QStringList, typed);
    QFETCH(bool, opens);
    PgServer pg;
    QString error;
    storePath = pg.createDatabase(QStringLiteral("guarded"), &error);
    QVERIFY2(!storePath.isEmpty(), qPrintable(error));
    QVERIFY2(pg.addPasswordRole("liner", "s3cret", &error), qPrintable(error));
    importRecords(2);
    const NoMachinePasswords noPasswords(dir.path());
    DebugLogCapture log;

    const QString url = QString("postgresql://liner@127.0.0.1:%1/guarded").arg(pg.port());
    QLineEdit *store = child<QLineEdit>("storeEdit");
    store->setFocus();
    for (const QString &password : typed) {
        store->setText(
            QString("postgresql://liner:%1@127.0.0.1:%2/guarded").arg(password).arg(pg.port()));
        QTest::keyClick(store, Qt::Key_Return);
        QCOMPARE(store->text(), url);
    }
    QLabel *message = child<QLabel>("setupMessageLabel");
    if (opens) {
        QCOMPARE(message->text(), QString("Choose the product, then press Start."));
        QCOMPARE(child<QComboBox>("productCombo")->count(), 3);
        start(false);
        QVERIFY(waitForState("Waiting for a unit"));
        insertUnit();
        QVERIFY(waitForState("PASS"));
        QVERIFY(child<QLabel>("headerLabel")->toolTip().contains(url));
        QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    } else {
        QVERIFY2(message->text().startsWith("The record store cannot be used:") &&
                     message->text().contains("password"),
                 qPrintable(message->text()));
        QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
        QVERIFY(!w->isRunning());
        QVERIFY(child<QWidget>("settingsBox")->isVisible());
    }
    const QString header = child<QLabel>("headerLabel")->toolTip();
    const QString shown = message->text();
    w->close();
    w.reset(); // before its PostgreSQL server goes
    QSettings settings;
    QCOMPARE(settings.value("store").toString(), url);
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    for (const QString &password : typed) {
        QVERIFY2(!header.contains(password), qPrintable(header));
        QVERIFY2(!shown.contains(password), qPrintable(shown));
        QVERIFY(!saved.contains(password.toUtf8()));
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
}

void tst_StationWindow::roleOfLogin_data()
{
    QTest::addColumn<QString>("grant"); // empty: no role
    QTest::newRow("station role") << "vorla_station";
    QTest::newRow("no role") << QString();
}

// A station's login is all the window's work needs; a login without it is
// told, in the set-up's one line, which role it needs, and Start does not
// begin.
void tst_StationWindow::roleOfLogin()
{
    QFETCH(QString, grant);
    PgServer pg;
    QString error;
    storePath = pg.createDatabase(QStringLiteral("roles"), &error);
    QVERIFY2(!storePath.isEmpty(), qPrintable(error));
    importRecords(2);
    {
        RawDb admin(storePath);
        QCOMPARE(admin.refusal("CREATE ROLE line1 LOGIN"), QString());
        if (!grant.isEmpty())
            QCOMPARE(admin.refusal("GRANT " + grant + " TO line1"), QString());
    }
    QLineEdit *store = child<QLineEdit>("storeEdit");
    store->setText(QString(storePath).replace("postgres@", "line1@"));
    store->setFocus();
    QTest::keyClick(store, Qt::Key_Return);
    QLabel *message = child<QLabel>("setupMessageLabel");
    if (grant.isEmpty()) {
        QVERIFY2(message->text().endsWith("needs the station role (vorla_station) to use the "
                                          "store") &&
                     !message->text().contains('\n'),
                 qPrintable(message->text()));
        QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
        QVERIFY(!w->isRunning());
    } else {
        QCOMPARE(message->text(), QString("Choose the product, then press Start."));
        start(false);
        QVERIFY(waitForState("Waiting for a unit"));
        insertUnit();
        QVERIFY(waitForState("PASS"));
        QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
        RawDb admin(storePath);
        QCOMPARE(admin.value("SELECT db_user FROM events WHERE kind = 'attempt'").toString(),
                 QString("line1"));
    }
    w->close();
    w.reset(); // before its PostgreSQL server goes
}

void tst_StationWindow::failStaysUntilAcknowledged_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Enter on the button") << int(Qt::Key_Return);
    QTest::newRow("Escape anywhere") << int(Qt::Key_Escape);
    QTest::newRow("F1 anywhere") << int(Qt::Key_F1);
}

// A unit that stops answering in the middle of its write: the loop sees no
// unit at once, yet the FAIL stays on screen (sampled all along) until the
// operator acknowledges it; then the station waits for the next unit.
void tst_StationWindow::failStaysUntilAcknowledged()
{
    QFETCH(int, key);
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    unit->injectAt(EepromBase, {KamoSimulator::FaultKind::Delay, 3000}, KamoSimulator::Op::Write,
                   1);
    QVERIFY(unit->start(QHostAddress::LocalHost, port));
    QTRY_VERIFY_WITH_TIMEOUT(unit->writeEnabled(), UnitTimeoutMs);
    removeUnit(); // it stops answering
    QVERIFY(waitForState("FAIL"));
    QVERIFY2(reasonText().contains("unit stopped answering"), qPrintable(reasonText()));
    QTRY_VERIFY(reasonText().contains("Press Enter to acknowledge"));
    for (int i = 0; i < 100; ++i) {
        QTest::qWait(10);
        QCOMPARE(stateText(), QString("FAIL"));
    }
    QVERIFY(w->isRunning());
    if (key == Qt::Key_Return) {
        QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>("acknowledgeButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    } else {
        child<QTableView>("unitsTable")->setFocus();
        QTest::keyClick(child<QTableView>("unitsTable"), Qt::Key(key));
    }
    QVERIFY(waitForState("Waiting for a unit"));
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 1"));
    // The next unit is written as usual.
    insertUnit();
    QVERIFY(waitForState("PASS"));
}

// Every kind of attempt of this station is in the table with its word and
// colour: PASS, FAIL with its reason, already installed and serial refused.
void tst_StationWindow::everyAttemptKind()
{
    importRecords(3);
    child<QLineEdit>("serialPatternEdit")->setText("SN-[0-9]{4}");
    start(true);
    QVERIFY(waitForState("Waiting for a unit"));
    QLineEdit *serial = child<QLineEdit>("serialEdit");
    const auto scan = [&](const QString &text) {
        QTRY_VERIFY_WITH_TIMEOUT(serial->isEnabled(), UnitTimeoutMs);
        QTest::keyClicks(serial, text);
        QTest::keyClick(serial, Qt::Key_Return);
    };
    insertUnit();
    scan("SN-0001");
    QVERIFY(waitForState("PASS"));
    const QByteArray installed = unit->eeprom();
    removeUnit();
    QTRY_VERIFY_WITH_TIMEOUT(reasonText().contains("Insert the next unit"), UnitTimeoutMs);

    // The same unit again: it holds its record already.
    insertUnit()->setMemory(EepromBase, installed);
    scan("SN-1");
    scan("SN-0001");
    QTRY_COMPARE_WITH_TIMEOUT(child<QTableView>("unitsTable")->model()->rowCount(), 3,
                              UnitTimeoutMs);
    QCOMPARE(tableWord(0), QString("Already installed"));
    QCOMPARE(child<QLabel>("installedLabel")->text(), QString("Already installed: 1"));
    QVERIFY(reasonText().contains("already installed"));
    removeUnit();
    QTRY_VERIFY_WITH_TIMEOUT(reasonText().contains("Insert the next unit"), UnitTimeoutMs);

    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    unit->injectAt(WriteEnableAddress, {KamoSimulator::FaultKind::WrongCommand, 0},
                   KamoSimulator::Op::Write);
    QVERIFY(unit->start(QHostAddress::LocalHost, port));
    scan("SN-0002");
    QVERIFY(waitForState("FAIL"));

    const auto *model = child<QTableView>("unitsTable")->model();
    QTRY_COMPARE(model->rowCount(), 4);
    QStringList words;
    QSet<QRgb> colours;
    for (int row = 0; row < 4; ++row) {
        words << tableWord(row);
        colours << model->index(row, 1).data(Qt::BackgroundRole).value<QBrush>().color().rgb();
    }
    QCOMPARE(words, QStringList({"FAIL", "Already installed", "Serial refused", "PASS"}));
    QCOMPARE(colours.size(), 4);
    QVERIFY(!model->index(0, 5).data().toString().isEmpty());
    QCOMPARE(model->index(2, 5).data().toString(), QString("SN-1 does not match SN-[0-9]{4}"));
    QCOMPARE(model->index(2, 2).data().toString(), QString("SN-1"));
}

// The counters come from the store: Stop and Start keep them, so does a new
// window on the same store; a new shift starts them again.
void tst_StationWindow::countersFromStore()
{
    importRecords(3);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("passedLabel")->text(), QString("Passed: 1"),
                              UnitTimeoutMs);
    removeUnit();
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QPushButton>("startButton")->isEnabled());
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QVERIFY(w->isRunning());
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
    QCOMPARE(child<QLabel>("yieldLabel")->text(), QString("Yield: 100.0 %"));
    QCOMPARE(child<QTableView>("unitsTable")->model()->rowCount(), 1);
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);

    // A restart: a new window on the same store.
    w->close();
    w.reset(new StationWindow);
    child<QLineEdit>("storeEdit")->setText(storePath);
    QTest::mouseClick(child<QPushButton>("reloadProducts"), Qt::LeftButton);
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
    QCOMPARE(child<QTableView>("unitsTable")->model()->rowCount(), 1);
    // A shift that starts after the unit counts nothing yet.
    QTest::qWait(1100);
    QTest::mouseClick(child<QPushButton>("newShiftButton"), Qt::LeftButton);
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 0"));
    QCOMPARE(child<QLabel>("yieldLabel")->text(), QString("Yield: –"));
}

// A Gigabit unit at a station with XG records only fails alone; the station
// runs on for the XG units. The pool's warning names the empty family at
// the start.
void tst_StationWindow::strayFamily()
{
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    QVERIFY2(child<QLabel>("poolLabel")->toolTip().contains("Warning: Gigabit"),
             qPrintable(child<QLabel>("poolLabel")->toolTip()));
    insertUnit(KamoSimulator::Family::Gigabit);
    QVERIFY(waitForState("FAIL"));
    QVERIFY2(reasonText().contains("no Gigabit record left"), qPrintable(reasonText()));
    removeUnit();
    QTRY_VERIFY(reasonText().contains("Press Enter to acknowledge"));
    QVERIFY(w->isRunning());
    QTest::keyClick(child<QWidget>("acknowledgeButton"), Qt::Key_Return);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("PASS"));
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 1"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
}

// The products are the store's, with their counts; one the store does not
// hold (a setting from another store) is refused at Start.
void tst_StationWindow::unknownProduct()
{
    importRecords(2);
    QSettings().setValue("product", "XG9");
    w.reset(new StationWindow);
    child<QLineEdit>("storeEdit")->setText(storePath);
    child<QLineEdit>("addressEdit")->setText("127.0.0.1");
    child<QSpinBox>("portSpin")->setValue(port);
    w->show();
    QTest::mouseClick(child<QPushButton>("reloadProducts"), Qt::LeftButton);
    auto *products = child<QComboBox>("productCombo");
    QStringList items;
    for (int i = 0; i < products->count(); ++i)
        items << products->itemText(i);
    QCOMPARE(items, QStringList({"Any product of the unit's family", "XG1 (XG): 1 of 1 left",
                                 "XG2 (XG): 1 of 1 left", "XG9 (not in this store)"}));
    QCOMPARE(products->currentData().toString(), QString("XG9"));
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_VERIFY(child<QWidget>("settingsBox")->isVisible());
    QCOMPARE(child<QLabel>("setupMessageLabel")->text(),
             QString("Stopped: no product XG9 in the store; it holds XG1, XG2"));
    products->setCurrentIndex(2);
    QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("PASS"));
    QVERIFY(reasonText().contains("XG2"));
    QSettings().remove("product");
}

void tst_StationWindow::lineView_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// The Line tab over two stations on one store: this window's station with
// its unit and another station of the line; records left per product. It
// reads the store again by itself.
void tst_StationWindow::lineView()
{
    QFETCH(QString, backend);
    std::unique_ptr<PgServer> pg;
    if (backend == QLatin1String("postgresql")) {
        pg.reset(new PgServer);
        QString error;
        storePath = pg->createDatabase(QStringLiteral("line"), &error);
        QVERIFY2(!storePath.isEmpty(), qPrintable(error));
        child<QLineEdit>("storeEdit")->setText(storePath);
    }
    importRecords(3);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("PASS"));

    // Another station of the line on the same store, stopped after a FAIL.
    {
        RecordStore other;
        StoreActor actor;
        actor.station = QStringLiteral("line-2");
        other.setActor(actor);
        QVERIFY(other.open(storePath).ok());
        QVERIFY(other.noteEvent(Production::StationStartKind, QString(), EventDetails()).ok());
        AttemptEvent failed;
        failed.unit = QStringLiteral("SN-77");
        failed.result = QStringLiteral("unreachable");
        failed.error = QStringLiteral("no answer");
        QVERIFY(other.recordAttempt(failed).ok());
        QVERIFY(other.noteEvent(Production::StationStopKind, QString(), EventDetails()).ok());
    }

    auto *tabs = child<QTabWidget>("tabs");
    tabs->setCurrentWidget(child<QWidget>("lineTab"));
    const auto *stations = child<QTableView>("lineStationsTable")->model();
    QTRY_COMPARE(stations->rowCount(), 2);
    const QString here = Production::defaultStationName("127.0.0.1", port);
    QMap<QString, QStringList> rows;
    for (int row = 0; row < 2; ++row) {
        QStringList cells;
        for (int column : {1, 2, 3, 4, 5, 7})
            cells << stations->index(row, column).data().toString();
        rows.insert(stations->index(row, 0).data().toString(), cells);
    }
    QCOMPARE(rows.value("line-2"),
             QStringList({"Stopped", "0", "1", "0.0 %", "SN-77", "FAIL: no answer"}));
    QStringList ours = rows.value(here);
    QVERIFY2(ours.value(4).startsWith("unit-") && ours.value(4).endsWith("-1"),
             qPrintable(ours.join(", ")));
    ours[4] = "(unit)";
    QCOMPARE(ours, QStringList({"Running", "1", "0", "100.0 %", "(unit)", "PASS"}));
    const auto *products = child<QTableView>("lineProductsTable")->model();
    QCOMPARE(products->rowCount(), 3);
    int left = 0;
    for (int row = 0; row < 3; ++row)
        left += products->index(row, 2).data().toInt();
    QCOMPARE(left, 2);

    // It reads again by itself: the next unit shows up without a click.
    removeUnit();
    QTRY_VERIFY_WITH_TIMEOUT(reasonText().contains("Insert the next unit"), UnitTimeoutMs);
    insertUnit();
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("passedLabel")->text(), QString("Passed: 2"),
                              UnitTimeoutMs);
    const auto passedOfHere = [&] {
        for (int row = 0; row < stations->rowCount(); ++row)
            if (stations->index(row, 0).data().toString() == here)
                return stations->index(row, 2).data().toString();
        return QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(passedOfHere(), QString("2"), 15000);
    if (backend == QLatin1String("postgresql")) {
        // PostgreSQL tells the tab of a new station's event at once, long
        // before its half-minute timer: a read within a few seconds is the
        // notification's.
        QVERIFY2(child<QLabel>("lineUpdatedLabel")->text().contains("as the store changes"),
                 qPrintable(child<QLabel>("lineUpdatedLabel")->text()));
        RecordStore third;
        StoreActor actor;
        actor.station = QStringLiteral("line-3");
        third.setActor(actor);
        QVERIFY(third.open(storePath).ok());
        QVERIFY(third.noteEvent(Production::StationStartKind, QString(), EventDetails()).ok());
        QTRY_COMPARE_WITH_TIMEOUT(stations->rowCount(), 3, 3000);
    }
    tabs->setCurrentIndex(0);
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    w.reset(); // before its PostgreSQL server goes
}

void tst_StationWindow::stopMakesFieldNeutral_data()
{
    QTest::addColumn<bool>("refused"); // the unit refuses the write enable
    QTest::addColumn<QString>("word");
    QTest::newRow("after a PASS") << false << "PASS";
    QTest::newRow("after a FAIL") << true << "FAIL";
}

// Stop with a unit's result on show: the field turns neutral, since a unit
// put in now is not written; the result stays in words and in the table,
// and the counters keep it.
void tst_StationWindow::stopMakesFieldNeutral()
{
    QFETCH(bool, refused);
    QFETCH(QString, word);
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    unit.reset(new KamoSimulator(KamoSimulator::Family::Xg, false));
    if (refused)
        unit->injectAt(WriteEnableAddress, {KamoSimulator::FaultKind::WrongCommand, 0},
                       KamoSimulator::Op::Write);
    QVERIFY(unit->start(QHostAddress::LocalHost, port));
    QVERIFY(waitForState(word));
    QVERIFY(!child<QFrame>("resultFrame")->styleSheet().isEmpty());
    QTRY_COMPARE(tableWord(0), word);
    const QString passed = child<QLabel>("passedLabel")->text();
    const QString failed = child<QLabel>("failedLabel")->text();

    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    QTRY_COMPARE(stateText(), QString("Stopped"));
    QCOMPARE(child<QLabel>("stateLabel")->accessibleName(), QString("Stopped"));
    QCOMPARE(child<QFrame>("resultFrame")->styleSheet(), QString());
    QVERIFY(!child<QWidget>("acknowledgeButton")->isVisible());
    QVERIFY2(reasonText().contains(
                 QRegularExpression(QString("Last unit: unit-\\d{8}-[0-9a-f]{6}-1\n%1").arg(word))),
             qPrintable(reasonText()));
    QCOMPARE(tableWord(0), word);
    QCOMPARE(child<QLabel>("passedLabel")->text(), passed);
    QCOMPARE(child<QLabel>("failedLabel")->text(), failed);
}

// A unit removed while its serial is asked: the question is withdrawn (the
// field cleared and disabled, back to waiting), nothing is counted, and what
// was typed for it never names the next unit.
void tst_StationWindow::serialWithdrawn()
{
    importRecords(2);
    start(true);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("Scan the serial"));
    QLineEdit *serial = child<QLineEdit>("serialEdit");
    QTRY_VERIFY(serial->isEnabled());
    QTest::keyClicks(serial, "SN-HALF");
    removeUnit();
    QTRY_VERIFY_WITH_TIMEOUT(!serial->isEnabled(), UnitTimeoutMs);
    QCOMPARE(serial->text(), QString());
    QVERIFY(waitForState("Waiting for a unit"));
    QVERIFY2(reasonText().contains("Unit removed; its serial was not taken."),
             qPrintable(reasonText()));
    QCOMPARE(child<QFrame>("resultFrame")->styleSheet(), QString());
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 0"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 0"));
    QCOMPARE(child<QTableView>("unitsTable")->model()->rowCount(), 0);
    QCOMPARE(report().rows.size(), 0);

    // The next unit is asked anew and named by its own serial only.
    KamoSimulator *sim = insertUnit();
    QVERIFY(waitForState("Scan the serial"));
    QTRY_VERIFY(serial->isEnabled());
    QCOMPARE(serial->text(), QString());
    QTest::keyClicks(serial, "SN-0002");
    QTest::keyClick(serial, Qt::Key_Return);
    QVERIFY(waitForState("PASS"));
    QVERIFY(sim->violations().isEmpty());
    const ReportResult rows = report();
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.at(0).unit, QString("SN-0002"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
}

// The station's name: empty stands for the default of the address and port
// typed (shown as the field's placeholder); a name typed is remembered.
void tst_StationWindow::stationNameField()
{
    QLineEdit *name = child<QLineEdit>("stationNameEdit");
    QCOMPARE(name->text(), QString());
    QCOMPARE(name->placeholderText(), Production::defaultStationName("127.0.0.1", port));
    child<QLineEdit>("addressEdit")->setText("192.168.10.11");
    child<QSpinBox>("portSpin")->setValue(4661);
    QCOMPARE(name->placeholderText(), Production::defaultStationName("192.168.10.11", 4661));
    QVERIFY(name->placeholderText() != Production::defaultStationName("192.168.10.11", 4660));

    name->setText(" bench 7 ");
    w->close();
    QCOMPARE(QSettings().value("stationName").toString(), QString("bench 7"));
    w.reset(new StationWindow);
    QCOMPARE(child<QLineEdit>("stationNameEdit")->text(), QString("bench 7"));
    QCOMPARE(child<QLineEdit>("stationNameEdit")->placeholderText(),
             Production::defaultStationName("192.168.10.11", 4661));
}

void tst_StationWindow::twoStationsOnOneStore_data()
{
    QTest::addColumn<QStringList>("typed"); // the name fields of the two windows
    QTest::newRow("names typed") << QStringList{"bench-A", "bench-B"};
    QTest::newRow("default names") << QStringList{"", ""};
}

// Two fixtures on one computer and one store: two stations, each with its
// own counters, table and events, and two rows on the Line tab.
void tst_StationWindow::twoStationsOnOneStore()
{
    QFETCH(QStringList, typed);
    importRecords(4);
    KamoSimulator probe;
    QVERIFY(probe.start());
    const quint16 otherPort = probe.port();
    probe.stop();
    const QList<quint16> ports{port, otherPort};
    QStringList names;
    for (int i = 0; i < 2; ++i)
        names << (typed.at(i).isEmpty() ? Production::defaultStationName("127.0.0.1", ports.at(i))
                                        : typed.at(i));
    QVERIFY(names.at(0) != names.at(1));

    child<QLineEdit>("stationNameEdit")->setText(typed.at(0));
    start(false);
    StationWindow other;
    childOf<QLineEdit>(&other, "storeEdit")->setText(storePath);
    childOf<QLineEdit>(&other, "addressEdit")->setText("127.0.0.1");
    childOf<QSpinBox>(&other, "portSpin")->setValue(otherPort);
    childOf<QLineEdit>(&other, "stationNameEdit")->setText(typed.at(1));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QTest::mouseClick(childOf<QPushButton>(&other, "startButton"), Qt::LeftButton);
    QVERIFY(other.isRunning());
    QVERIFY(waitForState("Waiting for a unit"));

    insertUnit();
    QVERIFY(waitForState("PASS"));
    KamoSimulator otherUnit(KamoSimulator::Family::Xg, false);
    QVERIFY(otherUnit.start(QHostAddress::LocalHost, otherPort));
    QLabel *otherPassed = childOf<QLabel>(&other, "passedLabel");
    QTRY_COMPARE_WITH_TIMEOUT(otherPassed->text(), QString("Passed: 1"), UnitTimeoutMs);
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
    QCOMPARE(child<QTableView>("unitsTable")->model()->rowCount(), 1);
    QCOMPARE(childOf<QTableView>(&other, "unitsTable")->model()->rowCount(), 1);
    QVERIFY(child<QLabel>("headerLabel")->toolTip().contains("Station: " + names.at(0)));
    QVERIFY(childOf<QLabel>(&other, "headerLabel")->toolTip().contains("Station: " + names.at(1)));

    QStringList stationsOfRows;
    for (const ReportRow &row : report().rows)
        stationsOfRows << row.station;
    stationsOfRows.sort();
    QStringList expected = names;
    expected.sort();
    QCOMPARE(stationsOfRows, expected);

    child<QTabWidget>("tabs")->setCurrentWidget(child<QWidget>("lineTab"));
    const auto *stations = child<QTableView>("lineStationsTable")->model();
    QTRY_COMPARE(stations->rowCount(), 2);
    QMap<QString, QString> passedOf;
    for (int row = 0; row < 2; ++row)
        passedOf.insert(stations->index(row, 0).data().toString(),
                        stations->index(row, 2).data().toString());
    QCOMPARE(passedOf.keys(), expected);
    QCOMPARE(passedOf.values(), QStringList({"1", "1"}));

    QTest::mouseClick(childOf<QPushButton>(&other, "stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!other.isRunning(), UnitTimeoutMs);
    other.close();
}

// While running, the counters, the table and the records left are read
// again by themselves: another station of the same name (a restart
// elsewhere) and a claim by another station show without a unit here; the
// table keeps the operator's place when its rows are unchanged.
void tst_StationWindow::countersFollowTheStore()
{
    importRecords(3);
    child<QLineEdit>("stationNameEdit")->setText("bench-9");
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 0"));
    QTRY_VERIFY(child<QLabel>("poolLabel")->toolTip().contains("XG: 3 left"));
    StoreActor actor;
    {
        RecordStore elsewhere;
        actor.station = QStringLiteral("bench-9");
        elsewhere.setActor(actor);
        QVERIFY(elsewhere.open(storePath).ok());
        AttemptEvent passed;
        passed.unit = QStringLiteral("SN-5");
        passed.result = QStringLiteral("done");
        QVERIFY(elsewhere.recordAttempt(passed).ok());
    }
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("passedLabel")->text(), QString("Passed: 1"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(tableWord(0), QString("PASS"), 10000);

    // The operator looks at a row; a refresh that changes no row keeps it.
    QTableView *table = child<QTableView>("unitsTable");
    table->setCurrentIndex(table->model()->index(0, 2));
    {
        RecordStore otherStation;
        actor.station = QStringLiteral("bench-10");
        otherStation.setActor(actor);
        QVERIFY(otherStation.open(storePath).ok());
        QVERIFY(otherStation.claimNext("xg", QString(), EventDetails()).ok());
    }
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("poolLabel")->toolTip().contains("XG: 2 left"), 10000);
    QVERIFY(child<QLabel>("poolLabel")->toolTip().contains("Warning: Gigabit"));
    QCOMPARE(table->currentIndex(), table->model()->index(0, 2));
    QCOMPARE(child<QLabel>("passedLabel")->text(), QString("Passed: 1"));
}

// The store is lost while the station runs: the records' line and the Line
// tab say so instead of an error that sticks, the field says the station
// waits for its store (a unit put in is not taken), and once the store is
// back it is read anew and the unit written.
void tst_StationWindow::storeLostAndBack()
{
    PgServer pg;
    QString error;
    storePath = pg.createDatabase(QStringLiteral("lost"), &error);
    QVERIFY2(!storePath.isEmpty(), qPrintable(error));
    child<QLineEdit>("storeEdit")->setText(storePath);
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    auto *tabs = child<QTabWidget>("tabs");
    tabs->setCurrentWidget(child<QWidget>("lineTab"));
    QLabel *lineState = child<QLabel>("lineUpdatedLabel");
    QTRY_VERIFY(lineState->text().startsWith("Read at"));
    QLabel *records = child<QLabel>("poolLabel");
    QTRY_VERIFY(records->toolTip().startsWith("Records left: "));

    QVERIFY2(pg.stop(true), qPrintable(pg.error()));
    QTRY_VERIFY_WITH_TIMEOUT(records->toolTip().startsWith("Store unreachable since "), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(lineState->text().startsWith("Store unreachable"), 15000);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    // A unit put in meanwhile is not taken: the station waits for its store.
    tabs->setCurrentIndex(0);
    KamoSimulator *sim = insertUnit();
    QVERIFY(waitForState("Store unreachable"));
    QCOMPARE(child<QFrame>("resultFrame")->styleSheet(), QString());
    QCOMPARE(sim->eeprom(), KamoSimulator::initialEeprom(KamoSimulator::Family::Xg, false));
    tabs->setCurrentWidget(child<QWidget>("lineTab"));

    QVERIFY2(pg.startAgain(), qPrintable(pg.error()));
    {
        RecordStore elsewhere;
        StoreActor actor;
        actor.station = Production::defaultStationName("127.0.0.1", port);
        elsewhere.setActor(actor);
        QVERIFY(elsewhere.open(storePath).ok());
        AttemptEvent passed;
        passed.unit = QStringLiteral("SN-6");
        passed.result = QStringLiteral("done");
        QVERIFY(elsewhere.recordAttempt(passed).ok());
    }
    QTRY_VERIFY_WITH_TIMEOUT(lineState->text().startsWith("Read at"), 20000);
    // Back: the waiting unit is written, and the counters read anew.
    QVERIFY(waitForState("PASS"));
    QTRY_VERIFY_WITH_TIMEOUT(records->toolTip().startsWith("Records left: "), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("passedLabel")->text(), QString("Passed: 2"), 10000);
    tabs->setCurrentIndex(0);
    QTest::mouseClick(child<QPushButton>("stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), UnitTimeoutMs);
    w.reset(); // before its PostgreSQL server goes
}

// The loop waits for its store: the field says so plainly, in neutral
// colours and without counting a failure, until the loop waits for units
// again.
void tst_StationWindow::storeWaitingShown()
{
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    // The loop's own call, as its thread makes it.
    Production::StationFrontEnd &front = *w->findChild<StationRunner *>();
    front.phaseChanged(Production::StationPhase::StoreWaiting);
    QVERIFY(waitForState("Store unreachable"));
    QVERIFY2(reasonText().contains("No unit is taken until it is back."), qPrintable(reasonText()));
    QCOMPARE(child<QFrame>("resultFrame")->styleSheet(), QString());
    QCOMPARE(child<QLabel>("failedLabel")->text(), QString("Failed: 0"));
    front.phaseChanged(Production::StationPhase::Waiting);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("PASS"));
}

// Export… offers a file name of the station and shift, adds .csv to a name
// chosen without it, writes the shift's attempts (not the installs) and says
// where they went.
void tst_StationWindow::exportsTheShiftsAttempts()
{
    importRecords(2);
    start(false);
    QVERIFY(waitForState("Waiting for a unit"));
    insertUnit();
    QVERIFY(waitForState("PASS"));
    child<QDateTimeEdit>("shiftStartEdit")
        ->setDateTime(QDateTime::currentDateTime().addSecs(-3600));
    const QString chosen = dir.filePath("shift");
    QString offered;
    ModalAnswerer answerer;
    answerer
        .thenDo([&](QWidget *dialog) {
            auto *files = qobject_cast<QFileDialog *>(dialog);
            QVERIFY(files);
            offered = QFileInfo(files->selectedFiles().value(0)).fileName();
            // As typed by the operator: the name field of Qt's own dialog.
            auto *name = files->findChild<QLineEdit *>("fileNameEdit");
            QVERIFY(name);
            name->setText(chosen);
            QMetaObject::invokeMethod(files, "accept");
        })
        .thenPress(QMessageBox::Ok);
    QTest::mouseClick(child<QPushButton>("exportButton"), Qt::LeftButton);
    QTRY_VERIFY(answerer.planUsedUp());
    QVERIFY2(offered.startsWith("attempts-") && offered.endsWith(".csv"), qPrintable(offered));
    QCOMPARE(answerer.shown().size(), 2);
    QVERIFY2(answerer.shown().at(1).text.contains("1 attempt(s)") &&
                 answerer.shown().at(1).text.contains(chosen + ".csv"),
             qPrintable(answerer.shown().at(1).text));
    QFile file(chosen + ".csv");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(QString::fromUtf8(lines.at(0) + '\n'), attemptsCsvHeader());
    QCOMPARE(lines.size(), 3); // the header, one attempt, the last line end
    QVERIFY2(lines.at(1).contains(",done,"), lines.at(1).constData());
}

QTEST_MAIN(tst_StationWindow)
#include "tst_stationwindow.moc"
