#include "results.h"

RecordFile RecordFile::load(const QString &path)
{
    RecordFile file;
    file.path = path;
    // A failed load keeps its reason in record.errorText; an empty path is
    // tried too, so that its reason reads as the window has always said it.
    file.loaded = file.record.load(path);
    return file;
}

RecordFile RecordFile::fromBytes(const QByteArray &bytes, const QString &name)
{
    RecordFile file;
    file.path = name;
    file.loaded = file.record.assign(bytes, name);
    return file;
}
