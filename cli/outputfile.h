#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

// The rule for the files the command line writes is production's
// (production/outputfile.h); which files a command writes and reads is in
// outputpaths.h, checked in main() before any command runs. This header only
// keeps the older names for the commands that still use them.

#include "../production/outputfile.h"

#include <QStringList>

using Production::saveNewFile;

// The path against inputs only: the store, links and existing files were
// checked in the set-up (outputPathsProblem()).
inline QString outputPathProblem(const QString &path, const QStringList &inputs)
{
    Production::OutputFileRule rule;
    rule.inputs = inputs;
    return Production::outputFileProblem(path, rule);
}

#endif // OUTPUTFILE_H
