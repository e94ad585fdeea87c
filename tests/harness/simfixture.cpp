/*
 * Starts a simulator on the loopback address for each fixture and gives tests helpers that fill
 * the real window's fields by object name and write input files. aim fills lineEditIP and
 * lineEditUDP from the simulator's address and port, then reads the address back. A simulator that
 * cannot bind, a missing widget or a non-loopback address stops the whole run with qFatal, while a
 * file that cannot be written only fails the current test.
 */
#include "simfixture.h"

#include "dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>

// Port 0 lets the system pick a free port; portText() later reads the one chosen.
SimFixture::SimFixture(KamoSimulator::Family family, bool eepromBlank) : sim(family, eepromBlank)
{
    // Without a simulator the window would talk to its default target: stop here.
    if (!sim.start(QHostAddress::LocalHost, 0))
        qFatal("SimFixture: the simulator could not bind to 127.0.0.1");
}

void SimFixture::aim(Dialog &dialog) const
{
    setLineEdit(dialog, "lineEditIP", ipText());
    setLineEdit(dialog, "lineEditUDP", portText());
    // A test that clicks a device button must never reach a real device.
    const QString typed = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditIP"))->text();
    // The field is read back after it is set, so the check applies to what the window actually
    // holds; setLineEdit has already stopped the run if the field is missing.
    if (!QHostAddress(typed).isLoopback())
        qFatal("SimFixture: lineEditIP reads \"%s\", not a loopback address", qPrintable(typed));
}

void setLineEdit(Dialog &dialog, const char *objectName, const QString &text)
{
    auto *edit = dialog.findChild<QLineEdit *>(QString::fromLatin1(objectName));
    if (!edit)
        qFatal("setLineEdit: the window has no QLineEdit \"%s\"", objectName);
    edit->setText(text);
}

void setInitCheckBox(Dialog &dialog, bool checked)
{
    auto *box = dialog.findChild<QCheckBox *>(QStringLiteral("check_init_eeprom"));
    if (!box)
        qFatal("setInitCheckBox: the window has no QCheckBox \"check_init_eeprom\"");
    box->setChecked(checked);
}

QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    // Truncate overwrites a file of the same name, and a short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        QTest::qFail(qPrintable(QStringLiteral("writeFile: cannot write ") + path), __FILE__,
                     __LINE__);
        // qFail records the failure but does not stop the caller, which gets an empty path back
        // and must check it.
        return QString();
    }
    return path;
}
