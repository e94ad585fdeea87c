// Choosing the MPC file with the browse button: the file dialog it opens, the
// path it puts into lineEditMpc and the diagnostic line it logs.

#include "dialog.h"
#include "harness/logcapture.h"
#include "harness/modalanswerer.h"
#include "harness/simfixture.h"
#include "samplerecord.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// What the file dialog looked like while it was open.
struct FileDialogSeen {
    bool seen = false;
    QWidget *parent = nullptr;
    QStringList nameFilters;
    QString selectedNameFilter;
    QFileDialog::ViewMode viewMode = QFileDialog::Detail;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptSave;
};

// Types a name into Qt's own file dialog and accepts it, as an operator would.
// "fileNameEdit" is the dialog's internal line edit; that name stays here.
ModalAnswerer::Action typeAndAccept(const QString &name, FileDialogSeen *seen = nullptr)
{
    return [name, seen](QWidget *widget) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        if (!dialog) {
            widget->close();
            return;
        }
        if (seen) {
            seen->seen = true;
            seen->parent = dialog->parentWidget();
            seen->nameFilters = dialog->nameFilters();
            seen->selectedNameFilter = dialog->selectedNameFilter();
            seen->viewMode = dialog->viewMode();
            seen->fileMode = dialog->fileMode();
            seen->acceptMode = dialog->acceptMode();
        }
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!edit) {
            dialog->reject();
            return;
        }
        edit->setText(name);
        QMetaObject::invokeMethod(dialog, "accept");
    };
}

QLineEdit *pathEdit(Dialog &window)
{
    return window.findChild<QLineEdit *>(QStringLiteral("lineEditMpc"));
}

// Clicks the browse button; the answerer must already hold the plan.
void clickBrowse(Dialog &window)
{
    window.findChild<QPushButton *>(QStringLiteral("selectMpc"))->click();
}

// The debug lines the selection wrote (Qt's own dialog may log other things).
QStringList selectionLines(const DebugLogCapture &log)
{
    QStringList result;
    const QStringList lines = log.lines(QtDebugMsg);
    for (const QString &line : lines) {
        if (line.contains(QStringLiteral("   ")))
            result << line;
    }
    return result;
}

} // namespace

class tst_FileSelection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void chosenFileLandsInPathField_data();
    void chosenFileLandsInPathField();
    void secondSelectionReplacesPath();
    void missingNameIsRefusedByTheDialog();
    void cleanup();

private:
    QTemporaryDir dir;
    QTemporaryDir settingsDir;
};

void tst_FileSelection::initTestCase()
{
    // Qt's file dialog remembers its view mode and last directory in the user's
    // settings; keep them out of the account's files and out of the next run.
    QVERIFY(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
}

void tst_FileSelection::cleanup()
{
    // A dialog left open would hang the next test.
    QVERIFY(!QApplication::activeModalWidget());
}

void tst_FileSelection::cancelChangesNothing_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty path") << QString();
    QTest::newRow("path typed by hand") << QStringLiteral("/somewhere/typed by hand.mpcx");
}

void tst_FileSelection::cancelChangesNothing()
{
    QFETCH(QString, typed);

    Dialog window;
    window.show();
    pathEdit(window)->setText(typed);

    DebugLogCapture log;
    ModalAnswerer answerer;
    answerer.thenClose();
    clickBrowse(window);

    QCOMPARE(answerer.shown().size(), 1);
    QCOMPARE(answerer.shown().at(0).className, QStringLiteral("QFileDialog"));
    QCOMPARE(pathEdit(window)->text(), typed);
    QVERIFY(window.selectedFileNames().isEmpty());
    QVERIFY(selectionLines(log).isEmpty());
}

void tst_FileSelection::chosenFileLandsInPathField_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("debugLine");

    QTest::newRow("XG record") << "vx10xg.mpcx" << makeSampleRecord(2, "VX10XG") << "VX10XG   2";
    QTest::newRow("100/1000M record")
        << "ge1000.mpc" << makeSampleRecord(1, "GE1000") << "GE1000   1";
    QTest::newRow("22 bytes, no product")
        << "zero.mpcx" << QByteArray(22, '\0') << "Unkonwn Prodcut   0";
    // Never refused at selection time: the operations report the problem later.
    QTest::newRow("wrong size") << "short.mpcx" << QByteArray(21, 'A') << "Unkonwn Prodcut   0";
    QTest::newRow("other extension")
        << "notes.txt" << QByteArray("not a record\n") << "Unkonwn Prodcut   0";
}

void tst_FileSelection::chosenFileLandsInPathField()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, debugLine);

    const QString path = writeFile(dir.path(), fileName, bytes);
    Dialog window;
    window.show();
    pathEdit(window)->setText(QStringLiteral("/earlier/typed.mpcx"));

    FileDialogSeen seen;
    DebugLogCapture log;
    ModalAnswerer answerer;
    answerer.thenDo(typeAndAccept(path, &seen));
    clickBrowse(window);

    // Exactly one dialog, Qt's file dialog as the selection configures it, and no message.
    QCOMPARE(answerer.shown().size(), 1);
    const ShownDialog shown = answerer.shown().at(0);
    QCOMPARE(shown.className, QStringLiteral("QFileDialog"));
    QCOMPARE(shown.title, QStringLiteral("Select MPC XG File"));
    QVERIFY(seen.seen);
    QCOMPARE(seen.parent, static_cast<QWidget *>(&window));
    QCOMPARE(seen.nameFilters, QStringList({QStringLiteral("MPC(X) files (*.mpcx *.mpc)"),
                                            QStringLiteral("All FIles(*.*)")}));
    QCOMPARE(seen.selectedNameFilter, QStringLiteral("MPC(X) files (*.mpcx *.mpc)"));
    QCOMPARE(seen.viewMode, QFileDialog::List);
    QCOMPARE(seen.fileMode, QFileDialog::ExistingFile);
    QCOMPARE(seen.acceptMode, QFileDialog::AcceptOpen);

    QCOMPARE(pathEdit(window)->text(), path);
    QCOMPARE(window.selectedFileNames(), QStringList{path});
    QCOMPARE(selectionLines(log), QStringList{debugLine});
}

void tst_FileSelection::secondSelectionReplacesPath()
{
    const QString first = writeFile(dir.path(), "first.mpcx", makeSampleRecord(2, "XG-A"));
    const QString second = writeFile(dir.path(), "b.mpc", makeSampleRecord(1, "GE-B"));
    Dialog window;
    window.show();

    DebugLogCapture log;
    ModalAnswerer answerer;
    answerer.thenDo(typeAndAccept(first)).thenClose().thenDo(typeAndAccept(second));
    clickBrowse(window);
    QCOMPARE(pathEdit(window)->text(), first);
    QCOMPARE(window.selectedFileNames(), QStringList{first});
    // A cancelled dialog keeps the earlier selection.
    clickBrowse(window);
    QCOMPARE(pathEdit(window)->text(), first);
    QCOMPARE(window.selectedFileNames(), QStringList{first});
    clickBrowse(window);

    QCOMPARE(answerer.shown().size(), 3);
    QCOMPARE(pathEdit(window)->text(), second);
    QCOMPARE(window.selectedFileNames(), QStringList{second});
    QCOMPARE(selectionLines(log), QStringList({"XG-A   2", "GE-B   1"}));
}

void tst_FileSelection::missingNameIsRefusedByTheDialog()
{
    Dialog window;
    window.show();
    pathEdit(window)->setText(QStringLiteral("kept.mpcx"));

    // The dialog answers a name that does not exist with its own warning and stays open.
    DebugLogCapture log;
    ModalAnswerer answerer;
    answerer.thenDo(typeAndAccept(dir.filePath("missing.mpcx")))
        .thenPress(QMessageBox::Ok)
        .thenClose();
    clickBrowse(window);

    QCOMPARE(answerer.shown().size(), 3);
    QCOMPARE(answerer.shown().at(1).className, QStringLiteral("QMessageBox"));
    QCOMPARE(answerer.shown().at(2).className, QStringLiteral("QFileDialog"));
    QCOMPARE(answerer.unexpected(), 0);
    QCOMPARE(pathEdit(window)->text(), QStringLiteral("kept.mpcx"));
    QVERIFY(selectionLines(log).isEmpty());
}

QTEST_MAIN(tst_FileSelection)
#include "tst_fileselection.moc"
