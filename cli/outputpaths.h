#ifndef OUTPUTPATHS_H
#define OUTPUTPATHS_H

#include "commandline.h"

#include <QString>
#include <QStringList>

// Which files a command writes and which it reads, for the one rule on
// written files (production's outputfile.h). Each returns empty when the
// file may be written, else why not; all are asked in the command's set-up,
// before anything is sent.

// --journal: appended to when it exists (a regular file), else created; never
// the store's file, one of the command's files or a symbolic link.
QString journalPathProblem(const Options &o);

// --backup and read -o FILE: new files only.
QString outputPathsProblem(const Options &o);

// batch --report: a new file unless --overwrite; never the manifest, the
// journal or one of the rows' record files.
QString reportPathProblem(const Options &o, const QStringList &recordFiles);

#endif // OUTPUTPATHS_H
