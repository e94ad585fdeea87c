/*
 * Runs one KamoSimulator as a standalone UDP device from the command line. main creates the Qt
 * application, and readCommandLine parses and checks the options into Settings; it returns an exit
 * code when the program must end early. serve then blocks SIGINT and SIGTERM and creates the
 * simulator. It installs an observer that prints each transaction with any new violations, starts
 * the simulator and sleeps in sigwait until a stop signal arrives. The observer runs on the
 * simulator's worker thread, so the Printed counters are touched only there. Every refusal and
 * every bind failure exits with 2; help, version and a signalled stop exit with 0.
 */
#include "kamosimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>

namespace
{

// Gives the name printed after "fault" in a transaction line; None maps to an empty name, but
// transactionLine only asks for other kinds.
const char *faultName(KamoSimulator::FaultKind kind)
{
    switch (kind) {
    case KamoSimulator::FaultKind::None:
        return "";
    case KamoSimulator::FaultKind::NoReply:
        return "no-reply";
    case KamoSimulator::FaultKind::WrongId:
        return "wrong-id";
    case KamoSimulator::FaultKind::WrongCommand:
        return "wrong-command";
    case KamoSimulator::FaultKind::ShortReply:
        return "short-reply";
    case KamoSimulator::FaultKind::HeaderOnly:
        return "header-only";
    case KamoSimulator::FaultKind::FewerData:
        return "fewer-data";
    case KamoSimulator::FaultKind::Delay:
        return "delay";
    case KamoSimulator::FaultKind::OtherPort:
        return "other-port";
    case KamoSimulator::FaultKind::ExtraData:
        return "extra-data";
    case KamoSimulator::FaultKind::Unstored:
        return "unstored";
    case KamoSimulator::FaultKind::ReplyLost:
        return "reply-lost";
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "?";
}

// Returns 2 so that callers can return its result as the exit code directly.
int fail(const QString &message)
{
    fprintf(stderr, "vorla-simulator: %s\n", qPrintable(message));
    return 2;
}

// A command line that cannot be used: the reason and where to look.
int refuse(const QString &message)
{
    fail(message);
    fprintf(stderr, "Try \"vorla-simulator --help\".\n");
    return 2;
}

// The defaults are kept as text so that the same strings appear in each option's help line and in
// the application description, and are parsed exactly like values the user typed.
const char DefaultAddress[] = "127.0.0.1";
const char DefaultPort[] = "4660";
const char DefaultFamily[] = "xg";
const char DefaultEeprom[] = "initialized";

// The device the command line asks for and where it listens.
struct Settings {
    QHostAddress address;
    // Port 0 is passed on to start, which lets the system choose; the chosen port is printed from
    // sim.port().
    quint16 port = 0;
    KamoSimulator::Family family = KamoSimulator::Family::Xg;
    bool blank = false;
};

// An option taking a value, its default named at the end of its help line.
QCommandLineOption valueOption(const char *name, const char *what, const char *valueName,
                               const char *defaultValue)
{
    // The default is what parser.value returns when the option is absent, so readValues checks the
    // defaults with the same code as given values.
    return QCommandLineOption(
        QLatin1String(name),
        QStringLiteral("%1 (default: %2).").arg(QLatin1String(what), QLatin1String(defaultValue)),
        QLatin1String(valueName), QLatin1String(defaultValue));
}

// The simulator's own options, besides help and version.
struct Options {
    QCommandLineOption address =
        valueOption("address", "IPv4 address to listen on", "ip", DefaultAddress);
    // A flag without a value; readValues only asks whether it is set.
    QCommandLineOption allow{
        QStringLiteral("allow-non-loopback"),
        QStringLiteral("Allow an address outside 127.0.0.0/8 (reachable from the network).")};
    QCommandLineOption port =
        valueOption("port", "UDP port, 0 for any free port", "port", DefaultPort);
    QCommandLineOption family = valueOption("family",
                                            "Device family: xg (10 Gbit Ethernet) or gigabit "
                                            "(100/1000 Mbit Ethernet)",
                                            "family", DefaultFamily);
    QCommandLineOption eeprom = valueOption(
        "eeprom", "EEPROM state: blank (all 0xFF) or initialized", "state", DefaultEeprom);
};

void printHelp(const QCommandLineParser &parser)
{
    // The help text starts with "Usage: " and argv[0] as invoked, for example a full build path;
    // that prefix is swapped for the fixed program name. Text that does not start with it is
    // printed unchanged.
    QString help = parser.helpText();
    const QString usage = QStringLiteral("Usage: ") + QCoreApplication::arguments().constFirst();
    if (help.startsWith(usage))
        help.replace(0, usage.size(), QStringLiteral("Usage: vorla-simulator"));
    fputs(qPrintable(help), stdout);
}

// The option values as settings; the exit code when one cannot be used.
std::optional<int> readValues(const QCommandLineParser &parser, const Options &options,
                              Settings &settings)
{
    const QString addressText = parser.value(options.address);
    // QHostAddress does not resolve names, so "localhost" and unparsable text get no IPv4 protocol
    // and are refused here, as is an IPv6 address such as "::1".
    settings.address = QHostAddress(addressText);
    if (settings.address.protocol() != QAbstractSocket::IPv4Protocol)
        return refuse(QStringLiteral("--address: \"%1\" is not an IPv4 address").arg(addressText));
    // Uses fail rather than refuse: the command line is well formed, and only this address needs
    // the extra flag. Any 127.x.x.x address passes isLoopback.
    if (!settings.address.isLoopback() && !parser.isSet(options.allow))
        return fail(QStringLiteral("refusing to listen on %1: it is not a loopback address, so "
                                   "clients on the network could reach this simulated device "
                                   "instead of a real one. Pass --allow-non-loopback if that "
                                   "is intended.")
                        .arg(settings.address.toString()));

    bool portOk = false;
    // Base 10 only, so "0x1234" and "-1" fail to parse; "70000" parses but is over 65535 and is
    // refused, while "4660" becomes port 4660.
    const uint port = parser.value(options.port).toUInt(&portOk, 10);
    if (!portOk || port > 65535)
        return refuse(QStringLiteral("--port: \"%1\" is not a UDP port (0 to 65535)")
                          .arg(parser.value(options.port)));
    settings.port = quint16(port);

    // Compared in lower case, so "XG" and "Gigabit" are accepted; the error quotes the value as
    // typed.
    const QString familyText = parser.value(options.family).toLower();
    if (familyText != QLatin1String("xg") && familyText != QLatin1String("gigabit"))
        return refuse(QStringLiteral("--family: unknown device family \"%1\" (xg or gigabit)")
                          .arg(parser.value(options.family)));
    settings.family = familyText == QLatin1String("xg") ? KamoSimulator::Family::Xg
                                                        : KamoSimulator::Family::Gigabit;

    const QString eepromText = parser.value(options.eeprom).toLower();
    if (eepromText != QLatin1String("blank") && eepromText != QLatin1String("initialized"))
        return refuse(QStringLiteral("--eeprom: unknown EEPROM state \"%1\" (blank or initialized)")
                          .arg(parser.value(options.eeprom)));
    settings.blank = eepromText == QLatin1String("blank");
    return std::nullopt;
}

// Reads the command line into settings; the exit code when the program ends
// here (help, version or a refusal).
std::optional<int> readCommandLine(Settings &settings)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulates a Vorla device answering KAMO register requests over UDP.\n"
                       "Without options it is an XG device whose EEPROM is initialized, "
                       "listening on %1 port %2.\n"
                       "Prints one line per transaction; stops on SIGINT or SIGTERM.\n"
                       "Exit status: 0 after a stop signal, 2 when the command line is refused "
                       "or the address cannot be used.")
            .arg(QLatin1String(DefaultAddress), QLatin1String(DefaultPort)));
    // Either help option prints the same text and exits 0 before anything is checked or started.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const Options options;
    parser.addOptions(
        {options.address, options.allow, options.port, options.family, options.eeprom});
    // parse(), not process(): a refused command line exits with 2 like every other refusal.
    if (!parser.parse(QCoreApplication::arguments()))
        return refuse(parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        printHelp(parser);
        return 0;
    }
    // Help is tested first, so --help together with --version prints only the help.
    if (parser.isSet(versionOption)) {
        fputs("vorla-simulator " VORLA_VERSION "\n", stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument \"%1\": the simulator takes options only")
                          .arg(parser.positionalArguments().first()));
    // Option values are checked only when no early exit happened above; nullopt means settings are
    // complete.
    return readValues(parser, options, settings);
}

// One transaction as the line printed for it.
QByteArray transactionLine(const KamoSimulator::Transaction &t)
{
    // For a request that is not KAMO, the handler leaves isWrite, address and length at their
    // defaults, so only the raw bytes are shown.
    if (!KamoSimulator::isKamoRequest(t.request))
        return "not KAMO, ignored  request " + t.request.toHex();
    QByteArray line = t.isWrite ? "write " : "read  ";
    // Uppercase hex padded to 8 digits: 0xFFFFFC10 prints as FFFFFC10 and 0x10 as 00000010. The
    // length is left-justified to 3 columns so that the request hex lines up.
    line += QByteArray::number(t.address, 16).toUpper().rightJustified(8, '0');
    line += " len " + QByteArray::number(t.length).leftJustified(3);
    line += "  request " + t.request.toHex();
    line += t.answered ? "  reply " + t.reply.toHex() : QByteArray("  no reply");
    // The value is printed for every kind, so a NoReply fault shows as "fault no-reply 0".
    if (t.fault.kind != KamoSimulator::FaultKind::None)
        line += QByteArray("  fault ") + faultName(t.fault.kind) + ' ' +
                QByteArray::number(t.fault.value);
    return line;
}

// How far the printed lines have got: the simulator calls a copy of its
// observer each time, so the counts live outside it.
struct Printed {
    // Lines printed so far, numbered from 0.
    int transactions = 0;
    int violations = 0;
};

// Prints each transaction, numbered, with the violations recorded since the
// last line.
void printTransactions(KamoSimulator &sim, Printed &printed)
{
    // sim and printed are captured by reference. Both live in serve until after sim.stop() has
    // joined the worker, so every call sees them alive. answer releases the simulator's lock
    // before it calls the observer, so calling sim.violations() here does not deadlock.
    sim.setObserver([&sim, &printed](const KamoSimulator::Transaction &t) {
        QByteArray line =
            QByteArray::number(printed.transactions++).rightJustified(5) + ' ' + transactionLine(t);
        const QList<KamoSimulator::Violation> violations = sim.violations();
        // Violations found while this transaction was handled are already logged when the observer
        // runs, so they print on its line. The log is never cleared in this program, so the stored
        // index stays valid.
        for (; printed.violations < violations.size(); ++printed.violations) {
            const KamoSimulator::Violation &v = violations[printed.violations];
            line += v.kind == KamoSimulator::ViolationKind::RamWrite
                        ? "  VIOLATION ram-write at "
                        : "  VIOLATION eeprom-write-while-disabled at ";
            line += QByteArray::number(v.address, 16).toUpper();
        }
        // Flushed at once so that each line appears immediately, even when stdout is a pipe or a
        // file.
        fprintf(stdout, "%s\n", line.constData());
        fflush(stdout);
    });
}

// Answers requests until SIGINT or SIGTERM; the exit code.
int serve(const Settings &settings)
{
    // Signals are taken by sigwait below; the simulator's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the simulator is created and its thread started, so the worker inherits the
    // mask. Without this, the default action of either signal would end the process without
    // calling stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    KamoSimulator sim(settings.family, settings.blank);
    Printed printed;
    printTransactions(sim, printed);

    // Cleared so that a failure that set no errno gets the generic message rather than a stale
    // error.
    errno = 0;
    if (!sim.start(settings.address, settings.port)) {
        // errno is still the failed bind's (or socket's) when there was one.
        const int error = errno;
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(settings.address.toString())
                        .arg(settings.port)
                        .arg(error == EADDRINUSE
                                 ? QStringLiteral("the port is in use (another simulator?)")
                             : error != 0 ? QString::fromLocal8Bit(strerror(error))
                                          : QStringLiteral("the socket could not be opened")));
    }
    // sim.port() is the port actually bound, which differs from settings.port when 0 was given.
    fprintf(stdout, "vorla-simulator: %s device, EEPROM %s, listening on %s:%u\n",
            settings.family == KamoSimulator::Family::Xg ? "XG" : "100/1000M",
            settings.blank ? "blank" : "initialized", qPrintable(settings.address.toString()),
            unsigned(sim.port()));
    fflush(stdout);

    int received = 0;
    // Blocks until SIGINT or SIGTERM is pending; received holds its number for the message below.
    sigwait(&stopSignals, &received);
    // Joins the worker before serve returns, so the observer never runs after sim and printed are
    // destroyed.
    sim.stop();
    fprintf(stdout, "vorla-simulator: stopped by signal %d\n", received);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Needed for QCoreApplication::arguments, which parsing and the help text use; no event loop
    // is ever run.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorla-simulator"));
    QCoreApplication::setApplicationVersion(QLatin1String(VORLA_VERSION));

    Settings settings;
    if (const std::optional<int> exitCode = readCommandLine(settings))
        return *exitCode;
    return serve(settings);
}
