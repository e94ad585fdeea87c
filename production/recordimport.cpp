/*
 * Turns files, folder trees or in-memory byte arrays into new rows of the record store.
 * importFiles and importRecords both end in importChecked: files that cannot be loaded arrive
 * there as refusals, every item is validated first, and only then does one transaction insert each
 * good record with an import event beside it. Records already present by SHA-256 are counted, not
 * inserted again. A refusal without skipBad, or any database error, leaves the store as it was.
 */
#include "recordstore.h"

#include "mpcrecord.h"
#include "storesql.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

using namespace StoreSql;

namespace
{

// Only WrongSize and CannotOpen get their own text; ShortRead and None fall through to the generic
// one. For example, a 100-byte file gives "not N bytes (100)", with N the record size.
QString loadFailureText(MpcRecord::LoadFailure failure, qint64 size)
{
    switch (failure) {
    case MpcRecord::LoadFailure::WrongSize:
        return QStringLiteral("not %1 bytes (%2)").arg(MpcRecord::Size).arg(size);
    case MpcRecord::LoadFailure::CannotOpen:
        return QStringLiteral("cannot be opened as a regular file");
    case MpcRecord::LoadFailure::ShortRead:
    case MpcRecord::LoadFailure::None:
        break;
    }
    return QStringLiteral("cannot be read");
}

} // namespace

ImportResult RecordStore::importFiles(const QStringList &paths, const ImportOptions &options)
{
    QVector<ImportItem> items;
    QVector<ImportRefusal> refused;
    // A load failure becomes a refusal rather than ending the walk, so one call reports every
    // unreadable file. A loaded record is copied as exactly MpcRecord::Size bytes.
    const auto load = [&](const QString &path) {
        MpcRecord record;
        if (!record.load(path)) {
            refused << ImportRefusal{path, loadFailureText(record.failure, QFileInfo(path).size())};
            return;
        }
        items << ImportItem{path, QByteArray(record.bytes(), MpcRecord::Size)};
    };
    for (const auto &path : paths) {
        const QFileInfo info(path);
        // A dangling symlink does not exist as a file but still goes on to load, which reports why
        // it cannot be read.
        if (!info.exists() && !info.isSymLink()) {
            refused << ImportRefusal{path, QStringLiteral("no such file or folder")};
        } else if (info.isDir()) {
            QStringList found;
            // Folders are searched recursively, hidden files included, for the two extensions. Any
            // other path is loaded whatever its extension.
            QDirIterator walk(path, {QStringLiteral("*.mpc"), QStringLiteral("*.mpcx")},
                              QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (walk.hasNext())
                found << walk.next();
            // Sorting makes the order, and with it the import sequence, independent of the
            // directory iterator's order.
            std::sort(found.begin(), found.end());
            for (const auto &file : found)
                load(file);
        } else {
            load(path);
        }
    }
    return importChecked(items, refused, options);
}

ImportResult RecordStore::importRecords(const QVector<ImportItem> &items,
                                        const ImportOptions &options)
{
    // Items given in memory have no load step, so nothing is refused before validation.
    return importChecked(items, QVector<ImportRefusal>(), options);
}

ImportResult RecordStore::importChecked(const QVector<ImportItem> &items,
                                        const QVector<ImportRefusal> &unreadable,
                                        const ImportOptions &options)
{
    if (!isOpen())
        return failed<ImportResult>(StoreFailure::Database,
                                    QStringLiteral("record store not open"));
    ImportResult result;
    result.refused = unreadable;
    struct Good {
        // Points into items, which outlives this loop and the inserts below.
        const ImportItem *item;
        Validated what;
    };
    QVector<Good> good;
    good.reserve(items.size());
    for (const auto &item : items) {
        const auto what = validate(item.bytes);
        if (what.reason.isEmpty())
            good << Good{&item, what};
        else
            result.refused << ImportRefusal{item.fileName, what.reason};
    }
    // Without skipBad, a single refusal, including one from loading, returns Refused before
    // begin(), so nothing is written.
    if (!result.refused.isEmpty() && !options.skipBad) {
        result.failure = StoreFailure::Refused;
        result.error = QStringLiteral("%1 file(s) refused: the store was left unchanged")
                           .arg(result.refused.size());
        return result;
    }

    QString error;
    if (!begin(&error))
        return failed<ImportResult>(StoreFailure::Database, error);
    auto db = database();
    QSqlQuery insert(db);
    QSqlQuery event(db);
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, "
            "imported_at, state, changed_at, import_seq) VALUES (?, ?, ?, ?, ?, ?, ?, 'available', "
            "?, ?) ON CONFLICT (sha256) DO NOTHING")) ||
        !event.prepare(QString::fromLatin1(eventInsert))) {
        error = databaseError(insert.lastError().isValid() ? insert : event);
        rollback();
        return failed<ImportResult>(StoreFailure::Database, error);
    }
    // Records of one import share their time: the sequence keeps their file order.
    qint64 seq = 0;
    {
        // Numbering continues from the largest import_seq in the store. With 40 there, three new
        // files get 41, 42 and 43.
        QSqlQuery last(db);
        if (!last.exec(QStringLiteral("SELECT COALESCE(MAX(import_seq), 0) FROM records")) ||
            !last.next()) {
            error = databaseError(last);
            rollback();
            return failed<ImportResult>(StoreFailure::Database, error);
        }
        seq = last.value(0).toLongLong();
    }
    const QString now = nowText();
    EventDetails details;
    for (const auto &entry : good) {
        const QString sha256 = recordSha256(entry.item->bytes);
        // Only the base name goes into the row; the event's reason below keeps the full path as
        // given.
        const QString fileName = QFileInfo(entry.item->fileName).fileName();
        const QVariant values[] = {sha256,
                                   entry.item->bytes,
                                   entry.what.product,
                                   entry.what.family,
                                   nonNullText(fileName),
                                   nonNullText(options.orderName),
                                   now,
                                   now,
                                   seq + 1};
        for (int i = 0; i < int(sizeof values / sizeof values[0]); ++i)
            insert.bindValue(i, values[i]);
        // Any failed statement rolls back the whole import, including rows already inserted by
        // this loop.
        if (!insert.exec()) {
            error = databaseError(insert);
            rollback();
            return failed<ImportResult>(StoreFailure::Database, error);
        }
        // No affected row means ON CONFLICT skipped an existing SHA-256. It is counted but gets no
        // event, and no sequence number, since seq only advances for inserted rows.
        if (insert.numRowsAffected() == 0) {
            ++result.alreadyThere;
            continue;
        }
        ++result.added;
        ++seq;
        details.reason = entry.item->fileName;
        bindEvent(event, actor, QStringLiteral("import"), sha256, QString(),
                  QStringLiteral("available"), details, now);
        if (!event.exec()) {
            error = databaseError(event);
            rollback();
            return failed<ImportResult>(StoreFailure::Database, error);
        }
    }
    if (!commit(&error))
        return failed<ImportResult>(StoreFailure::Database, error);
    // changed stays false when every good record was already there.
    result.changed = result.added > 0;
    return result;
}
