#include "kamosimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace
{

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
    return "?";
}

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

const char DefaultAddress[] = "127.0.0.1";
const char DefaultPort[] = "4660";
const char DefaultFamily[] = "xg";
const char DefaultEeprom[] = "initialized";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorla-simulator"));
    QCoreApplication::setApplicationVersion(QLatin1String(VORLA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulates a Vorla device answering KAMO register requests over UDP.\n"
                       "Without options it is an XG device whose EEPROM is initialized, "
                       "listening on %1 port %2.\n"
                       "Prints one line per transaction; stops on SIGINT or SIGTERM.\n"
                       "Exit status: 0 after a stop signal, 2 when the command line is refused "
                       "or the address cannot be used.")
            .arg(QLatin1String(DefaultAddress), QLatin1String(DefaultPort)));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption addressOption(
        QStringLiteral("address"),
        QStringLiteral("IPv4 address to listen on (default: %1).")
            .arg(QLatin1String(DefaultAddress)),
        QStringLiteral("ip"), QLatin1String(DefaultAddress));
    const QCommandLineOption allowOption(
        QStringLiteral("allow-non-loopback"),
        QStringLiteral("Allow an address outside 127.0.0.0/8 (reachable from the network)."));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("UDP port, 0 for any free port (default: %1).")
            .arg(QLatin1String(DefaultPort)),
        QStringLiteral("port"), QLatin1String(DefaultPort));
    const QCommandLineOption familyOption(
        QStringLiteral("family"),
        QStringLiteral("Device family: xg (10 Gbit Ethernet) or gigabit (100/1000 Mbit "
                       "Ethernet) (default: %1).")
            .arg(QLatin1String(DefaultFamily)),
        QStringLiteral("family"), QLatin1String(DefaultFamily));
    const QCommandLineOption eepromOption(
        QStringLiteral("eeprom"),
        QStringLiteral("EEPROM state: blank (all 0xFF) or initialized (default: %1).")
            .arg(QLatin1String(DefaultEeprom)),
        QStringLiteral("state"), QLatin1String(DefaultEeprom));
    parser.addOptions({addressOption, allowOption, portOption, familyOption, eepromOption});
    // parse(), not process(): a refused command line exits with 2 like every other refusal.
    if (!parser.parse(QCoreApplication::arguments()))
        return refuse(parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        QString help = parser.helpText();
        const QString usage =
            QStringLiteral("Usage: ") + QCoreApplication::arguments().constFirst();
        if (help.startsWith(usage))
            help.replace(0, usage.size(), QStringLiteral("Usage: vorla-simulator"));
        fputs(qPrintable(help), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        fputs("vorla-simulator " VORLA_VERSION "\n", stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument \"%1\": the simulator takes options only")
                          .arg(parser.positionalArguments().first()));

    const QString addressText = parser.value(addressOption);
    const QHostAddress address(addressText);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return refuse(QStringLiteral("--address: \"%1\" is not an IPv4 address").arg(addressText));
    if (!address.isLoopback() && !parser.isSet(allowOption))
        return fail(QStringLiteral("refusing to listen on %1: it is not a loopback address, so "
                                   "clients on the network could reach this simulated device "
                                   "instead of a real one. Pass --allow-non-loopback if that "
                                   "is intended.")
                        .arg(address.toString()));

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk, 10);
    if (!portOk || port > 65535)
        return refuse(QStringLiteral("--port: \"%1\" is not a UDP port (0 to 65535)")
                          .arg(parser.value(portOption)));

    const QString familyText = parser.value(familyOption).toLower();
    if (familyText != QLatin1String("xg") && familyText != QLatin1String("gigabit"))
        return refuse(QStringLiteral("--family: unknown device family \"%1\" (xg or gigabit)")
                          .arg(parser.value(familyOption)));
    const auto family = familyText == QLatin1String("xg") ? KamoSimulator::Family::Xg
                                                          : KamoSimulator::Family::Gigabit;

    const QString eepromText = parser.value(eepromOption).toLower();
    if (eepromText != QLatin1String("blank") && eepromText != QLatin1String("initialized"))
        return refuse(QStringLiteral("--eeprom: unknown EEPROM state \"%1\" (blank or initialized)")
                          .arg(parser.value(eepromOption)));
    const bool blank = eepromText == QLatin1String("blank");

    // Signals are taken by sigwait below; the simulator's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    KamoSimulator sim(family, blank);
    int printedViolations = 0;
    int index = 0;
    sim.setObserver([&sim, &printedViolations, &index](const KamoSimulator::Transaction &t) {
        QByteArray line = QByteArray::number(index++).rightJustified(5) + ' ';
        if (t.request.size() < 8 || quint8(t.request[0]) != 0xFF ||
            (quint8(t.request[1]) != 0x80 && quint8(t.request[1]) != 0xC0)) {
            line += "not KAMO, ignored  request " + t.request.toHex();
        } else {
            line += t.isWrite ? "write " : "read  ";
            line += QByteArray::number(t.address, 16).toUpper().rightJustified(8, '0');
            line += " len " + QByteArray::number(t.length).leftJustified(3);
            line += "  request " + t.request.toHex();
            line += t.answered ? "  reply " + t.reply.toHex() : QByteArray("  no reply");
            if (t.fault.kind != KamoSimulator::FaultKind::None)
                line += QByteArray("  fault ") + faultName(t.fault.kind) + ' ' +
                        QByteArray::number(t.fault.value);
        }
        const QList<KamoSimulator::Violation> violations = sim.violations();
        for (; printedViolations < violations.size(); ++printedViolations) {
            const KamoSimulator::Violation &v = violations[printedViolations];
            line += v.kind == KamoSimulator::ViolationKind::RamWrite
                        ? "  VIOLATION ram-write at "
                        : "  VIOLATION eeprom-write-while-disabled at ";
            line += QByteArray::number(v.address, 16).toUpper();
        }
        fprintf(stdout, "%s\n", line.constData());
        fflush(stdout);
    });

    errno = 0;
    if (!sim.start(address, quint16(port))) {
        // errno is still the failed bind's (or socket's) when there was one.
        const int error = errno;
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(address.toString())
                        .arg(port)
                        .arg(error == EADDRINUSE
                                 ? QStringLiteral("the port is in use (another simulator?)")
                             : error != 0 ? QString::fromLocal8Bit(strerror(error))
                                          : QStringLiteral("the socket could not be opened")));
    }
    fprintf(stdout, "vorla-simulator: %s device, EEPROM %s, listening on %s:%u\n",
            family == KamoSimulator::Family::Xg ? "XG" : "100/1000M",
            blank ? "blank" : "initialized", qPrintable(address.toString()), unsigned(sim.port()));
    fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    sim.stop();
    fprintf(stdout, "vorla-simulator: stopped by signal %d\n", received);
    return 0;
}
