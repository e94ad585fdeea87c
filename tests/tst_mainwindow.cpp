// The main window as the operator and the operations see it: its widget tree,
// layout, texts, defaults, slot wiring, language change and embedded resources.
// Nothing here clicks a device button: the default target must never be sent to.

#include "dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QResource>
#include <QScopedPointer>
#include <QSet>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtEndian>
#include <QtTest>

namespace
{

// Reads QObject::receivers(), which is protected, through a pointer to member
// named via a subclass: the count shows duplicate connections that a plain
// disconnect() would hide.
struct ReceiverCount : QObject {
    // The member pointer names receivers through the subclass, but its type is still a pointer to
    // a QObject member, so it can be applied to any QObject. The signal must be given in SIGNAL()
    // form. The result counts every connection, so two identical connects show as 2.
    static int of(const QObject *object, const char *signal)
    {
        return (object->*(&ReceiverCount::receivers))(signal);
    }
};

// Records every translation request and translates a few texts, so that the
// form text step is seen going through the translation function.
class RecordingTranslator : public QTranslator
{
public:
    // One call to translate(), kept so the test can check afterwards which texts the form asked
    // for and with which arguments.
    struct Request {
        QString context;
        QString source;
        // Only whether a disambiguation was passed is kept. The test expects none for any form
        // text.
        bool hasDisambiguation;
        // The plural count as passed. The test expects -1 for every form text, meaning no count
        // was given.
        int n;
    };
    // The list is mutable because translate() is const and still has to append to it.
    mutable QList<Request> requests;
    // Source text to translated text. It is consulted only for the "Dialog" context, and texts
    // missing from it come back untranslated.
    QHash<QString, QString> translations;

    // A QTranslator with nothing loaded reports itself empty. Answering false makes this one count
    // as a real translator when it is installed.
    bool isEmpty() const override { return false; }
    // Every call is recorded before anything is looked up, including calls for other contexts. The
    // reading loop in textsGoThroughTranslation then filters out those other contexts.
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        requests.append({QString::fromLatin1(context), QString::fromUtf8(sourceText),
                         disambiguation != nullptr, n});
        // Other contexts get a null string, which leaves their source text in place. Qt's own
        // widgets can ask in their own contexts without being affected.
        if (qstrcmp(context, "Dialog") != 0)
            return QString();
        // value() yields an empty string for an unknown text, so only the texts in the table
        // change. For example, "Check" becomes "Prüfen" while "Write MPC(X)" stays as it is.
        return translations.value(QString::fromUtf8(sourceText));
    }
};

// Every object name the form gives out, widgets and layouts together. noOtherNamedObjects compares
// this list with the names actually found, after sorting both.
const QStringList formNames = {"verticalLayout_4",
                               "horizontalLayout_2",
                               "label_2",
                               "about",
                               "horizontalLayout",
                               "label",
                               "lineEditMpc",
                               "selectMpc",
                               "horizontalLayout_5",
                               "groupBox",
                               "verticalLayout_2",
                               "check_init_eeprom",
                               "verticalLayout",
                               "horizontalLayout_3",
                               "labelIP",
                               "lineEditIP",
                               "horizontalLayout_4",
                               "labelUDP",
                               "lineEditUDP",
                               "verticalLayout_3",
                               "Check",
                               "Write_MPCX",
                               "ClearMPC"};

// A widget of the class as Qt makes it, for the properties the form leaves alone.
QWidget *freshWidget(const QByteArray &className)
{
    // The match is on the exact class name that formTree also checks. Any other class gives
    // nullptr, which widgetSizes rejects. The caller owns the new widget.
    if (className == "QLabel")
        return new QLabel;
    if (className == "QPushButton")
        return new QPushButton;
    if (className == "QLineEdit")
        return new QLineEdit;
    if (className == "QCheckBox")
        return new QCheckBox;
    if (className == "QGroupBox")
        return new QGroupBox;
    return nullptr;
}

// The least size at which a widget shows all of its content, as a layout
// reckons it: the minimum size hint (the size hint where the policy does not
// let it shrink), within the maximum size; an explicit minimum size wins.
QSize leastUnclippedSize(const QWidget *widget)
{
    // Policy, size hint and minimum size hint are read once here and combined per direction below.
    const QSizePolicy policy = widget->sizePolicy();
    const QSize hint = widget->sizeHint();
    const QSize minimumHint = widget->minimumSizeHint();
    // A Preferred, Minimum-free or Maximum policy carries ShrinkFlag, so the widget may drop to
    // its minimum size hint. Fixed and Minimum cannot shrink, so they need at least the larger of
    // the two hints. Ignored needs nothing.
    const auto least = [](QSizePolicy::Policy p, int hinted, int minimumHinted) {
        if (p == QSizePolicy::Ignored)
            return 0;
        // Example: a Fixed label with hint width 80 and minimum hint width 60 gives 80. Under
        // Preferred it gives 60.
        return (p & QSizePolicy::ShrinkFlag) ? minimumHinted : qMax(hinted, minimumHinted);
    };
    QSize size(least(policy.horizontalPolicy(), hint.width(), minimumHint.width()),
               least(policy.verticalPolicy(), hint.height(), minimumHint.height()));
    // The maximum caps the result. A computed width of 80 under a 48-pixel maximum, as selectMpc
    // has, becomes 48.
    size = size.boundedTo(widget->maximumSize());
    // An explicit minimum replaces the computed value outright, even when it is smaller.
    // lineEditMpc's 200 x 16 minimum gives a width of 200 and a height of 16.
    if (widget->minimumWidth() > 0)
        size.setWidth(widget->minimumWidth());
    if (widget->minimumHeight() > 0)
        size.setHeight(widget->minimumHeight());
    // An invalid minimum size hint reports -1. This clamps such a value to 0 so the width and
    // height checks cannot fail on it.
    return size.expandedTo(QSize(0, 0));
}

// Names a layout item the way layouts_data lists it: the object name of its widget or nested
// layout, or "<spacer>" for anything else. An unnamed widget gives an empty string.
QString nameOfItem(QLayoutItem *item)
{
    if (item->widget())
        return item->widget()->objectName();
    if (item->layout())
        return item->layout()->objectName();
    return QStringLiteral("<spacer>");
}

} // namespace

// Each test slot works on its own Dialog, made in init() and deleted in cleanup(). State such as
// typed text, broken connections or a shown window never carries over to the next slot.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formTree_data();
    void formTree();
    void noOtherNamedObjects();
    void layouts_data();
    void layouts();
    void widgetSizes_data();
    void widgetSizes();
    void fonts_data();
    void fonts();
    void textsAndDefaults_data();
    void textsAndDefaults();
    void noToolTips();
    void window();
    void tabOrder();
    void maskedFieldsTakeDigitsOnly_data();
    void maskedFieldsTakeDigitsOnly();
    void mpcPathIsEditable();
    void slotsInOrder();
    void buttonsConnectedByName_data();
    void buttonsConnectedByName();
    void languageChangeResetsTarget();
    void textsGoThroughTranslation();
    void resources_data();
    void resources();
    void windowsIcon();
    void appleIcon();

private:
    // The lookup searches the whole tree below the window. It gives nullptr when the name is
    // missing or the object is of another type, and the QVERIFY after each call catches that.
    template <class T> T *child(const QString &name) const
    {
        return w->findChild<T *>(name, Qt::FindChildrenRecursively);
    }

    // The window under test. It is owned here and replaced in each init(), so a test that fails
    // midway still has its window deleted by cleanup().
    QScopedPointer<Dialog> w;
};

void tst_MainWindow::init()
{
    w.reset(new Dialog);
}

// Runs after every test slot, even a failed one. The window is deleted first, so anything still
// visible afterwards, such as a stray message box, is reported by its class name.
void tst_MainWindow::cleanup()
{
    w.reset();
    const QWidgetList left = QApplication::topLevelWidgets();
    for (QWidget *widget : left)
        QVERIFY2(!widget->isVisible(), qPrintable(widget->metaObject()->className()));
}

void tst_MainWindow::formTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QString>("parentName");

    // The name, the exact class and the object name of the Qt parent, one row per form object.
    struct Row {
        const char *name, *className, *parent;
    };
    // The Qt parent: the window or the group box for widgets and for the
    // layout installed on them, the enclosing layout for nested layouts.
    const Row rows[] = {
        {"verticalLayout_4", "QVBoxLayout", "Dialog"},
        {"horizontalLayout_2", "QHBoxLayout", "verticalLayout_4"},
        {"label_2", "QLabel", "Dialog"},
        {"about", "QPushButton", "Dialog"},
        {"horizontalLayout", "QHBoxLayout", "verticalLayout_4"},
        {"label", "QLabel", "Dialog"},
        {"lineEditMpc", "QLineEdit", "Dialog"},
        {"selectMpc", "QPushButton", "Dialog"},
        {"horizontalLayout_5", "QHBoxLayout", "verticalLayout_4"},
        {"groupBox", "QGroupBox", "Dialog"},
        {"verticalLayout_2", "QVBoxLayout", "groupBox"},
        {"check_init_eeprom", "QCheckBox", "groupBox"},
        {"verticalLayout", "QVBoxLayout", "verticalLayout_2"},
        {"horizontalLayout_3", "QHBoxLayout", "verticalLayout"},
        {"labelIP", "QLabel", "groupBox"},
        {"lineEditIP", "QLineEdit", "groupBox"},
        {"horizontalLayout_4", "QHBoxLayout", "verticalLayout"},
        {"labelUDP", "QLabel", "groupBox"},
        {"lineEditUDP", "QLineEdit", "groupBox"},
        {"verticalLayout_3", "QVBoxLayout", "horizontalLayout_5"},
        {"Check", "QPushButton", "Dialog"},
        {"Write_MPCX", "QPushButton", "Dialog"},
        {"ClearMPC", "QPushButton", "Dialog"},
    };
    // The object name doubles as the row name, so a failure names the object directly.
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.name << QByteArray(row.className) << row.parent;
}

void tst_MainWindow::formTree()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(QString, parentName);

    // findChildren searches recursively. A count other than one means the name is missing or used
    // twice, and either would send a by-name lookup to the wrong object.
    const QList<QObject *> found = w->findChildren<QObject *>(name);
    QCOMPARE(found.size(), 1);
    QObject *object = found.first();
    // The class is compared exactly, not with inherits(). A subclass of QLabel in place of a
    // QLabel would fail here.
    QCOMPARE(QByteArray(object->metaObject()->className()), className);
    QVERIFY(object->parent());
    // The window's own object name is "Dialog", which is why rows whose parent is the window
    // expect that name.
    QCOMPARE(object->parent()->objectName(), parentName);
}

// The operations look their widgets up by name: a second object with one of
// these names, or a stray named widget, would be found instead.
void tst_MainWindow::noOtherNamedObjects()
{
    QStringList names;
    // Unnamed objects and names starting with "qt_" are skipped, since Qt gives such names to
    // internal children of its own widgets.
    for (QObject *object : w->findChildren<QObject *>()) {
        if (!object->objectName().isEmpty() && !object->objectName().startsWith("qt_"))
            names << object->objectName();
    }
    names.sort();
    QStringList expected = formNames;
    expected.sort();
    // Both lists are sorted, so order does not matter, but a duplicate name shows up as an extra
    // entry and fails the comparison.
    QCOMPARE(names, expected);
    QCOMPARE(w->objectName(), QStringLiteral("Dialog"));
}

void tst_MainWindow::layouts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QList<int>>("margins"); // left, top, right, bottom
    QTest::addColumn<int>("sizeConstraint");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QList<int>>("stretches");

    // SetDefaultConstraint is what a layout has when the form sets no constraint.
    const int none = QLayout::SetDefaultConstraint;
    // Margins are listed left, top, right, bottom. The top layout and the group box layout use 11
    // on every side, and nested layouts use 0.
    const QList<int> zero = {0, 0, 0, 0};
    const QList<int> eleven = {11, 11, 11, 11};
    QTest::newRow("verticalLayout_4")
        << "verticalLayout_4" << 6 << eleven << none
        << QStringList{"horizontalLayout_2", "horizontalLayout", "horizontalLayout_5"}
        << QList<int>{0, 0, 0};
    QTest::newRow("horizontalLayout_2")
        << "horizontalLayout_2" << 0 << zero << int(QLayout::SetMaximumSize)
        << QStringList{"label_2", "about"} << QList<int>{10, 0};
    QTest::newRow("horizontalLayout")
        << "horizontalLayout" << 0 << zero << int(QLayout::SetNoConstraint)
        << QStringList{"label", "lineEditMpc", "selectMpc"} << QList<int>{1, 10, 0};
    QTest::newRow("horizontalLayout_5")
        << "horizontalLayout_5" << 6 << zero << none << QStringList{"groupBox", "verticalLayout_3"}
        << QList<int>{0, 0};
    QTest::newRow("verticalLayout_2")
        << "verticalLayout_2" << 6 << eleven << none
        << QStringList{"check_init_eeprom", "verticalLayout"} << QList<int>{0, 0};
    QTest::newRow("verticalLayout")
        << "verticalLayout" << 6 << zero << none
        << QStringList{"horizontalLayout_3", "horizontalLayout_4"} << QList<int>{0, 0};
    QTest::newRow("horizontalLayout_3") << "horizontalLayout_3" << 6 << zero << none
                                        << QStringList{"labelIP", "lineEditIP"} << QList<int>{0, 0};
    QTest::newRow("horizontalLayout_4")
        << "horizontalLayout_4" << 6 << zero << none << QStringList{"labelUDP", "lineEditUDP"}
        << QList<int>{0, 0};
    QTest::newRow("verticalLayout_3")
        << "verticalLayout_3" << 6 << zero << none << QStringList{"Check", "Write_MPCX", "ClearMPC"}
        << QList<int>{0, 0, 0};
}

void tst_MainWindow::layouts()
{
    QFETCH(QString, name);
    QFETCH(int, spacing);
    QFETCH(QList<int>, margins);
    QFETCH(int, sizeConstraint);
    QFETCH(QStringList, items);
    QFETCH(QList<int>, stretches);

    // QHBoxLayout and QVBoxLayout both derive from QBoxLayout, which is needed for stretch(i).
    auto *layout = child<QBoxLayout>(name);
    QVERIFY(layout);
    QCOMPARE(layout->spacing(), spacing);
    const QMargins m = layout->contentsMargins();
    QCOMPARE((QList<int>{m.left(), m.top(), m.right(), m.bottom()}), margins);
    QCOMPARE(int(layout->sizeConstraint()), sizeConstraint);

    QStringList actualItems;
    QList<int> actualStretches;
    // Items are read in layout order, so a reordered or missing item, or a spacer that should not
    // be there, changes the list.
    for (int i = 0; i < layout->count(); ++i) {
        actualItems << nameOfItem(layout->itemAt(i));
        actualStretches << layout->stretch(i);
        // No item may carry an alignment. An aligned item would not fill its cell, and that would
        // change the geometry checked in window().
        QCOMPARE(int(layout->itemAt(i)->alignment()), 0);
    }
    QCOMPARE(actualItems, items);
    QCOMPARE(actualStretches, stretches);
}

void tst_MainWindow::widgetSizes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<bool>("policySet"); // false: the class default stays
    QTest::addColumn<int>("horizontal");
    QTest::addColumn<int>("vertical");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");

    // These are the values QWidget reports when no minimum or maximum has been set.
    const QSize noMin(0, 0);
    const QSize noMax(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const int P = QSizePolicy::Preferred;
    // Rows with policySet false compare the whole policy against a default-made widget of that
    // class. The two zeros in those rows are not read.
    QTest::newRow("label_2") << "label_2" << QByteArray("QLabel") << false << 0 << 0 << noMin
                             << noMax;
    QTest::newRow("about") << "about" << QByteArray("QPushButton") << true
                           << int(QSizePolicy::Minimum) << P << noMin << noMax;
    QTest::newRow("label") << "label" << QByteArray("QLabel") << true << int(QSizePolicy::Fixed)
                           << P << noMin << noMax;
    // The path field keeps the Preferred policy but has an explicit minimum width of 200 and a
    // maximum height of 32.
    QTest::newRow("lineEditMpc") << "lineEditMpc" << QByteArray("QLineEdit") << true << P << P
                                 << QSize(200, 16) << QSize(65535, 32);
    QTest::newRow("selectMpc") << "selectMpc" << QByteArray("QPushButton") << true
                               << int(QSizePolicy::Maximum) << P << QSize(32, 32) << QSize(48, 48);
    QTest::newRow("groupBox") << "groupBox" << QByteArray("QGroupBox") << false << 0 << 0 << noMin
                              << noMax;
    QTest::newRow("check_init_eeprom")
        << "check_init_eeprom" << QByteArray("QCheckBox") << false << 0 << 0 << noMin << noMax;
    QTest::newRow("labelIP") << "labelIP" << QByteArray("QLabel") << false << 0 << 0 << noMin
                             << noMax;
    QTest::newRow("lineEditIP") << "lineEditIP" << QByteArray("QLineEdit") << true
                                << int(QSizePolicy::Expanding) << P << noMin
                                << QSize(QWIDGETSIZE_MAX, 32);
    QTest::newRow("labelUDP") << "labelUDP" << QByteArray("QLabel") << false << 0 << 0 << noMin
                              << noMax;
    QTest::newRow("lineEditUDP") << "lineEditUDP" << QByteArray("QLineEdit") << true
                                 << int(QSizePolicy::Expanding) << P << noMin
                                 << QSize(QWIDGETSIZE_MAX, 32);
    // The three action buttons differ only in their minimum and maximum sizes. Their policies are
    // Preferred in both directions.
    QTest::newRow("Check") << "Check" << QByteArray("QPushButton") << true << P << P << QSize(0, 40)
                           << noMax;
    // The odd maximum width, three less than unbounded, is part of the form.
    QTest::newRow("Write_MPCX") << "Write_MPCX" << QByteArray("QPushButton") << true << P << P
                                << QSize(200, 48) << QSize(16777212, QWIDGETSIZE_MAX);
    QTest::newRow("ClearMPC") << "ClearMPC" << QByteArray("QPushButton") << true << P << P
                              << QSize(0, 42) << noMax;
}

void tst_MainWindow::widgetSizes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(bool, policySet);
    QFETCH(int, horizontal);
    QFETCH(int, vertical);
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);

    auto *widget = child<QWidget>(name);
    QVERIFY(widget);
    // A default-made widget of the same class supplies the class defaults. The result of
    // freshWidget is deleted at the end of the test through the scoped pointer.
    QScopedPointer<QWidget> fresh(freshWidget(className));
    QVERIFY(fresh);

    const QSizePolicy policy = widget->sizePolicy();
    // Where the form sets a policy, only its two directions are compared. Otherwise the whole
    // policy must equal the class default.
    if (policySet) {
        QCOMPARE(int(policy.horizontalPolicy()), horizontal);
        QCOMPARE(int(policy.verticalPolicy()), vertical);
    } else {
        QCOMPARE(policy, fresh->sizePolicy());
    }
    // No widget may have a stretch factor, and height-for-width must stay as the class has it,
    // whichever branch ran above.
    QCOMPARE(policy.horizontalStretch(), 0);
    QCOMPARE(policy.verticalStretch(), 0);
    QCOMPARE(policy.hasHeightForWidth(), fresh->sizePolicy().hasHeightForWidth());
    QCOMPARE(widget->minimumSize(), minimum);
    QCOMPARE(widget->maximumSize(), maximum);
}

void tst_MainWindow::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family"); // empty: the application's
    QTest::addColumn<int>("pointSize");  // 0: the application's
    QTest::addColumn<int>("weight");     // -1: the application's

    // Only the title label names a family and weight. Its 16-point Arial Bold holds whatever the
    // platform font is.
    QTest::newRow("title") << "label_2"
                           << "Arial" << 16 << int(QFont::Bold);
    // These five widgets set 14 points and keep the application's family and weight.
    for (const char *name : {"label", "check_init_eeprom", "labelIP", "labelUDP", "Write_MPCX"})
        QTest::newRow(name) << name << QString() << 14 << -1;
    // These eight widgets leave the font wholly to the application.
    for (const char *name : {"about", "lineEditMpc", "selectMpc", "groupBox", "lineEditIP",
                             "lineEditUDP", "Check", "ClearMPC"})
        QTest::newRow(name) << name << QString() << 0 << -1;
}

void tst_MainWindow::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    QFETCH(int, weight);

    auto *widget = child<QWidget>(name);
    QVERIFY(widget);
    // QApplication::font(widget) is the application font for that widget's class. The expectations
    // therefore follow the platform rather than fixed values.
    const QFont app = QApplication::font(widget);
    const QFont font = widget->font();
    QCOMPARE(font.family(), family.isEmpty() ? app.family() : family);
    QCOMPARE(font.pointSize(), pointSize ? pointSize : app.pointSize());
    QCOMPARE(font.weight(), weight >= 0 ? weight : app.weight());
    // Italic and underline are never set by the form, so they must match the application font for
    // every widget.
    QCOMPARE(font.italic(), app.italic());
    QCOMPARE(font.underline(), app.underline());
}

void tst_MainWindow::textsAndDefaults_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    struct Row {
        const char *name, *property;
        QVariant expected;
    };
    const Row rows[] = {
        {"Dialog", "windowTitle", "Vorla MPC Writer XG"},
        {"label_2", "text", "MAC Address Protect Code Writer for XG"},
        {"about", "text", "About..."},
        {"label", "text", "MPCX File "},
        {"selectMpc", "text", "..."},
        {"groupBox", "title", "Target Vorla Device"},
        {"check_init_eeprom", "text", "Initialize EEPROM"},
        {"labelIP", "text", "IP Address"},
        {"lineEditIP", "inputMask", "000.000.000.000;_"},
        {"lineEditIP", "text", "192.168.10.10"},
        {"labelUDP", "text", "UDP Port"},
        {"lineEditUDP", "inputMask", "00000;_"},
        {"lineEditUDP", "text", "4660"},
        {"Check", "text", "Check"},
        {"Write_MPCX", "text", "Write MPC(X)"},
        {"ClearMPC", "whatsThis", ""},
        {"ClearMPC", "text", "Clear MPCX"},
        {"lineEditMpc", "text", ""},
        {"lineEditMpc", "readOnly", false},
        {"check_init_eeprom", "checked", false},
        {"about", "flat", false},
    };
    // Row names read like "lineEditIP.text". One widget can have several rows, one per property.
    for (const Row &row : rows)
        QTest::addRow("%s.%s", row.name, row.property)
            << row.name << QByteArray(row.property) << row.expected;
}

void tst_MainWindow::textsAndDefaults()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    // findChild searches only below the window, so the window's own name is matched first and
    // mapped to the window itself.
    QObject *object = name == w->objectName() ? w.data() : child<QObject>(name);
    QVERIFY(object);
    const QVariant actual = object->property(property.constData());
    // An unknown property name gives an invalid QVariant and fails here, before any value is
    // compared.
    QVERIFY(actual.isValid());
    // Bool rows compare as bools. Every other row compares as text, so an empty expected string
    // also matches a property whose text is empty.
    if (expected.type() == QVariant::Bool)
        QCOMPARE(actual.toBool(), expected.toBool());
    else
        QCOMPARE(actual.toString(), expected.toString());
}

void tst_MainWindow::noToolTips()
{
    // Every descendant widget is checked, layouts having no tooltip. The failure message carries
    // the widget's object name.
    for (QWidget *widget : w->findChildren<QWidget *>())
        QVERIFY2(widget->toolTip().isEmpty(), qPrintable(widget->objectName()));
    QVERIFY(w->toolTip().isEmpty());
}

void tst_MainWindow::window()
{
    // The class must be Dialog itself, and the window must be top-level with no parent.
    QCOMPARE(QByteArray(w->metaObject()->className()), QByteArray("Dialog"));
    QVERIFY(!w->parent());

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.data()));
    // Designed at 554 x 288 (with Arial, or Liberation Sans in its place);
    // where the fonts need more room the window opens at its layout's minimum
    // size instead, and never clips a widget.
    QVERIFY(w->layout());
    // Example: if the layout needs 600 x 300, the window must be 600 x 300. If it needs only 500 x
    // 250, the window must be 554 x 288.
    const QSize needed = w->layout()->totalMinimumSize();
    QCOMPARE(w->size(), QSize(554, 288).expandedTo(needed));
    const QRect inside = w->rect();
    const QList<QWidget *> widgets = w->findChildren<QWidget *>();
    // The form has 14 widgets. findChildren can also return unnamed internal children, hence at
    // least rather than exactly.
    QVERIFY(widgets.size() >= 14);
    for (QWidget *widget : widgets) {
        const QByteArray name =
            widget->objectName().toUtf8() + " (" + widget->metaObject()->className() + ")";
        QVERIFY2(widget->isVisible(), name.constData());
        // Each widget is mapped to window coordinates, so widgets inside the group box are checked
        // against the window as well.
        const QRect inWindow(widget->mapTo(w.data(), QPoint(0, 0)), widget->size());
        QVERIFY2(inside.contains(inWindow), name.constData());
        // Each widget must be at least the size its content needs as a layout would reckon it, so
        // no text or button face is cut off.
        const QSize least = leastUnclippedSize(widget);
        QVERIFY2(widget->width() >= least.width() && widget->height() >= least.height(),
                 qPrintable(QStringLiteral("%1: %2 x %3, needs %4 x %5")
                                .arg(QString::fromUtf8(name))
                                .arg(widget->width())
                                .arg(widget->height())
                                .arg(least.width())
                                .arg(least.height())));
    }
    QCOMPARE(w->windowTitle(), QStringLiteral("Vorla MPC Writer XG"));
    QVERIFY(!w->isModal());

    // A plain dialog's flags without the context-help button.
    QDialog plain;
    // The context-help hint is first confirmed on a plain QDialog, so the comparison below has
    // something to remove.
    QVERIFY(plain.windowFlags() & Qt::WindowContextHelpButtonHint);
    // The XOR drops exactly that one flag. Any other difference in the window's flags, added or
    // missing, fails the comparison.
    QCOMPARE(w->windowFlags(), plain.windowFlags() ^ Qt::WindowContextHelpButtonHint);

    // The 16x16 picture replaces the multi-size icon the form applied.
    const QIcon icon = w->windowIcon();
    QVERIFY(!icon.isNull());
    // Exactly one size must remain. A leftover size from the form's multi-size icon would show up
    // here.
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(16, 16)});
    const QImage expected = QImage(":/images/VorlaMpcWriteXG.iconset/icon_16x16.png")
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY(!expected.isNull());
    // Both images are converted to the same format so that only the pixels are compared, not the
    // storage format.
    QCOMPARE(icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
             expected);
    w->hide();
}

void tst_MainWindow::tabOrder()
{
    // The expected focus chain, starting at the path field. The About button comes last even
    // though it is first on screen.
    const QStringList order = {"lineEditMpc", "selectMpc",   "check_init_eeprom",
                               "lineEditIP",  "lineEditUDP", "Check",
                               "Write_MPCX",  "ClearMPC",    "about"};
    w->show();
    // Keyboard focus only goes to an active window, so the test waits for activation before
    // setting focus.
    QVERIFY(QTest::qWaitForWindowActive(w.data()));
    auto *first = child<QWidget>(order.first());
    QVERIFY(first);
    first->setFocus(Qt::OtherFocusReason);
    // The focus change may arrive through the event loop, so the comparison is retried until it
    // holds.
    QTRY_COMPARE(QApplication::focusWidget(), first);

    // Tab through the whole cycle and back to the start; Shift+Tab goes back.
    QStringList visited;
    // Nine Tab presses for nine widgets. Each press starts from the widget that currently has
    // focus.
    for (int i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    // Example: the list becomes selectMpc ... about, then lineEditMpc. The last press wraps round
    // to where the walk began.
    QCOMPARE(visited, QStringList(order.mid(1)) << order.first());

    // Focus is back on lineEditMpc at this point, so Shift+Tab must land on the last widget of the
    // chain, about.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget()->objectName(), order.last());
    w->hide();
}

void tst_MainWindow::maskedFieldsTakeDigitsOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");

    QTest::newRow("loopback address") << "lineEditIP"
                                      << "127.0.0.1"
                                      << "127.0.0.1";
    QTest::newRow("zero-padded groups") << "lineEditIP"
                                        << "192168010010"
                                        << "192.168.010.010";
    QTest::newRow("letters dropped") << "lineEditIP"
                                     << "1a2b7.0.0.1"
                                     << "127.0.0.1";
    QTest::newRow("port") << "lineEditUDP"
                          << "4661"
                          << "4661";
    QTest::newRow("five digits at most") << "lineEditUDP"
                                         << "123456"
                                         << "12345";
    QTest::newRow("no sign") << "lineEditUDP"
                             << "-1"
                             << "1";
}

// The masks decide what an operator can type; the operations parse the result.
void tst_MainWindow::maskedFieldsTakeDigitsOnly()
{
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(QString, text);

    auto *edit = child<QLineEdit>(name);
    QVERIFY(edit);
    // selectAll and del empty the fields, and home puts the cursor on the first mask position, so
    // typing fills the mask from its start.
    edit->selectAll();
    edit->del();
    edit->home(false);
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), text);
}

void tst_MainWindow::mpcPathIsEditable()
{
    auto *edit = child<QLineEdit>("lineEditMpc");
    QVERIFY(edit);
    // The path field has no mask, so spaces and slashes are kept as typed.
    QTest::keyClicks(edit, "/tmp/VX10XG sample.mpcx");
    QCOMPARE(edit->text(), QStringLiteral("/tmp/VX10XG sample.mpcx"));
    QVERIFY(edit->inputMask().isEmpty());
}

void tst_MainWindow::slotsInOrder()
{
    const QMetaObject &meta = Dialog::staticMetaObject;
    const QList<QByteArray> expected = {"on_Write_MPCX_clicked()", "on_selectMpc_clicked()",
                                        "on_ClearMPC_clicked()", "on_about_clicked()",
                                        "on_Check_clicked()"};
    // The count starts at Dialog's own methods. Exactly five means Dialog declares no signals or
    // invokable methods besides these slots.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // Methods are compared by index, so the slots must also keep their declared order.
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(method.methodSignature(), expected.at(i));
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        // Every slot must be a private slot returning void.
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        QCOMPARE(method.methodIndex() - meta.methodOffset(), i);
    }
}

void tst_MainWindow::buttonsConnectedByName_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("slot");

    // Slots are given in SLOT() form, as the string-based disconnect() below expects.
    QTest::newRow("Write MPC(X)") << "Write_MPCX" << QByteArray(SLOT(on_Write_MPCX_clicked()));
    QTest::newRow("browse") << "selectMpc" << QByteArray(SLOT(on_selectMpc_clicked()));
    QTest::newRow("Clear MPCX") << "ClearMPC" << QByteArray(SLOT(on_ClearMPC_clicked()));
    QTest::newRow("About") << "about" << QByteArray(SLOT(on_about_clicked()));
    QTest::newRow("Check") << "Check" << QByteArray(SLOT(on_Check_clicked()));
}

// Checked through the connection table, not by clicking: Check, Write and
// Clear would talk to the default target.
void tst_MainWindow::buttonsConnectedByName()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, slot);

    auto *pushButton = child<QPushButton>(button);
    QVERIFY(pushButton);
    // Exactly one receiver: a second connection would run the operation twice.
    QCOMPARE(ReceiverCount::of(pushButton, SIGNAL(clicked())), 1);
    // Both spellings of the clicked signal must each show one receiver.
    QCOMPARE(ReceiverCount::of(pushButton, SIGNAL(clicked(bool))), 1);
    // pressed and released must have no receivers, so no operation starts before the click
    // completes.
    QCOMPARE(ReceiverCount::of(pushButton, SIGNAL(pressed())), 0);
    QCOMPARE(ReceiverCount::of(pushButton, SIGNAL(released())), 0);
    // disconnect() succeeds only for an existing connection to this very slot.
    QVERIFY(QObject::disconnect(pushButton, SIGNAL(clicked()), w.data(), slot.constData()));
    // Zero afterwards shows that the one connection counted above was the one to the named slot.
    QCOMPARE(ReceiverCount::of(pushButton, SIGNAL(clicked())), 0);
}

void tst_MainWindow::languageChangeResetsTarget()
{
    auto *ip = child<QLineEdit>("lineEditIP");
    auto *port = child<QLineEdit>("lineEditUDP");
    auto *mpc = child<QLineEdit>("lineEditMpc");
    auto *init = child<QCheckBox>("check_init_eeprom");
    auto *title = child<QLabel>("label_2");
    QVERIFY(ip && port && mpc && init && title);

    // Every field is changed first, so the language change can be seen to reset some fields and
    // leave others alone.
    ip->setText("127.0.0.1");
    port->setText("4661");
    mpc->setText("/tmp/device.mpcx");
    init->setChecked(true);
    title->setText("edited");
    w->setWindowTitle("edited");

    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers at once, so the results can be checked without running the event loop.
    QCoreApplication::sendEvent(w.data(), &change);

    // The IP and port defaults and masks are among the texts that go through translation. A
    // language change therefore puts them back and undoes the operator's target.
    QCOMPARE(ip->text(), QStringLiteral("192.168.10.10"));
    QCOMPARE(ip->inputMask(), QStringLiteral("000.000.000.000;_"));
    QCOMPARE(port->text(), QStringLiteral("4660"));
    QCOMPARE(port->inputMask(), QStringLiteral("00000;_"));
    QCOMPARE(title->text(), QStringLiteral("MAC Address Protect Code Writer for XG"));
    // The window title is restored as well, even though it was set directly rather than through
    // the form.
    QCOMPARE(w->windowTitle(), QStringLiteral("Vorla MPC Writer XG"));
    // The operator's file and choice survive.
    QCOMPARE(mpc->text(), QStringLiteral("/tmp/device.mpcx"));
    QVERIFY(init->isChecked());
}

// Installing a translator makes Qt post the language change itself; every
// text of the form is then asked for in the "Dialog" context.
void tst_MainWindow::textsGoThroughTranslation()
{
    // The translator lives on the stack, so it is removed from the application before the test
    // returns.
    RecordingTranslator translator;
    translator.translations.insert("Check", "Prüfen");
    translator.translations.insert("Vorla MPC Writer XG", "Vorla MPC-Schreiber XG");
    // Installing it posts a LanguageChange to the application's windows. Nothing changes until the
    // event loop delivers that event.
    QVERIFY(QCoreApplication::installTranslator(&translator));

    // The application posts the change to its windows.
    QTRY_COMPARE(child<QPushButton>("Check")->text(), QStringLiteral("Prüfen"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Vorla MPC-Schreiber XG"));
    // Write MPC(X) has no entry in the table, so it keeps its source text while Check is
    // translated.
    QCOMPARE(child<QPushButton>("Write_MPCX")->text(), QStringLiteral("Write MPC(X)"));

    QStringList asked;
    for (const RecordingTranslator::Request &request : translator.requests) {
        // Only requests in the "Dialog" context are counted. Qt's own widgets may ask for texts in
        // their own contexts.
        if (request.context != QLatin1String("Dialog"))
            continue;
        QVERIFY(!request.hasDisambiguation);
        QCOMPARE(request.n, -1);
        asked << request.source;
    }
    QStringList expected = {"Vorla MPC Writer XG",
                            "MAC Address Protect Code Writer for XG",
                            "About...",
                            "MPCX File ",
                            "...",
                            "Target Vorla Device",
                            "Initialize EEPROM",
                            "IP Address",
                            "000.000.000.000;_",
                            "192.168.10.10",
                            "UDP Port",
                            "00000;_",
                            "4660",
                            "Check",
                            "Write MPC(X)",
                            "Clear MPCX"};
    // Sorting makes the order of the requests irrelevant, but a text asked for twice would still
    // appear twice and fail.
    asked.sort();
    expected.sort();
    // The list has no entry for the path field or the EEPROM check box, which is why those keep
    // the operator's values on a language change.
    QCOMPARE(asked, expected);

    // Removing the translator posts another language change. The form texts then go back to their
    // source texts.
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    QTRY_COMPARE(child<QPushButton>("Check")->text(), QStringLiteral("Check"));
}

void tst_MainWindow::resources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size"); // empty: not an image Qt reads here

    // The .ico and .icns entries carry an invalid size, so only their presence is checked here.
    // Their contents are checked in windowsIcon and appleIcon.
    QTest::newRow("ico") << ":/new/icons/VorlaMpcWriteXG.ico" << QSize();
    QTest::newRow("icns") << ":/new/icons/VorlaMpcWriteXG.icns" << QSize();
    QTest::newRow("window icon") << ":/images/VorlaMpcWriteXG.iconset/icon_16x16.png"
                                 << QSize(16, 16);
    // The logo must be 140 x 56 with an alpha channel.
    QTest::newRow("logo") << ":/images/qrmlogo.s.png" << QSize(140, 56);
}

void tst_MainWindow::resources()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);

    QVERIFY2(QFile::exists(path), qPrintable(path));
    QResource resource(path);
    QVERIFY(resource.isValid());
    QVERIFY(resource.size() > 0);
#if QT_VERSION >= QT_VERSION_CHECK(5, 13, 0)
    // The resource must be stored uncompressed. Qt 5.13 replaced isCompressed() with
    // compressionAlgorithm(), hence the version check.
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
#else
    QVERIFY(!resource.isCompressed());
#endif
    // Only rows with a valid size are images Qt is expected to decode here.
    if (size.isValid()) {
        const QImage image(path);
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
        // The reader must recognise the data itself as PNG, not only the file's extension.
        QCOMPARE(QImageReader(path).format(), QByteArray("png"));
    }
}

// Three 32-bit images, 64, 32 and 16 pixels, as the file's own directory says.
void tst_MainWindow::windowsIcon()
{
    QFile file(":/new/icons/VorlaMpcWriteXG.ico");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // A 6-byte header plus three 16-byte directory entries must fit, so every read below stays
    // inside the data.
    QVERIFY(bytes.size() >= 6 + 3 * 16);
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    QCOMPARE(qFromLittleEndian<quint16>(data + 0), quint16(0)); // reserved
    QCOMPARE(qFromLittleEndian<quint16>(data + 2), quint16(1)); // icon, not cursor
    // The image count must be exactly three.
    QCOMPARE(qFromLittleEndian<quint16>(data + 4), quint16(3));
    const int sizes[] = {64, 32, 16};
    for (int i = 0; i < 3; ++i) {
        // Entry i starts at 6 + 16 i. The third entry, for example, starts at byte 38.
        const uchar *entry = data + 6 + 16 * i;
        // The first two bytes of an entry are the width and height, which must equal the listed
        // size.
        QCOMPARE(int(entry[0]), sizes[i]);
        QCOMPARE(int(entry[1]), sizes[i]);
        QCOMPARE(qFromLittleEndian<quint16>(entry + 6), quint16(32)); // bits per pixel
        const quint32 length = qFromLittleEndian<quint32>(entry + 8);
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        // Each image's data must lie wholly inside the file.
        QVERIFY(offset + length <= quint32(bytes.size()));
    }

    // Qt reads it as well (the form's icon), when its ICO plug-in is there.
    QImageReader reader(file.fileName());
    // Without a plug-in that reads ICO, this part is skipped and the byte checks above still
    // stand.
    if (reader.canRead()) {
        QCOMPARE(reader.imageCount(), 3);
        QList<QSize> read;
        for (int i = 0; i < 3; ++i) {
            // The images are read by index, so the sizes must come out in the directory's order of
            // 64, 32 and 16.
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            read << image.size();
            QVERIFY(image.hasAlphaChannel());
        }
        QCOMPARE(read, (QList<QSize>{QSize(64, 64), QSize(32, 32), QSize(16, 16)}));
    }
}

// The Apple icon is only carried along; check it is a whole icns file with
// the 16, 32, 128 and 256 pixel images.
void tst_MainWindow::appleIcon()
{
    QFile file(":/new/icons/VorlaMpcWriteXG.icns");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The file must be larger than its 8-byte header: a 4-byte type followed by a 4-byte
    // big-endian length.
    QVERIFY(bytes.size() > 8);
    QCOMPARE(bytes.left(4), QByteArray("icns"));
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    // The length in the header must equal the whole file size.
    QCOMPARE(qFromBigEndian<quint32>(data + 4), quint32(bytes.size()));
    QSet<QByteArray> types;
    // The loop walks the chunks one after another. Each chunk starts with a 4-byte type and a
    // 4-byte big-endian length that counts its own header. It stops when fewer than 8 bytes
    // remain.
    for (int at = 8; at + 8 <= bytes.size();) {
        const quint32 length = qFromBigEndian<quint32>(data + at + 4);
        // A length below 8 would stop the walk from advancing, and a chunk running past the end
        // would be cut short. Both fail here.
        QVERIFY(length >= 8 && at + length <= quint32(bytes.size()));
        types << bytes.mid(at, 4);
        // Example: a chunk at offset 8 with length 1000 moves the walk to offset 1008.
        at += int(length);
    }
    // For 16, 32 and 128 pixels either of two type codes counts. For 256 pixels only one type code
    // does.
    const bool has16 = types.contains("is32") || types.contains("icp4");
    const bool has32 = types.contains("il32") || types.contains("icp5");
    const bool has128 = types.contains("it32") || types.contains("ic07");
    const bool has256 = types.contains("ic08");
    QVERIFY(has16 && has32 && has128 && has256);
}

// QTEST_MAIN creates the application object the widgets need and runs every private slot in turn.
// The moc include is needed because the Q_OBJECT test class is defined in this file.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
