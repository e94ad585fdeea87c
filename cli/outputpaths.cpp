#include "outputpaths.h"

#include "outputfile.h"
#include "storeaccess.h"
#include "storeurl.h"

using Production::OutputFileRule;

namespace
{

// The files a command reads: its FILE arguments (pool: after the
// subcommand), for batch the manifest.
QStringList commandFiles(const Options &o)
{
    return o.command == QLatin1String("pool") ? QStringList(o.args.mid(1)) : o.args;
}

OutputFileRule ruleFor(const Options &o)
{
    OutputFileRule rule;
    // The default store is kept from outputs as a named one is, whether this
    // command uses it or not.
    rule.storeFile = storeFileOf(o.store);
    rule.inputs = commandFiles(o) << o.journal;
    return rule;
}

} // namespace

QString journalPathProblem(const Options &o)
{
    if (o.journal.isEmpty())
        return QString();
    OutputFileRule rule = ruleFor(o);
    rule.inputs = commandFiles(o);
    rule.existing = OutputFileRule::Existing::Append;
    return Production::outputFileProblem(o.journal, rule);
}

QString outputPathsProblem(const Options &o)
{
    for (const QString &path : {o.backup, o.output}) {
        if (path.isEmpty() || path == QLatin1String("-"))
            continue;
        const QString problem = Production::outputFileProblem(path, ruleFor(o));
        if (!problem.isEmpty())
            return problem;
    }
    return QString();
}

QString reportPathProblem(const Options &o, const QStringList &recordFiles)
{
    if (o.report.isEmpty())
        return QString();
    OutputFileRule rule = ruleFor(o);
    rule.inputs << recordFiles;
    if (o.overwrite)
        rule.existing = OutputFileRule::Existing::Replace;
    rule.replaceOption = QStringLiteral("--overwrite");
    return Production::outputFileProblem(o.report, rule);
}
