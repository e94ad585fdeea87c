// The texts the windows show, as lupdate extracts them from the sources: each
// one under the context it is translated in at run time ("Dialog" for the main
// window, its reports and its boxes; "AboutDialog" for the About box), so that
// a translation file made from the sources reaches every one of them.

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#ifndef VORLA_LUPDATE
#error "VORLA_LUPDATE (the lupdate program) must be defined by the build"
#endif
#ifndef VORLA_SOURCE_DIR
#error "VORLA_SOURCE_DIR (the project's source directory) must be defined by the build"
#endif

namespace
{

// The text of a <source> element; lupdate writes control characters such as
// the carriage return as <byte value="xd"/> (hexadecimal after the "x",
// decimal otherwise).
QString readSource(QXmlStreamReader &xml)
{
    // Collects the element's text up to its closing tag; readTs calls this just after reading the
    // <source> start tag, so the reader is already inside the element.
    QString text;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isCharacters()) {
            text += xml.text();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("byte")) {
            // A byte element adds one character to the text, and its value is always read from the
            // "value" attribute.
            const QString value = xml.attributes().value(QLatin1String("value")).toString();
            bool ok = false;
            // A leading "x" selects base 16 on the rest, so "xd" and "13" both give 13; any other
            // form is read as decimal.
            const uint code = value.startsWith(QLatin1Char('x')) ? value.mid(1).toUInt(&ok, 16)
                                                                 : value.toUInt(&ok, 10);
            // raiseError makes atEnd() true, so this loop and readTs's loop both stop, and readTs
            // reports the message through hasError().
            if (!ok)
                xml.raiseError(QStringLiteral("bad byte value \"%1\"").arg(value));
            text += QChar(code);
        } else if (xml.isEndElement() && xml.name() == QLatin1String("source")) {
            // Stopping at </source> leaves the reader just past the element, so readTs goes on
            // with the following siblings.
            break;
        }
    }
    return text;
}

// Source texts by context, as read from a .ts file.
QHash<QString, QSet<QString>> readTs(QIODevice *device, QString *error)
{
    // Maps each context name to the set of its source texts; a text that appears twice in one
    // context is kept once.
    QHash<QString, QSet<QString>> texts;
    QXmlStreamReader xml(device);
    // Holds the current context's name; every message belongs to the last <name> read outside a
    // message.
    QString context;
    bool inMessage = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("context")) {
                // Reset at each <context> so messages before the context's <name> never land in
                // the previous context.
                context.clear();
            } else if (xml.name() == QLatin1String("name") && !inMessage) {
                context = xml.readElementText();
                // Creates an empty set, so a context with no messages still appears among the keys
                // that onlyTheWindowsContexts checks.
                texts[context];
            } else if (xml.name() == QLatin1String("message")) {
                // Only a <source> inside a <message> counts as a text; the flag is cleared again
                // at </message>.
                inMessage = true;
            } else if (xml.name() == QLatin1String("source") && inMessage) {
                texts[context].insert(readSource(xml));
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
            inMessage = false;
        }
    }
    // On success *error is left untouched, so the caller must pass an empty string and test it
    // afterwards.
    if (xml.hasError())
        *error = xml.errorString();
    return texts;
}

} // namespace

class tst_Translations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void textsInTheirContext_data();
    void textsInTheirContext();
    void onlyTheWindowsContexts();

private:
    // Filled once by initTestCase and only read by the test functions, which Qt Test runs after
    // it.
    QHash<QString, QSet<QString>> extracted;
};

// Runs lupdate once over the program's sources into a temporary file.
void tst_Translations::initTestCase()
{
    const QString lupdate = QStringLiteral(VORLA_LUPDATE);
    // Failing here stops the whole test run, since every check depends on the extracted texts.
    QVERIFY2(QFileInfo(lupdate).isExecutable(),
             qPrintable(QStringLiteral("lupdate not found at %1: install qttools5-dev-tools "
                                       "(scripts/test.sh does) and configure again")
                            .arg(lupdate)));

    // The directory and the .ts file in it are removed when this goes out of scope at the end of
    // initTestCase, after the file has been read.
    QTemporaryDir output;
    QVERIFY(output.isValid());
    const QString tsPath = QDir(output.path()).filePath(QStringLiteral("extracted.ts"));

    QProcess process;
    // The directory names passed to lupdate are relative, so they resolve against the source
    // directory.
    process.setWorkingDirectory(QStringLiteral(VORLA_SOURCE_DIR));
    // With stdout and stderr merged, readAll gives lupdate's complete output for the failure
    // messages below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -locations none keeps file and line references out of the .ts file; -no-obsolete drops
    // entries that are no longer in the sources.
    process.start(lupdate, {QStringLiteral("-no-obsolete"), QStringLiteral("-locations"),
                            QStringLiteral("none"), QStringLiteral("app"),
                            QStringLiteral("operations"), QStringLiteral("mpc"),
                            QStringLiteral("protocol"), QStringLiteral("-ts"), tsPath});
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    // The timeout is in milliseconds: 120000 is two minutes.
    QVERIFY2(process.waitForFinished(120000), "lupdate did not finish within 120 s");
    const QByteArray said = process.readAll();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             said.constData());

    QFile ts(tsPath);
    QVERIFY2(ts.open(QIODevice::ReadOnly), qPrintable(tsPath));
    QString error;
    extracted = readTs(&ts, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // An empty result means lupdate found no contexts at all; its output is shown to explain why.
    QVERIFY2(!extracted.isEmpty(), said.constData());
}

void tst_Translations::textsInTheirContext_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");

    // Plain C strings keep the table compact; each one becomes a named test row below.
    const struct {
        const char *context;
        const char *source;
    } rows[] = {
        // The main window's form.
        {"Dialog", "Vorla MPC Writer XG"},
        {"Dialog", "MAC Address Protect Code Writer for XG"},
        {"Dialog", "Target Vorla Device"},
        {"Dialog", "Initialize EEPROM"},
        {"Dialog", "Write MPC(X)"},
        {"Dialog", "Clear MPCX"},
        // The Check report's pieces.
        {"Dialog", "MPC(X) File :  "},
        {"Dialog", "Not Selected."},
        {"Dialog", "100/1000MbE"},
        {"Dialog", "10GbE"},
        {"Dialog", "Unkonw"},
        {"Dialog", "\r\n   Interface : "},
        {"Dialog", "Error %1"},
        {"Dialog", "Device %1 : Error. Could not access"},
        {"Dialog", "Device %1 : Vorla XG"},
        {"Dialog", "Device %1 : Vorla XG - Matched"},
        {"Dialog", "Device %1 : Vorla XG - Mismatch"},
        {"Dialog", "Device %1 : Vorla 100/1000M"},
        {"Dialog", "Device %1 : Vorla 100/1000M  - Matched"},
        {"Dialog", "Device %1 : Vorla 100/1000M - Mismatch."},
        {"Dialog", "\r\nEEOROM needs to be inbitialized.\r\n"},
        {"Dialog", "\r\nEEPROM was already initialized\r\n"},
        {"Dialog", "\r\nEEPROM is forcibly initialized"},
        // The device type probe.
        {"Dialog", "Communication Error"},
        {"Dialog", "Device Type Mismatch(%1)"},
        {"Dialog", "Could not Get Device(Read length %1 should be 4)"},
        // The EEPROM images' texts.
        {"Dialog", "MPC File and Device are NOT XG Device, and not MPC File for XG."},
        {"Dialog", "The MPC(X) file and device do not match."},
        {"Dialog", "\r\nMPC information is updated and EEPROM is initialized with default values."},
        {"Dialog",
         "\r\nOnly MPC information is updated.(The EEPROM has already been initialized.) "},
        {"Dialog", "\r\nCould not read the extention area %1 - %2."},
        {"Dialog", "\r\nCould not Write the extention area %1 - %2 of EEPROM"},
        {"Dialog", "\rInitialized the Extention area %1 - %2 of EEPROM by using RAM"},
        {"Dialog", "\r\nInitialized EEPROM by using current RAM setting."},
        {"Dialog", "\r\nInitialize EEPROM by using default values(can't read RAM)"},
        {"Dialog", "Comfirmation for Updating the Device(%1:%2) with %3"},
        {"Dialog", "Updated the device(%1:%2) successfully with mpc file %3."},
        {"Dialog", "Communication Error at Vorla Module (%1:%2). Operation Failed."},
        // The boxes' titles.
        {"Dialog", "OK"},
        {"Dialog", "Confirm License Cancellation"},
        {"Dialog", "Module Setting Error"},
        {"Dialog", "EEPROM Access Error"},
        {"Dialog", "Write Error"},
        {"Dialog", "MPC Updated Successfully!"},
        {"Dialog", "Parameter Error"},
        {"Dialog", "Operation Error"},
        {"Dialog", "MPC File Error"},
        {"Dialog", "Module Access Error"},
        {"Dialog", "Updating the Device Confirmation"},
        {"Dialog", "Confirmation for Device Updating"},
        {"Dialog", "MPC File or Device Error"},
        {"Dialog", "EEPROM Initialize Information."},
        // The boxes' texts.
        {"Dialog", "Are you sure you want to delete the MPC license information from this device?"},
        {"Dialog", "Invalid UDP Port Number."},
        {"Dialog", "Could not Set Write Enable EEPROM(%1:%2). Operation Failed."},
        {"Dialog", "Can't Write Vorla Module(%1:%2) (%3)"},
        {"Dialog", "Succeeded in Cleared MPC from the Vorla module(%1:%2)"},
        {"Dialog", "Port %1 must be interger."},
        {"Dialog", "Please Select MPC File First."},
        {"Dialog", "Could not Write the Device(%1:%2) (%3). Operation Failed."},
        {"Dialog", "Could not set EEPROM Write Enable."},
        {"Dialog", "Could not write to Device."},
        {"Dialog", "Could not reset EEPROM Write Enable."},
        {"Dialog", "The product of the MPC file is unknown. Nothing was written to the device."},
        // The About box.
        {"AboutDialog", "About"},
        {"AboutDialog", "This Software uses Qt LGPL. About Qt ..."},
    };
    for (const auto &row : rows) {
        // The texts are decoded as UTF-8, so they must match the sources exactly, including the
        // carriage returns and line feeds.
        const QString source = QString::fromUtf8(row.source);
        // The row name shows control characters as escapes, e.g. "\r\nEEPROM was already
        // initialized\r\n" becomes \r\nEEPROM was already initialized\r\n written out, which keeps
        // each name on one line in the test log.
        QString name = source;
        name.replace(QLatin1Char('\r'), QLatin1String("\\r"))
            .replace(QLatin1Char('\n'), QLatin1String("\\n"));
        // Rows are named "context: text"; Qt Test needs a distinct name for each row to report it.
        QTest::addRow("%s: %s", row.context, qPrintable(name))
            << QString::fromLatin1(row.context) << source;
    }
}

void tst_Translations::textsInTheirContext()
{
    QFETCH(QString, context);
    QFETCH(QString, source);

    // Exactly the one context: not missing, and not filed elsewhere as well.
    QStringList foundIn;
    // Every context is searched, so a text filed under a wrong context is caught as well as one
    // that is missing.
    for (auto it = extracted.cbegin(); it != extracted.cend(); ++it) {
        if (it.value().contains(source))
            foundIn << it.key();
    }
    // Sorting makes the list's order independent of QHash's iteration order, so the comparison is
    // deterministic.
    foundIn.sort();
    // Passes only when the text is found in exactly the expected context: an empty list means it
    // is missing, and two or more names mean it is also filed elsewhere.
    QCOMPARE(foundIn, QStringList{context});
}

void tst_Translations::onlyTheWindowsContexts()
{
    // The keys include contexts with no messages, because readTs creates an entry for every <name>
    // it reads.
    QStringList contexts = extracted.keys();
    contexts.sort();
    // Any other context in the sources, even an empty one, makes this comparison fail.
    QCOMPARE(contexts, (QStringList{QStringLiteral("AboutDialog"), QStringLiteral("Dialog")}));
}

// Generates the program's main(), which runs initTestCase first and then each test slot in order.
QTEST_MAIN(tst_Translations)
#include "tst_translations.moc"
