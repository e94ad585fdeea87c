#include "simulator/kamosimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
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
    }
    return "?";
}

int fail(const QString &message)
{
    fprintf(stderr, "vorla-simulator: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorla-simulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulates a Vorla device answering KAMO register requests over UDP.\n"
                       "Prints one line per transaction; stops on SIGINT or SIGTERM."));
    parser.addHelpOption();
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("IPv4 address to listen on."),
                                           QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption allowOption(
        QStringLiteral("allow-non-loopback"),
        QStringLiteral("Allow an address outside 127.0.0.0/8 (reachable from the network)."));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("UDP port (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("4660"));
    const QCommandLineOption familyOption(QStringLiteral("family"),
                                          QStringLiteral("Device family: xg or gigabit."),
                                          QStringLiteral("family"), QStringLiteral("xg"));
    const QCommandLineOption eepromOption(QStringLiteral("eeprom"),
                                          QStringLiteral("EEPROM state: blank or initialized."),
                                          QStringLiteral("state"), QStringLiteral("initialized"));
    parser.addOptions({addressOption, allowOption, portOption, familyOption, eepromOption});
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    const QString addressText = parser.value(addressOption);
    const QHostAddress address(addressText);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return fail(QStringLiteral("\"%1\" is not an IPv4 address").arg(addressText));
    if (!address.isLoopback() && !parser.isSet(allowOption))
        return fail(QStringLiteral("refusing to listen on %1: it is not a loopback address, so "
                                   "clients on the network could reach this simulated device "
                                   "instead of a real one. Pass --allow-non-loopback if that "
                                   "is intended.")
                        .arg(address.toString()));

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk, 10);
    if (!portOk || port > 65535)
        return fail(QStringLiteral("\"%1\" is not a UDP port").arg(parser.value(portOption)));

    const QString familyText = parser.value(familyOption).toLower();
    if (familyText != QLatin1String("xg") && familyText != QLatin1String("gigabit"))
        return fail(QStringLiteral("--family must be xg or gigabit"));
    const auto family = familyText == QLatin1String("xg") ? KamoSimulator::Family::Xg
                                                          : KamoSimulator::Family::Gigabit;

    const QString eepromText = parser.value(eepromOption).toLower();
    if (eepromText != QLatin1String("blank") && eepromText != QLatin1String("initialized"))
        return fail(QStringLiteral("--eeprom must be blank or initialized"));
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

    if (!sim.start(address, quint16(port)))
        return fail(QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(port));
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
