#ifndef COMMANDCHECKS_H
#define COMMANDCHECKS_H

#include <QString>

class QCommandLineParser;
struct Options;

// Each command's own check of its options. The options every command takes
// are checked already and every option's plain value is in o; the check
// parses the numbers its command takes, checks how its options go together,
// fills in its own defaults and returns the usage error, or an empty text.
namespace OptionChecks
{

QString check(const QCommandLineParser &parser, Options &o);
QString write(const QCommandLineParser &parser, Options &o);
QString clear(const QCommandLineParser &parser, Options &o);
QString read(const QCommandLineParser &parser, Options &o);
QString restore(const QCommandLineParser &parser, Options &o);
QString batch(const QCommandLineParser &parser, Options &o);
QString pool(const QCommandLineParser &parser, Options &o);
QString station(const QCommandLineParser &parser, Options &o);
QString scan(const QCommandLineParser &parser, Options &o);

} // namespace OptionChecks

#endif // COMMANDCHECKS_H
