// The About box: the version text read from version.txt beside the
// executable, its fixed form, and how it opens and closes.

#include "aboutdialog.h"
#include "applicationicon.h"
#include "dialog.h"
#include "harness/modalanswerer.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

namespace
{

// Resolved from the executable's directory, not the working directory, which is where the box
// looks for it.
QString versionPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("version.txt"));
}

// True only when the file opened and every byte was written; Truncate replaces any earlier
// content.
bool writeVersion(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Looks up the version label by its object name as spelled in the form.
QString shownVersion(const AboutDialog &about)
{
    return about.findChild<QLabel *>(QStringLiteral("software_name_vesion"))->text();
}

} // namespace

class tst_AboutDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void versionText_data();
    void versionText();
    void versionFileOnlyBesideExecutable();
    void form();
    void closes_data();
    void closes();
    void aboutButtonOpensTheBox();
    void qtButtonOpensQtAboutBox();
    void boxesShowTheApplicationIcon();

private:
    // Set only when a version.txt existed before the tests; empty means there is nothing to
    // restore.
    QString backupPath;
};

void tst_AboutDialog::initTestCase()
{
    // The window's resources come in through a static library here; a static
    // initializer alone would not pull them into this program.
    Q_INIT_RESOURCE(resources);
    // Fails early when the resources are not linked in, before any test depends on the logo.
    QVERIFY(QFile::exists(QStringLiteral(":/images/qrmlogo.s.png")));

    // The tests own version.txt beside this executable; keep any that was there.
    if (QFile::exists(versionPath())) {
        // A stale backup is removed first because QFile::rename does not overwrite an existing
        // file.
        backupPath = versionPath() + QStringLiteral(".tst_aboutdialog-backup");
        QFile::remove(backupPath);
        QVERIFY(QFile::rename(versionPath(), backupPath));
    }
}

void tst_AboutDialog::cleanupTestCase()
{
    // The tests' file is removed before the saved one moves back, since rename refuses an existing
    // target.
    QFile::remove(versionPath());
    if (!backupPath.isEmpty())
        QVERIFY(QFile::rename(backupPath, versionPath()));
}

void tst_AboutDialog::cleanup()
{
    // Each test starts without version.txt; the check below also fails a test that left a modal
    // box open.
    QFile::remove(versionPath());
    QVERIFY(!QApplication::activeModalWidget());
}

void tst_AboutDialog::versionText_data()
{
    // expected is the label text, with lines joined by a line break plus one space: "A\nB" becomes
    // "A\n B".
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    // With no file the label shows a fixed message, while an empty file gives an empty label.
    QTest::newRow("missing") << false << QByteArray() << "version.txt not found";
    QTest::newRow("empty") << true << QByteArray() << "";
    QTest::newRow("one line, no break") << true << QByteArray("Vorla 1.0") << "Vorla 1.0";
    // The file's final line break is not shown: two lines fill the label, no more.
    QTest::newRow("one line") << true << QByteArray("Vorla 1.0\n") << "Vorla 1.0";
    QTest::newRow("two lines") << true << QByteArray("Vorla MPC Writer XG\nVersion 1.0.0\n")
                               << "Vorla MPC Writer XG\n Version 1.0.0";
    QTest::newRow("three lines") << true
                                 << QByteArray("Vorla MPC Writer XG\nVersion 1.0\nBuild 7\n")
                                 << "Vorla MPC Writer XG\n Version 1.0\n Build 7";
    // Carriage returns go with the line break, so CRLF and LF files show alike.
    QTest::newRow("CRLF line ends") << true << QByteArray("A\r\nB\r\n") << "A\n B";
    QTest::newRow("blank line") << true << QByteArray("A\n\nB") << "A\n \n B";
    // Only the final line break goes, not the blank line before it.
    QTest::newRow("blank last line") << true << QByteArray("A\n\n") << "A\n ";
    QTest::newRow("line break only") << true << QByteArray("\n") << "";
    // The file is decoded as UTF-8, which yields the expected Grüße.
    QTest::newRow("UTF-8") << true << QByteArray("Gr\xc3\xbc\xc3\x9f\x65\n") << "Grüße";
    // The rest of a line after a zero byte is dropped, its line break included.
    QTest::newRow("zero byte in a line") << true << QByteArray("AB\0CD\nEF\n", 9) << "AB EF";
    // Trace: "AB" stays, "CD\0EF" is cut to "CD", giving "AB\n CD".
    QTest::newRow("zero byte in the last line")
        << true << QByteArray("AB\nCD\0EF\n", 9) << "AB\n CD";
    // A line cut to nothing leaves the text empty, so the next line gets no blank.
    QTest::newRow("zero byte first") << true << QByteArray("\0X\nB\n", 5) << "B";
}

void tst_AboutDialog::versionText()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    // When present is false no file is written, and cleanup has removed any left by an earlier
    // row.
    if (present)
        QVERIFY(writeVersion(versionPath(), content));
    AboutDialog about;
    // The text is checked without showing the box, so it must already be set once the box is
    // constructed.
    QCOMPARE(shownVersion(about), expected);
}

void tst_AboutDialog::versionFileOnlyBesideExecutable()
{
    QTemporaryDir elsewhere;
    // A decoy in the working directory, which must not be found.
    QVERIFY(writeVersion(QDir(elsewhere.path()).filePath("version.txt"), "from the cwd\n"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    QString shown;
    {
        AboutDialog about;
        shown = shownVersion(about);
    }
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(shown, QStringLiteral("version.txt not found"));

    // Read afresh each time the box opens.
    QVERIFY(writeVersion(versionPath(), "first\n"));
    // first is built before the file is rewritten; if the text were cached, second would show
    // "first" too.
    AboutDialog first;
    QVERIFY(writeVersion(versionPath(), "second\n"));
    AboutDialog second;
    QCOMPARE(shownVersion(first), QStringLiteral("first"));
    QCOMPARE(shownVersion(second), QStringLiteral("second"));
}

void tst_AboutDialog::form()
{
    AboutDialog about;
    QCOMPARE(about.objectName(), QStringLiteral("AboutDialog"));
    // The box has no layout, so each child's rectangle is compared exactly.
    QCOMPARE(about.size(), QSize(430, 212));
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    // Unlike the main window, the box keeps the title bar's context-help button.
    QVERIFY(about.windowFlags() & Qt::WindowContextHelpButtonHint);
    QVERIFY(!about.layout());

    const struct {
        const char *name;
        const char *className;
        QRect geometry;
    } widgets[] = {
        {"buttonBox", "QDialogButtonBox", QRect(330, 169, 91, 32)},
        {"labelLogo", "QLabel", QRect(140, 70, 151, 71)},
        {"pushButton", "QPushButton", QRect(40, 169, 291, 32)},
        {"labelQRM", "QLabel", QRect(50, 140, 321, 31)},
        {"software_name_vesion", "QLabel", QRect(30, 20, 391, 41)},
    };
    // Only widget children are collected, in the order they were parented; comparing the whole
    // list also fails on an extra, missing or reordered widget.
    QStringList childNames;
    for (QObject *child : about.children()) {
        if (child->isWidgetType())
            childNames << child->objectName();
    }
    QStringList expectedNames;
    for (const auto &w : widgets) {
        expectedNames << QString::fromLatin1(w.name);
        auto *widget = about.findChild<QWidget *>(QString::fromLatin1(w.name));
        QVERIFY2(widget, w.name);
        QCOMPARE(widget->metaObject()->className(), w.className);
        QCOMPARE(widget->parentWidget(), static_cast<QWidget *>(&about));
        QCOMPARE(widget->geometry(), w.geometry);
    }
    QCOMPARE(childNames, expectedNames);

    auto *buttons = about.findChild<QDialogButtonBox *>("buttonBox");
    QCOMPARE(buttons->orientation(), Qt::Horizontal);
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::StandardButtons(QDialogButtonBox::Ok));

    auto *logo = about.findChild<QLabel *>("labelLogo");
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    // Qt 5.15 added the by-value pixmap accessor; older versions return a pointer that may be
    // null.
    const QPixmap pixmap = logo->pixmap(Qt::ReturnByValue);
#else
    const QPixmap pixmap = logo->pixmap() ? *logo->pixmap() : QPixmap();
#endif
    QCOMPARE(pixmap.size(), QSize(140, 56));
    // The logo label shows only a picture, no text.
    QCOMPARE(logo->text(), QString());

    QCOMPARE(about.findChild<QPushButton *>("pushButton")->text(),
             QStringLiteral("This Software uses Qt LGPL. About Qt ..."));

    auto *notice = about.findChild<QLabel *>("labelQRM");
    QCOMPARE(notice->font().pointSize(), 14);
    // The notice is rich text, so only fragments of its HTML are checked, not the whole markup.
    QVERIFY(Qt::mightBeRichText(notice->text()));
    QVERIFY(notice->text().contains(QStringLiteral("<p align=\"center\">")));
    QVERIFY(notice->text().contains(QStringLiteral("font-size:9pt;")));
    QVERIFY(notice->text().contains(QStringLiteral("Vorla Network Devices")));

    QCOMPARE(about.findChild<QLabel *>("software_name_vesion")->font().family(),
             QStringLiteral("Arial"));
}

void tst_AboutDialog::closes_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");

    // OK accepts, while Esc and the title bar's close button both reject.
    QTest::newRow("OK button") << "ok" << int(QDialog::Accepted);
    QTest::newRow("Esc") << "esc" << int(QDialog::Rejected);
    QTest::newRow("title bar close") << "close" << int(QDialog::Rejected);
}

void tst_AboutDialog::closes()
{
    QFETCH(QString, how);
    QFETCH(int, result);

    AboutDialog about;
    ModalAnswerer answerer;
    // The planned step receives the shown box and closes it the way the row names.
    answerer.thenDo([how](QWidget *dialog) {
        if (how == QLatin1String("ok"))
            dialog->findChild<QDialogButtonBox *>("buttonBox")
                ->button(QDialogButtonBox::Ok)
                ->click();
        else if (how == QLatin1String("esc"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
    });
    QCOMPARE(about.exec(), result);
    // Exactly one modal box was seen, so closing opened no second dialog.
    QCOMPARE(answerer.shown().size(), 1);
}

void tst_AboutDialog::aboutButtonOpensTheBox()
{
    QVERIFY(writeVersion(versionPath(), "Vorla MPC Writer XG\nVersion 1.0\n"));
    // The main window is shown so that its About button opens the box as it does in use.
    Dialog window;
    window.show();

    QString shownText;
    ModalAnswerer answerer;
    answerer.thenDo([&shownText](QWidget *dialog) {
        // Reads the text only when the modal box is the About box, then closes it with OK.
        if (auto *about = qobject_cast<AboutDialog *>(dialog))
            shownText = shownVersion(*about);
        dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    window.findChild<QPushButton *>("about")->click();

    QCOMPARE(answerer.shown().size(), 1);
    const ShownDialog shown = answerer.shown().at(0);
    QCOMPARE(shown.className, QStringLiteral("AboutDialog"));
    QCOMPARE(shown.title, QStringLiteral("About"));
    // The box opens without a parent, which is why the top-level widgets are searched below as
    // well.
    QVERIFY(!shown.hasParent);
    QCOMPARE(shownText, QStringLiteral("Vorla MPC Writer XG\n Version 1.0"));
    // The box is destroyed when it closes.
    QVERIFY(window.findChildren<AboutDialog *>().isEmpty());
    // After the click returns, no About box may remain, either as a child or as a top-level
    // widget.
    for (QWidget *top : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<AboutDialog *>(top));
}

void tst_AboutDialog::qtButtonOpensQtAboutBox()
{
    AboutDialog about;
    ModalAnswerer answerer;
    // Three steps in order: click the Qt button on the About box, press OK on the Qt about box,
    // then Esc on the About box again, which makes exec return Rejected.
    answerer
        .thenDo([](QWidget *dialog) { dialog->findChild<QPushButton *>("pushButton")->click(); })
        .thenPress(QMessageBox::Ok)
        .thenDo([](QWidget *dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    QCOMPARE(about.exec(), int(QDialog::Rejected));

    // The About box is listed twice, once when it opens and again when it is back in front after
    // the Qt box closes.
    QCOMPARE(answerer.shown().size(), 3);
    QCOMPARE(answerer.shown().at(0).className, QStringLiteral("AboutDialog"));
    QCOMPARE(answerer.shown().at(1).className, QStringLiteral("QMessageBox"));
    QCOMPARE(answerer.shown().at(1).title, QStringLiteral("About Qt"));
    QCOMPARE(answerer.shown().at(2).className, QStringLiteral("AboutDialog"));
    QCOMPARE(answerer.unexpected(), 0);
}

// The application's icon, which the boxes show in their title bars: the 16 pixel
// picture of the main window and the Windows icon's other sizes.
void tst_AboutDialog::boxesShowTheApplicationIcon()
{
    const QString png = QStringLiteral(":/images/VorlaMpcWriteXG.iconset/icon_16x16.png");
    const QString ico = QStringLiteral(":/new/icons/VorlaMpcWriteXG.ico");
    // 16 comes from the PNG, and the ICO adds 32 and 64 when it can be read.
    QList<int> expectedSizes{16};
    // Qt reads the Windows icon when its ICO plug-in is there (Qt's own packages carry it).
    if (QImageReader(ico).canRead())
        expectedSizes << 32 << 64;
    // Both sides are converted to one format, since QImage equality also compares the format.
    const QImage picture16 = QImage(png).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY(!picture16.isNull());

    const QIcon before = QApplication::windowIcon();
    // Restores the application's icon when the test returns, including an early return from a
    // failed check.
    const auto restore = qScopeGuard([before] { QApplication::setWindowIcon(before); });
    installApplicationIcon();

    const struct {
        const char *what;
        QIcon icon;
    } icons[] = {
        {"application", QApplication::windowIcon()},
        {"message box", QMessageBox(QMessageBox::Information, "Title", "Text").windowIcon()},
        {"About box", AboutDialog().windowIcon()},
    };
    for (const auto &shown : icons) {
        QVERIFY2(!shown.icon.isNull(), shown.what);
        QList<int> sizes;
        for (const QSize &size : shown.icon.availableSizes()) {
            QVERIFY2(size.width() == size.height(), shown.what);
            sizes << size.width();
        }
        // Sorting makes the comparison independent of the order availableSizes reports.
        std::sort(sizes.begin(), sizes.end());
        QCOMPARE(sizes, expectedSizes);
        // The 16 pixel pixmap must match the PNG pixel for pixel.
        QCOMPARE(shown.icon.pixmap(16, 16).toImage().convertToFormat(
                     QImage::Format_ARGB32_Premultiplied),
                 picture16);
        for (int size : expectedSizes)
            QCOMPARE(shown.icon.pixmap(size, size).size(), QSize(size, size));
    }
}

// QTEST_MAIN creates a QApplication here, which the widgets under test need.
QTEST_MAIN(tst_AboutDialog)
#include "tst_aboutdialog.moc"
