// The tools as a user runs them: vorla-simulator and vorla-make-sample,
// started as processes from the build's simulator/ folder; the window started
// without a display; and the bash completion of vorla-mpc from packaging/.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// Outcome of one child run: exitCode stays -1 when the program never started or did not exit
// normally, and out and err hold whatever it wrote, even when it had to be killed.
struct Run {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// The programs are built into <build>/simulator/, this test into <build>/tests/.
QString toolPath(const QString &name)
{
    // Resolved from this test's own executable, so the tools are found wherever the build tree is,
    // independent of the working directory or PATH.
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../simulator/") + name);
}

// The window is built into <build>/.
QString windowPath()
{
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../VorlaMpcWriteXG"));
}

// Runs a program with no terminal on standard input; a run that has not ended
// within waitMs is killed and reported as not finished.
Run runProgram(const QString &path, const QStringList &arguments, const QString &workDir,
               int waitMs, const QProcessEnvironment &environment)
{
    // The defaults here (finished false, exitCode -1, empty output) are what a caller gets back
    // when the program cannot be started at all.
    Run run;
    QProcess process;
    // Standard input is the null device, so a program that reads it gets end of file at once
    // instead of waiting for input the test never sends.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessEnvironment(environment);
    // An empty workDir keeps the test's own working directory.
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(path, arguments);
    if (!process.waitForStarted(waitMs))
        return run;
    // waitForFinished returns false on timeout; the process is then killed and waited for again so
    // that its output can still be collected below.
    run.finished = process.waitForFinished(waitMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(waitMs);
    }
    // A crash or a kill gives -1, which no test expects, so a killed run fails any exit code
    // comparison as well as run.finished.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Output is read only after the process has ended, from what QProcess buffered during the run.
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// Runs a tool from simulator/ with this test's own environment; the 10-second default is raised by
// the test that writes thousands of files.
Run runTool(const QString &name, const QStringList &arguments, const QString &workDir = QString(),
            int waitMs = 10000)
{
    return runProgram(toolPath(name), arguments, workDir, waitMs,
                      QProcessEnvironment::systemEnvironment());
}

// Decodes one 7-byte product field of a record the way the record file is
// laid out: each non-zero byte minus the field's constant, up to the first zero.
QByteArray decodeField(const QByteArray &record, int offset, unsigned char constant)
{
    // Worked example: with constant 0x25 a byte 0x7B decodes to 0x56, and decoding stops at the
    // first zero byte, so a name shorter than 7 needs nothing after its zero.
    QByteArray name;
    // Reads at most 7 bytes, and a record shorter than offset + 7 is read only up to its end,
    // never past it.
    for (int i = offset; i < offset + 7 && i < record.size(); ++i) {
        const auto byte = static_cast<unsigned char>(record[i]);
        if (byte == 0)
            break;
        // byte - constant is computed as int and cast back to unsigned char, so a byte smaller
        // than the constant wraps modulo 256 rather than going negative.
        name += static_cast<char>(static_cast<unsigned char>(byte - constant));
    }
    return name;
}

} // namespace

// Runs the built programs as child processes and checks only what a user sees: standard output,
// standard error, exit status and the files left in the working folder.
class tst_Tools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void version_data();
    void version();
    void windowWithoutDisplay_data();
    void windowWithoutDisplay();
    void windowWithPlatform_data();
    void windowWithPlatform();
    void completionRegistered();
    void completion_data();
    void completion();
    void help_data();
    void help();
    void simulatorDefaults();
    void simulatorRefusals_data();
    void simulatorRefusals();
    void sampleWritten_data();
    void sampleWritten();
    void sampleRefusals_data();
    void sampleRefusals();
    void sampleUnwritableFile();
    void sampleCount_data();
    void sampleCount();
    void sampleCountRefusesExistingFile();
};

void tst_Tools::initTestCase()
{
    // Fails the whole run at once if a program is missing, rather than letting every later case
    // fail on a process that cannot start.
    for (const char *name : {"vorla-simulator", "vorla-make-sample"}) {
        const QFileInfo program(toolPath(QLatin1String(name)));
        if (!program.isExecutable())
            QFAIL(qPrintable(QStringLiteral("%1 is not built: build the targets vorla-simulator "
                                            "and vorla-make-sample first")
                                 .arg(program.absoluteFilePath())));
    }
    if (!QFileInfo(windowPath()).isExecutable())
        QFAIL(qPrintable(QStringLiteral("%1 is not built: build the target VorlaMpcWriteXG first")
                             .arg(windowPath())));
}

void tst_Tools::version_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    // --version must win wherever it stands: after an option, and after a complete set of record
    // arguments that would otherwise write a file.
    QTest::newRow("simulator") << "vorla-simulator" << QStringList{QStringLiteral("--version")};
    QTest::newRow("simulator, after an option")
        << "vorla-simulator"
        << QStringList{QStringLiteral("--family"), QStringLiteral("gigabit"),
                       QStringLiteral("--version")};
    QTest::newRow("sample maker") << "vorla-make-sample"
                                  << QStringList{QStringLiteral("--version")};
    QTest::newRow("sample maker, after the record's arguments")
        << "vorla-make-sample"
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("out.mpcx"),
                       QStringLiteral("--version")};
}

// NAME VERSION, the project's version; nothing written, nothing bound.
void tst_Tools::version()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    // Each run gets an empty temporary folder as working directory, checked at the end to be still
    // empty.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Run run = runTool(program, arguments, dir.path(), 5000);
    QVERIFY(run.finished);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    // VORLA_VERSION comes from the build as a string literal, joined to the expected text by
    // literal concatenation, so the output must carry exactly the build's version.
    QCOMPARE(run.out, program + QStringLiteral(" " VORLA_VERSION "\n"));
    // out.mpcx from the sample maker rows would appear here if --version did not end the run
    // before anything was written.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

namespace
{

// The environment of a session without a display: the given variables set
// (an empty value stays set, but empty), the display variables otherwise gone.
QProcessEnvironment displayless(const QStringList &assignments)
{
    // Starts from the full environment so PATH and the rest stay, then removes every variable
    // through which Qt or the program could find a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    // Each assignment is NAME=VALUE split at the first '='; section(..., 1) keeps everything after
    // it, so "DISPLAY=" inserts DISPLAY with an empty value.
    for (const QString &assignment : assignments)
        environment.insert(assignment.section(QLatin1Char('='), 0, 0),
                           assignment.section(QLatin1Char('='), 1));
    return environment;
}

} // namespace

void tst_Tools::windowWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("arguments");

    // The rows cover the variables absent, present but empty, and an empty QT_QPA_PLATFORM; empty
    // must count as unset.
    QTest::newRow("no display variables") << QStringList() << QStringList();
    QTest::newRow("both empty") << QStringList{QStringLiteral("DISPLAY="),
                                               QStringLiteral("WAYLAND_DISPLAY=")}
                                << QStringList();
    QTest::newRow("platform empty")
        << QStringList{QStringLiteral("QT_QPA_PLATFORM="), QStringLiteral("DISPLAY=")}
        << QStringList();
    // A file argument must not get the window past the display check.
    QTest::newRow("with a file argument") << QStringList() << QStringList{QStringLiteral("x.mpcx")};
}

// One line on standard error and exit status 1, where Qt would abort (134).
void tst_Tools::windowWithoutDisplay()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);

    // A window that found a display anyway keeps running until runProgram's 10-second wait ends
    // and kills it, and comes back as not finished.
    const Run run = runProgram(windowPath(), arguments, QString(), 10000, displayless(environment));
    QVERIFY2(run.finished, "the window started without a display");
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, QStringLiteral("VorlaMpcWriteXG: no display (DISPLAY is not set); start it "
                                     "from a desktop session\n"));
    QCOMPARE(run.exitCode, 1);
}

void tst_Tools::windowWithPlatform_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("arguments");

    // The platform is chosen once through the environment and once through Qt's -platform
    // argument; both must get past the display check.
    QTest::newRow("QT_QPA_PLATFORM")
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen")} << QStringList();
    QTest::newRow("-platform") << QStringList()
                               << QStringList{QStringLiteral("-platform"),
                                              QStringLiteral("offscreen")};
}

// A platform chosen on purpose needs no display: the window starts and runs
// until it is stopped.
void tst_Tools::windowWithPlatform()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);

    QProcess window;
    window.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment env = displayless(environment);
    // Qt's platform plugin messages are switched off, so standard error holds only what the
    // program writes and the "no display" check cannot be fooled by Qt's own text.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false"));
    window.setProcessEnvironment(env);
    window.start(windowPath(), arguments);
    QVERIFY(window.waitForStarted(10000));
    // Ending within 1.5 seconds is the failure here: a window that started properly keeps running,
    // so this wait times out.
    const bool ended = window.waitForFinished(1500);
    // Standard error is read before the window is stopped, so if it did exit, the failure message
    // shows what it said.
    const QByteArray err = window.readAllStandardError();
    if (!ended) {
        // terminate asks the window to close; kill follows only when it has not ended within 10
        // seconds, so no window outlives the test.
        window.terminate();
        if (!window.waitForFinished(10000))
            window.kill();
    }
    QVERIFY2(!ended, err.constData());
    QVERIFY2(!err.contains("no display"), err.constData());
}

namespace
{

// VORLA_SOURCE_DIR comes from the build, so the completion script is read from the source tree,
// not from an installed copy.
const char CompletionFile[] = VORLA_SOURCE_DIR "/packaging/bash-completion/vorla-mpc";

// Sources the completion in a plain bash (no bash-completion package), sets
// COMP_WORDS to words with the cursor on the last one, calls the completion
// function and returns COMPREPLY sorted.
QStringList complete(const QStringList &words, const QString &workDir, QString *error)
{
    QProcess bash;
    bash.setStandardInputFile(QProcess::nullDevice());
    bash.setWorkingDirectory(workDir);
    // In the script $1 is the completion file and the remaining arguments are the words; exit
    // codes 3 and 4 tell a failed source from a failed completion call, and each reply is printed
    // on a line of its own.
    const QString script =
        QStringLiteral("source \"$1\" || exit 3; shift; COMP_WORDS=(\"$@\"); "
                       "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vorla_mpc || exit 4; "
                       "for reply in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$reply\"; done");
    // --norc keeps the user's startup files from defining functions or completions that would
    // change the result; "bash" fills $0 so that the file path lands in $1.
    bash.start(QStringLiteral("bash"),
               QStringList{QStringLiteral("--norc"), QStringLiteral("-c"), script,
                           QStringLiteral("bash"), QLatin1String(CompletionFile)} +
                   words);
    // A hung bash is killed and waited for, and the error says so instead of the replies being
    // compared.
    if (!bash.waitForFinished(10000)) {
        bash.kill();
        bash.waitForFinished();
        *error = QStringLiteral("bash did not finish");
        return {};
    }
    *error = QString::fromLocal8Bit(bash.readAllStandardError());
    if (bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0)
        error->append(QStringLiteral(" (exit status %1)").arg(bash.exitCode()));
    QStringList replies =
        QString::fromLocal8Bit(bash.readAllStandardOutput()).split(QLatin1Char('\n'));
    // The last reply ends with a newline, which split turns into an empty entry; removing empties
    // also makes a run with no replies an empty list.
    replies.removeAll(QString());
    // Sorted so the comparison does not depend on the order in which the completion function fills
    // COMPREPLY.
    replies.sort();
    return replies;
}

} // namespace

void tst_Tools::completionRegistered()
{
    QProcess bash;
    // Checks the registration itself: after sourcing, complete -p must report exactly that
    // _vorla_mpc completes vorla-mpc, with no extra options.
    bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-c"),
                                        QStringLiteral("source \"$1\" && complete -p vorla-mpc"),
                                        QStringLiteral("bash"), QLatin1String(CompletionFile)});
    QVERIFY(bash.waitForFinished(10000));
    QCOMPARE(bash.readAllStandardError(), QByteArray());
    QCOMPARE(bash.readAllStandardOutput(), QByteArray("complete -F _vorla_mpc vorla-mpc\n"));
}

void tst_Tools::completion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("expected");

    // Example: words("check|-a|") gives vorla-mpc, check, -a and an empty last word, which is
    // where complete() puts the cursor.
    const auto words = [](const char *line) {
        // "|" separates the words; a trailing "|" leaves the cursor on an empty word.
        return QStringLiteral("vorla-mpc|").append(QLatin1String(line)).split(QLatin1Char('|'));
    };
    // Options offered with every command; with() adds a command's own options to them and sorts
    // the result, because complete() returns its replies sorted.
    const QStringList shared = {
        QStringLiteral("--address"), QStringLiteral("--help"),    QStringLiteral("--journal"),
        QStringLiteral("--json"),    QStringLiteral("--port"),    QStringLiteral("--quiet"),
        QStringLiteral("--store"),   QStringLiteral("--timeout"), QStringLiteral("--verbose"),
        QStringLiteral("--version"), QStringLiteral("--yes"),     QStringLiteral("--operator")};
    const auto with = [&shared](const QStringList &own) {
        QStringList all = shared + own;
        all.sort();
        return all;
    };
    // The folder holds a.mpc, b.MPCX, c.txt and the folder sub.
    const QStringList everyFile = {QStringLiteral("a.mpc"), QStringLiteral("b.MPCX"),
                                   QStringLiteral("c.txt"), QStringLiteral("sub")};
    // Record completion offers .mpc and .mpcx names whatever their case, as b.MPCX shows, and
    // folders to descend into; c.txt is left out.
    const QStringList records = {QStringLiteral("a.mpc"), QStringLiteral("b.MPCX"),
                                 QStringLiteral("sub")};
    const QStringList commands = {QStringLiteral("batch"),   QStringLiteral("check"),
                                  QStringLiteral("clear"),   QStringLiteral("help"),
                                  QStringLiteral("pool"),    QStringLiteral("read"),
                                  QStringLiteral("restore"), QStringLiteral("scan"),
                                  QStringLiteral("station"), QStringLiteral("write")};

    QTest::newRow("commands") << words("") << commands;
    QTest::newRow("command prefix")
        << words("re") << QStringList{QStringLiteral("read"), QStringLiteral("restore")};
    QTest::newRow("options before the command")
        << words("--j") << QStringList{QStringLiteral("--journal"), QStringLiteral("--json")};
    // Here write is taken as the value of -a, so the empty word after it is still where a command
    // goes.
    QTest::newRow("an address is no command") << words("-a|write|") << commands;
    // After -a nothing is offered: an address is neither a file nor a word from a list.
    QTest::newRow("no address offered") << words("check|-a|") << QStringList();
    // -a and -p consume their values, so the empty word is the record file.
    QTest::newRow("check: records") << words("check|-a|127.0.0.1|-p|4660|") << records;
    QTest::newRow("check: options") << words("check|--") << with({QStringLiteral("--init")});
    // --timeout consumes 100, so write is still found as the command.
    QTest::newRow("write: records") << words("--timeout|100|write|") << records;
    QTest::newRow("write: options")
        << words("write|-a|127.0.0.1|--")
        << with({QStringLiteral("--init"), QStringLiteral("--backup"),
                 QStringLiteral("--no-verify"), QStringLiteral("--force"),
                 QStringLiteral("--replace"), QStringLiteral("--dry-run"),
                 QStringLiteral("--product"), QStringLiteral("--unit")});
    QTest::newRow("write --backup: any file") << words("write|--backup|") << everyFile;
    QTest::newRow("--journal: any file") << words("--journal|") << everyFile;
    // The words follow how bash splits --journal=c at the '=' into three words: at the '=' every
    // file is offered, and after it c narrows the list to c.txt.
    QTest::newRow("--journal= at the =") << words("check|--journal|=") << everyFile;
    QTest::newRow("--journal=c") << words("check|--journal|=|c")
                                 << QStringList{QStringLiteral("c.txt")};
    QTest::newRow("clear: options")
        << words("clear|--")
        << with({QStringLiteral("--backup"), QStringLiteral("--no-verify"),
                 QStringLiteral("--store"), QStringLiteral("--unit")});
    // clear takes no file argument, so nothing is offered.
    QTest::newRow("clear: no file") << words("clear|") << QStringList();
    QTest::newRow("read -o: any file") << words("read|-o|") << everyFile;
    QTest::newRow("read: options")
        << words("read|--o")
        << QStringList{QStringLiteral("--operator"), QStringLiteral("--output")};
    QTest::newRow("restore: any file") << words("restore|") << everyFile;
    QTest::newRow("restore: options")
        << words("restore|--")
        << with({QStringLiteral("--no-verify"), QStringLiteral("--force"),
                 QStringLiteral("--store"), QStringLiteral("--unit")});
    QTest::newRow("batch: any file") << words("batch|--yes|") << everyFile;
    QTest::newRow("batch: options")
        << words("batch|--")
        << with({QStringLiteral("--init"), QStringLiteral("--no-verify"), QStringLiteral("--force"),
                 QStringLiteral("--jobs"), QStringLiteral("--report"),
                 QStringLiteral("--overwrite"), QStringLiteral("--skip-done"),
                 QStringLiteral("--dry-run")});
    QTest::newRow("batch --report: any file") << words("batch|--report|") << everyFile;
    // The negative lookahead drops only the exact word help, so help completes every command
    // except itself.
    QTest::newRow("help: commands")
        << words("help|") << QStringList(commands).filter(QRegularExpression("^(?!help$)"));
    QTest::newRow("station: options")
        << words("station|--")
        << with({QStringLiteral("--init"), QStringLiteral("--product"),
                 QStringLiteral("--unit-prompt"), QStringLiteral("--serial-pattern"),
                 QStringLiteral("--once"), QStringLiteral("--poll-ms"),
                 QStringLiteral("--warn-below"), QStringLiteral("--station")});
    // A pattern is free text, so nothing is offered as its value.
    QTest::newRow("station --serial-pattern: no value offered")
        << words("station|--unit-prompt|--serial-pattern|") << QStringList();
    // scan has its own full list instead of with(): it leaves out --address, --journal and
    // --operator from the shared options and adds --all and --jobs.
    QTest::newRow("scan: options, no --address nor --journal")
        << words("scan|127.0.0.0/28|--")
        << QStringList{QStringLiteral("--all"),     QStringLiteral("--help"),
                       QStringLiteral("--jobs"),    QStringLiteral("--json"),
                       QStringLiteral("--port"),    QStringLiteral("--quiet"),
                       QStringLiteral("--store"),   QStringLiteral("--timeout"),
                       QStringLiteral("--verbose"), QStringLiteral("--version"),
                       QStringLiteral("--yes")};
    QTest::newRow("scan: no file for the range") << words("scan|") << QStringList();
    QTest::newRow("scan --jobs: no value offered") << words("scan|--jobs|") << QStringList();
    // pool completes a subcommand first; the following rows show each subcommand's own options
    // after it.
    QTest::newRow("pool: subcommands")
        << words("pool|") << QStringList{QStringLiteral("events"),  QStringLiteral("history"),
                                         QStringLiteral("import"),  QStringLiteral("init"),
                                         QStringLiteral("release"), QStringLiteral("report"),
                                         QStringLiteral("retire"),  QStringLiteral("status"),
                                         QStringLiteral("verify")};
    QTest::newRow("pool import: options")
        << words("pool|import|--")
        << with({QStringLiteral("--order"), QStringLiteral("--skip-bad")});
    QTest::newRow("pool status: options")
        << words("pool|status|--n") << QStringList{QStringLiteral("--need")};
    QTest::newRow("pool report: options")
        << words("pool|report|--")
        << with({QStringLiteral("--format"), QStringLiteral("--iso-times"),
                 QStringLiteral("--since"), QStringLiteral("--until"), QStringLiteral("--order"),
                 QStringLiteral("--station"), QStringLiteral("--kind")});
    QTest::newRow("pool history: options")
        << words("pool|history|--") << with({QStringLiteral("--iso-times")});
    QTest::newRow("pool report --kind")
        << words("pool|report|--kind|")
        << QStringList{QStringLiteral("attempts"), QStringLiteral("installs"),
                       QStringLiteral("yield")};
    QTest::newRow("pool retire: options")
        << words("pool|retire|--") << with({QStringLiteral("--reason"), QStringLiteral("--force")});
    // --operator takes a name, which cannot be completed from anything, so nothing is offered.
    QTest::newRow("--operator takes a name") << words("--operator|") << QStringList();
    QTest::newRow("pool report --format")
        << words("pool|report|--format|")
        << QStringList{QStringLiteral("csv"), QStringLiteral("json")};
    QTest::newRow("pool release: options")
        << words("pool|release|--re")
        << QStringList{QStringLiteral("--reason"), QStringLiteral("--retire")};
    QTest::newRow("pool release: --force")
        << words("pool|release|--fo") << QStringList{QStringLiteral("--force")};
}

void tst_Tools::completion()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Files and a folder matching the lists in completion_data; each QFile is closed when it
    // leaves scope, leaving an empty file behind.
    for (const char *name : {"a.mpc", "b.MPCX", "c.txt"}) {
        QFile file(QDir(dir.path()).filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));

    QString error;
    const QStringList replies = complete(words, dir.path(), &error);
    // An empty error means bash sourced the file, ran _vorla_mpc and exited 0 with nothing on
    // standard error.
    QCOMPARE(error, QString());
    QCOMPARE(replies, expected);
}

void tst_Tools::help_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    // The simulator's help names every default: family, EEPROM state, address, port.
    const QStringList simulatorDefaults = {
        QStringLiteral("Usage: vorla-simulator"),
        QStringLiteral("(default: xg)"),
        QStringLiteral("(default: initialized)"),
        QStringLiteral("(default: 127.0.0.1)"),
        QStringLiteral("(default: 4660)"),
        QStringLiteral("--allow-non-loopback"),
        QStringLiteral(
            "an XG device whose EEPROM is initialized, listening on 127.0.0.1 port 4660"),
    };
    QTest::newRow("simulator --help")
        << "vorla-simulator" << QStringList{QStringLiteral("--help")} << simulatorDefaults;
    QTest::newRow("simulator -h") << "vorla-simulator" << QStringList{QStringLiteral("-h")}
                                  << simulatorDefaults;
    // --help among other options must still print the help and exit 0 instead of starting the
    // simulator.
    QTest::newRow("simulator --help among other options")
        << "vorla-simulator"
        << QStringList{QStringLiteral("--family"), QStringLiteral("gigabit"),
                       QStringLiteral("--help")}
        << simulatorDefaults;

    // The sample maker's help must state the family options, the name rule, the XG name
    // requirement, the exit statuses and --count.
    const QStringList sampleText = {
        QStringLiteral("Usage: vorla-make-sample --xg NAME FILE"),
        QStringLiteral("vorla-make-sample --gigabit NAME FILE"),
        QStringLiteral("there is no default family"),
        QStringLiteral("1 to 7 characters, each a digit 0-9, a letter A-Z or a-z, a space or a "
                       "hyphen (-)"),
        QStringLiteral("contains \"XG\""),
        QStringLiteral("Exit status: 0 written"),
        QStringLiteral("--count N"),
        QStringLiteral("not valid for a real device"),
    };
    QTest::newRow("sample --help")
        << "vorla-make-sample" << QStringList{QStringLiteral("--help")} << sampleText;
    QTest::newRow("sample -h") << "vorla-make-sample" << QStringList{QStringLiteral("-h")}
                               << sampleText;
    QTest::newRow("sample --help after the record's arguments")
        << "vorla-make-sample"
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("out.mpcx"),
                       QStringLiteral("--help")}
        << sampleText;
}

void tst_Tools::help()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The temporary folder is the working directory, so a help request that wrote a record would
    // leave it behind.
    const Run run = runTool(program, arguments, dir.path());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QString());
    // Compared with blanks simplified: the help text wraps long lines.
    const QString help = run.out.simplified();
    // Each expected text is simplified as well, so a phrase split across a wrapped line still
    // matches.
    for (const QString &text : expected)
        QVERIFY2(help.contains(text.simplified()),
                 qPrintable(QStringLiteral("\"%1\" not in the help:\n%2").arg(text, run.out)));
    // Help writes nothing, even when it follows a complete command line.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The defaults the help names are the ones the simulator starts with (on a
// free loopback port: 4660 may be taken by another test run).
void tst_Tools::simulatorDefaults()
{
    QProcess simulator;
    simulator.setStandardInputFile(QProcess::nullDevice());
    // --port 0 lets the system pick a free port; everything else stays at its default, which the
    // banner must then name.
    simulator.start(toolPath(QStringLiteral("vorla-simulator")),
                    {QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(simulator.waitForStarted(10000));
    QByteArray banner;
    // Reads in 100 ms steps until the first line has arrived, for about 10 seconds at most, since
    // the banner may arrive in pieces.
    for (int round = 0; round < 100 && !banner.contains('\n'); ++round) {
        simulator.waitForReadyRead(100);
        banner += simulator.readAllStandardOutput();
    }
    // The captured group is the port actually bound; it must be above 0, so the banner reports the
    // chosen port rather than echoing the 0 it was given.
    const QRegularExpression bannerPattern(
        QStringLiteral("^vorla-simulator: XG device, EEPROM initialized, listening on "
                       "127\\.0\\.0\\.1:(\\d+)\n"));
    const QRegularExpressionMatch match = bannerPattern.match(QString::fromLocal8Bit(banner));
    simulator.terminate(); // SIGTERM: the documented way to stop it
    const bool stopped = simulator.waitForFinished(10000);
    if (!stopped)
        simulator.kill();
    // The checks come after the process has been stopped, so a failed match does not leave the
    // simulator running.
    QVERIFY2(match.hasMatch(), banner.constData());
    QVERIFY(match.captured(1).toUInt() > 0);
    QVERIFY(stopped);
    QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.exitCode(), 0);
    // What the simulator wrote after the banner is read only now and must say it was stopped by
    // the signal.
    QVERIFY(simulator.readAllStandardOutput().contains("stopped by signal"));
}

// Refused before anything is bound; a refusal that did not happen would leave
// the simulator running on 127.0.0.1 until the run is killed.
void tst_Tools::simulatorRefusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");

    // Rows that would otherwise start listening add --port 0, so a run that were not refused would
    // bind a free port rather than 4660.
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--colour")} << "Unknown option 'colour'.";
    QTest::newRow("option without its value")
        << QStringList{QStringLiteral("--family")} << "Missing value after '--family'.";
    QTest::newRow("unknown family")
        << QStringList{QStringLiteral("--family"), QStringLiteral("fast"), QStringLiteral("--port"),
                       QStringLiteral("0")}
        << "--family: unknown device family \"fast\" (xg or gigabit)";
    QTest::newRow("unknown EEPROM state")
        << QStringList{QStringLiteral("--eeprom"), QStringLiteral("erased"),
                       QStringLiteral("--port"), QStringLiteral("0")}
        << "--eeprom: unknown EEPROM state \"erased\" (blank or initialized)";
    // 65536 is one past the largest UDP port; "http" checks that a service name is not looked up
    // in place of a number.
    QTest::newRow("port out of range")
        << QStringList{QStringLiteral("--port"), QStringLiteral("65536")}
        << "--port: \"65536\" is not a UDP port (0 to 65535)";
    QTest::newRow("port not a number")
        << QStringList{QStringLiteral("--port"), QStringLiteral("http")}
        << "--port: \"http\" is not a UDP port (0 to 65535)";
    QTest::newRow("address not IPv4")
        << QStringList{QStringLiteral("--address"), QStringLiteral("::1"), QStringLiteral("--port"),
                       QStringLiteral("0")}
        << "--address: \"::1\" is not an IPv4 address";
    QTest::newRow("positional argument")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("sample.mpcx")}
        << "unexpected argument \"sample.mpcx\": the simulator takes options only";
}

void tst_Tools::simulatorRefusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);

    // 5 seconds: a refused run ends at once, while one that is not refused keeps listening, is
    // killed at the timeout and fails run.finished.
    const Run run = runTool(QStringLiteral("vorla-simulator"), arguments, QString(), 5000);
    QVERIFY2(run.finished, qPrintable(run.out));
    // Exit status 2 marks a refused command line, as for the sample maker, while standard output
    // stays empty.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.startsWith(QStringLiteral("vorla-simulator: ") + reason + QLatin1Char('\n')),
             qPrintable(run.err));
    // Besides the reason on its first line, standard error must point the user to --help.
    QVERIFY2(run.err.contains(QStringLiteral("vorla-simulator --help")), qPrintable(run.err));
}

void tst_Tools::sampleWritten_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("xg");
    QTest::addColumn<QString>("report");

    // Each row gives the arguments, the file expected, the name to decode back, whether the XG
    // field holds it, and the exact line printed.
    QTest::newRow("XG")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("s.mpcx")}
        << "s.mpcx" << QByteArray("VX10XG") << true
        << "wrote s.mpcx: product \"VX10XG\", interface kind 2, 10 Gbit Ethernet (XG)\n";
    QTest::newRow("gigabit")
        << QStringList{QStringLiteral("--gigabit"), QStringLiteral("VG1000"),
                       QStringLiteral("s.mpc")}
        << "s.mpc" << QByteArray("VG1000") << false
        << "wrote s.mpc: product \"VG1000\", interface kind 1, 100/1000 Mbit Ethernet\n";
    QTest::newRow("seven characters, space and hyphen")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("A-1 XGz"), QStringLiteral("s.mpcx")}
        << "s.mpcx" << QByteArray("A-1 XGz") << true
        << "wrote s.mpcx: product \"A-1 XGz\", interface kind 2, 10 Gbit Ethernet (XG)\n";
    QTest::newRow("one character")
        << QStringList{QStringLiteral("--gigabit"), QStringLiteral("Q"), QStringLiteral("s.mpc")}
        << "s.mpc" << QByteArray("Q") << false
        << "wrote s.mpc: product \"Q\", interface kind 1, 100/1000 Mbit Ethernet\n";
    // The file may come before the family option, and "--" lets a file name start with a hyphen.
    QTest::newRow("file before the family")
        << QStringList{QStringLiteral("s.mpcx"), QStringLiteral("--xg"), QStringLiteral("XG")}
        << "s.mpcx" << QByteArray("XG") << true
        << "wrote s.mpcx: product \"XG\", interface kind 2, 10 Gbit Ethernet (XG)\n";
    QTest::newRow("file name starting with a hyphen after --")
        << QStringList{QStringLiteral("--gigabit"), QStringLiteral("VG1000"), QStringLiteral("--"),
                       QStringLiteral("-s.mpc")}
        << "-s.mpc" << QByteArray("VG1000") << false
        << "wrote -s.mpc: product \"VG1000\", interface kind 1, 100/1000 Mbit Ethernet\n";
}

void tst_Tools::sampleWritten()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    QFETCH(QByteArray, name);
    QFETCH(bool, xg);
    QFETCH(QString, report);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The working folder is the temporary folder, so the relative file names land there.
    const Run run = runTool(QStringLiteral("vorla-make-sample"), arguments, dir.path());
    QVERIFY(run.finished);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, report);

    QFile record(QDir(dir.path()).filePath(file));
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QByteArray bytes = record.readAll();
    // Every record is 22 bytes, whatever the family and the name's length.
    QCOMPARE(bytes.size(), 22);
    // XG field: bytes 0 to 6, constant 0x25; 100/1000M field: bytes 6 to 12, constant 0x1D.
    if (xg)
        QCOMPARE(decodeField(bytes, 0, 0x25), name);
    else
        QCOMPARE(decodeField(bytes, 6, 0x1D), name);
}

void tst_Tools::sampleRefusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");

    // The shared rule text ends most name refusals, so each row only states what was wrong.
    const QString rule = QStringLiteral(
        "a product name is 1 to 7 characters, each a digit 0-9, a letter A-Z or a-z, a space or a "
        "hyphen (-); an XG name contains \"XG\"");
    const QString out = QStringLiteral("out.mpcx");

    // The count in the message is the name's length: VX10XG12 has 8 characters, VG1000-EXTENDED
    // 15.
    QTest::newRow("eight characters")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG12"), out}
        << "\"VX10XG12\" has 8 characters, at most 7 are allowed: " + rule;
    QTest::newRow("far too long")
        << QStringList{QStringLiteral("--gigabit"), QStringLiteral("VG1000-EXTENDED"), out}
        << "\"VG1000-EXTENDED\" has 15 characters, at most 7 are allowed: " + rule;
    QTest::newRow("underscore") << QStringList{QStringLiteral("--xg"), QStringLiteral("VX_XG"), out}
                                << "\"VX_XG\" contains \"_\", which a product name cannot hold: " +
                                       rule;
    // Each bad character is named once, in order of first appearance: a.b/c.d has two dots, yet
    // the message lists "." once, then "/".
    QTest::newRow("several bad characters, each named once")
        << QStringList{QStringLiteral("--gigabit"), QStringLiteral("a.b/c.d"), out}
        << "\"a.b/c.d\" contains \".\", \"/\", which a product name cannot hold: " + rule;
    QTest::newRow("letter outside ASCII")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX\u00e9XG"), out}
        << QStringLiteral(
               "\"VX\u00e9XG\" contains \"\u00e9\", which a product name cannot hold: ") +
               rule;
    // A name both too long and holding a bad character is refused for the character, not for its
    // length.
    QTest::newRow("bad character in a long name")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG+LONG"), out}
        << "\"VX10XG+LONG\" contains \"+\", which a product name cannot hold: " + rule;
    // QString() passes an empty argument, which must be read as an empty name rather than skipped.
    QTest::newRow("empty name") << QStringList{QStringLiteral("--gigabit"), QString(), out}
                                << "the product name is empty: " + rule;
    // The XG check is case-sensitive: VX10xg passes the character rule but lacks a capital XG.
    QTest::newRow("XG name without XG")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10xg"), out}
        << QStringLiteral("\"VX10xg\" does not contain \"XG\": the utility reads an XG record "
                          "only when its product name contains \"XG\" (capital letters); use "
                          "--gigabit for a 100/1000 Mbit device");
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--xgg"), QStringLiteral("VX10XG"), out}
        << "unknown option \"--xgg\"";
    // -f between the name and the file is refused as an option rather than taken as the output
    // file.
    QTest::newRow("unknown short option")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("-f"), out}
        << "unknown option \"-f\"";
    QTest::newRow("no family") << QStringList{out}
                               << "say which device family the record is for: --xg NAME (10 Gbit "
                                  "Ethernet) or --gigabit NAME (100/1000 Mbit)";
    QTest::newRow("no arguments") << QStringList()
                                  << "say which device family the record is for: --xg NAME (10 "
                                     "Gbit Ethernet) or --gigabit NAME (100/1000 Mbit)";
    QTest::newRow("name missing") << QStringList{QStringLiteral("--xg")}
                                  << "--xg needs a product name: " + rule;
    QTest::newRow("no output file")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG")} << "no output file given";
    QTest::newRow("two families") << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"),
                                                 QStringLiteral("--gigabit"),
                                                 QStringLiteral("VG1000"), out}
                                  << "give one of --xg and --gigabit, once";
    // With --count the last argument names a folder; zero, 100001 and "5x" all fall outside 1 to
    // 100000 and get the same message.
    QTest::newRow("count zero") << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"),
                                               QStringLiteral("--count"), QStringLiteral("0"),
                                               QStringLiteral("dir")}
                                << "--count needs a number of records, 1 to 100000";
    QTest::newRow("count above the bound")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("--count"),
                       QStringLiteral("100001"), QStringLiteral("dir")}
        << "--count needs a number of records, 1 to 100000";
    QTest::newRow("count not a number")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("--count"),
                       QStringLiteral("5x"), QStringLiteral("dir")}
        << "--count needs a number of records, 1 to 100000";
    QTest::newRow("count without its number")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), QStringLiteral("--count")}
        << "--count needs a number of records, 1 to 100000";
    QTest::newRow("count twice") << QStringList{QStringLiteral("--count"), QStringLiteral("2"),
                                                QStringLiteral("--count"), QStringLiteral("3"),
                                                QStringLiteral("--xg"),    QStringLiteral("VX10XG"),
                                                QStringLiteral("dir")}
                                 << "give --count once";
    QTest::newRow("count without a folder")
        << QStringList{QStringLiteral("--gigabit"), QStringLiteral("VG1000"),
                       QStringLiteral("--count"), QStringLiteral("3")}
        << "no output folder given";
    // Without --count only one output file is accepted; the second name is reported.
    QTest::newRow("two output files")
        << QStringList{QStringLiteral("--xg"), QStringLiteral("VX10XG"), out,
                       QStringLiteral("b.mpcx")}
        << "unexpected argument \"b.mpcx\": one output file only";
}

void tst_Tools::sampleRefusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Run run = runTool(QStringLiteral("vorla-make-sample"), arguments, dir.path());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QString());
    // Exact standard error: the tool's name, the reason, then the --help hint, each line ending in
    // a newline.
    QCOMPARE(run.err, QStringLiteral("vorla-make-sample: ") + reason +
                          QStringLiteral("\nTry \"vorla-make-sample --help\".\n"));
    // Nothing written.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void tst_Tools::sampleUnwritableFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The path lies inside a folder that does not exist, so the record cannot be written.
    const QString target = QDir(dir.path()).filePath(QStringLiteral("missing/s.mpcx"));
    const Run run = runTool(QStringLiteral("vorla-make-sample"),
                            {QStringLiteral("--xg"), QStringLiteral("VX10XG"), target});
    QVERIFY(run.finished);
    // Exit status 1 for a write that failed, against 2 for a refused command line; the reason
    // given after the path is not compared.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.startsWith(QStringLiteral("vorla-make-sample: cannot write ") + target + ": "),
             qPrintable(run.err));
}

void tst_Tools::sampleCount_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");

    // File numbers are zero padded to four digits and widen to five when the count needs it: 10000
    // records run from G-00001 to G-10000.
    QTest::newRow("XG") << "--xg" << QByteArray("VX10XG") << 500 << "VX10XG-0001.mpcx"
                        << "VX10XG-0500.mpcx";
    QTest::newRow("gigabit") << "--gigabit" << QByteArray("VG1000") << 3 << "VG1000-0001.mpc"
                             << "VG1000-0003.mpc";
    QTest::newRow("one") << "--xg" << QByteArray("XG") << 1 << "XG-0001.mpcx"
                         << "XG-0001.mpcx";
    QTest::newRow("five digits") << "--gigabit" << QByteArray("G") << 10000 << "G-00001.mpc"
                                 << "G-10000.mpc";
}

// Every record of a count is a file of its own with its own SHA-256, and
// each decodes to the product and family asked for.
void tst_Tools::sampleCount()
{
    QFETCH(QString, family);
    QFETCH(QByteArray, name);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, last);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The 60-second wait leaves room for the 10000-record row.
    const Run run = runTool(QStringLiteral("vorla-make-sample"),
                            {family, QString::fromLatin1(name), QStringLiteral("--count"),
                             QString::number(count), QStringLiteral("pool")},
                            dir.path(), 60000);
    QVERIFY(run.finished);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    // The report must name the first and the last file written.
    QVERIFY2(run.out.contains(QStringLiteral("%1 to %2").arg(first, last)), qPrintable(run.out));

    const QDir pool(QDir(dir.path()).filePath(QStringLiteral("pool")));
    // Sorted by name, which the zero padding makes the same as numeric order, so first and last
    // are the lowest and highest numbers.
    const QStringList files = pool.entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), count);
    QCOMPARE(files.first(), first);
    QCOMPARE(files.last(), last);
    const bool xg = family == QLatin1String("--xg");
    QSet<QByteArray> hashes;
    for (const QString &fileName : files) {
        QFile record(pool.filePath(fileName));
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QByteArray bytes = record.readAll();
        QCOMPARE(bytes.size(), 22);
        QCOMPARE(xg ? decodeField(bytes, 0, 0x25) : decodeField(bytes, 6, 0x1D), name);
        if (xg) // an XG record whose 100/1000M field also read as a name would be ambiguous
            QVERIFY(decodeField(bytes, 6, 0x1D) != name);
        // Records with the same bytes would share a hash; a set as large as count shows each
        // record differs from all the others.
        hashes.insert(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    }
    QCOMPARE(hashes.size(), count);
}

// One file of the count already there: nothing is written, the file is kept.
void tst_Tools::sampleCountRefusesExistingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir folder(dir.path());
    // Only the second of three names exists, so the tool must check every name before writing: one
    // that stopped at the clash would already have written VX10XG-0001.mpcx.
    QFile existing(folder.filePath(QStringLiteral("VX10XG-0002.mpcx")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    QCOMPARE(existing.write("mine"), qint64(4));
    existing.close();

    const Run run = runTool(QStringLiteral("vorla-make-sample"),
                            {QStringLiteral("--xg"), QStringLiteral("VX10XG"),
                             QStringLiteral("--count"), QStringLiteral("3"), dir.path()});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QString());
    // existing.fileName() is the same path the tool builds from the folder argument, so the
    // message must name the clashing file in full.
    QCOMPARE(run.err, QStringLiteral("vorla-make-sample: %1 exists: nothing is written, an "
                                     "existing sample is never replaced\nTry \"vorla-make-sample "
                                     "--help\".\n")
                          .arg(existing.fileName()));
    // The folder still holds only the existing file, and its four bytes are unchanged.
    QCOMPARE(folder.entryList(QDir::Files), QStringList{QStringLiteral("VX10XG-0002.mpcx")});
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), QByteArray("mine"));
}

QTEST_GUILESS_MAIN(tst_Tools)
#include "tst_tools.moc"
