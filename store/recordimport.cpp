/*
 * Imports record files into the store. importFiles loads each named file, or every *.mpc and
 * *.mpcx file under a named folder, and turns each file it cannot load into a refusal.
 * importChecked then validates every item and writes nothing if any file was refused, unless
 * skipBad is set. Otherwise it opens one transaction, hands the good items to importSqlite or
 * importPostgresql, and commits. Both backends continue the import sequence from lastImportSeq, so
 * records that share one import time keep their file order. SQLite writes one row and one event at
 * a time, and PostgreSQL writes batches of up to ImportBatch rows per statement.
 */
#include "recordstore.h"

#include "importorder.h"
#include "mpcrecord.h"
#include "storesql.h"
#include "storetransaction.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

using namespace StoreSql;

namespace
{

// Commits an import's transaction: its result, changed when it added records.
ImportResult committedImport(Transaction &open, ImportResult result)
{
    // changed is set only once the commit has succeeded, and only when at least one record was
    // added.
    const StoreResult committed = open.commit();
    if (!committed.ok())
        return passOn<ImportResult>(committed);
    result.changed = result.added > 0;
    return result;
}

QString loadFailureText(MpcRecord::LoadFailure failure, qint64 size)
{
    switch (failure) {
    case MpcRecord::LoadFailure::WrongSize:
        // Gives the expected size and the file's actual size; a short read and an unknown failure
        // both fall through to the general text below.
        return QStringLiteral("not %1 bytes (%2)").arg(MpcRecord::Size).arg(size);
    case MpcRecord::LoadFailure::CannotOpen:
        return QStringLiteral("cannot be opened as a regular file");
    case MpcRecord::LoadFailure::ShortRead:
    case MpcRecord::LoadFailure::None:
        break;
    }
    return QStringLiteral("cannot be read");
}

// A PostgreSQL array of texts, as its input form.
QString textArray(const QStringList &texts)
{
    // Every element is quoted, so commas, braces and empty texts survive, and an empty list gives
    // "{}".
    QString array = QStringLiteral("{");
    for (int i = 0; i < texts.size(); ++i) {
        QString text = texts.at(i);
        // Backslashes are escaped before quotes. In the other order, the backslash added before
        // each quote would itself be doubled: a"b must become "a\"b", not "a\\"b".
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        text.replace(QLatin1Char('"'), QLatin1String("\\\""));
        if (i > 0)
            array += QLatin1Char(',');
        array += QLatin1Char('"') + text + QLatin1Char('"');
    }
    return array + QLatin1Char('}');
}

// Rows per statement of a PostgreSQL import: few round trips, statements of
// a few hundred kilobytes.
constexpr int ImportBatch = 2000;

// One batch of a PostgreSQL import: its columns as arrays, the records
// inserted and an event for each one new to the store.
const char importBatchSql[] =
    "WITH src AS (SELECT * FROM unnest(?::text[], ?::text[], ?::text[], ?::text[], "
    "?::text[], ?::text[]) WITH ORDINALITY AS s(sha, hex, product, family, file_name, "
    "reason, n)), "
    "ins AS (INSERT INTO records (sha256, bytes, product, family, file_name, order_name, "
    "imported_at, state, changed_at, import_seq) SELECT sha, decode(hex, 'hex'), product, "
    "family, file_name, ?::text, ?::text, 'available', ?::text, ?::bigint + n FROM src "
    "ORDER BY n ON CONFLICT (sha256) DO NOTHING RETURNING sha256, import_seq), "
    "ev AS (INSERT INTO events (at, kind, sha256, to_state, station, user_name, reason, "
    "tool_version, run_id, operator_name) SELECT ?::text, 'import', ins.sha256, "
    "'available', ?::text, ?::text, src.reason, ?::text, ?::text, ?::text FROM ins "
    "JOIN src ON src.sha = ins.sha256 AND src.n = ins.import_seq - ?::bigint "
    "ORDER BY ins.import_seq RETURNING 1) "
    "SELECT (SELECT count(*) FROM ins), (SELECT count(*) FROM ev)";

} // namespace

ImportResult RecordStore::importFiles(const QStringList &paths, const ImportOptions &options)
{
    QVector<ImportItem> items;
    QVector<ImportRefusal> refused;
    // A file that fails to load becomes a refusal that carries its size on disk, and nothing is
    // added to the items.
    const auto load = [&](const QString &path, QVector<ImportItem> &into) {
        MpcRecord record;
        if (!record.load(path)) {
            refused << ImportRefusal{path, loadFailureText(record.failure, QFileInfo(path).size())};
            return;
        }
        into << ImportItem{path, QByteArray(record.bytes(), MpcRecord::Size)};
    };
    for (const auto &path : paths) {
        const QFileInfo info(path);
        // A dangling symbolic link is not reported as missing; it goes on to load, whose failure
        // names it.
        if (!info.exists() && !info.isSymLink()) {
            refused << ImportRefusal{path, QStringLiteral("no such file or folder")};
        } else if (info.isDir()) {
            QVector<ImportItem> found;
            // Hidden files and subfolders are searched too. Each folder is sorted on its own and
            // placed after the items before it, while files named directly keep the order of the
            // arguments.
            QDirIterator walk(path, {QStringLiteral("*.mpc"), QStringLiteral("*.mpcx")},
                              QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (walk.hasNext())
                load(walk.next(), found);
            sortForImport(found);
            items << found;
        } else {
            load(path, items);
        }
    }
    return importChecked(items, refused, options);
}

ImportResult RecordStore::importRecords(const QVector<ImportItem> &items,
                                        const ImportOptions &options)
{
    // Items handed in directly have no load failures; only validation can refuse them.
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
    QVector<ImportItem> good;
    QVector<RecordValidation> goodWhat;
    good.reserve(items.size());
    goodWhat.reserve(items.size());
    for (const auto &item : items) {
        const auto what = validateRecord(item.bytes);
        if (what.reason.isEmpty()) {
            good << item;
            goodWhat << what;
        } else {
            // A refusal keeps the item's name as given, whether it is a path or not.
            result.refused << ImportRefusal{item.fileName, what.reason};
        }
    }
    // Files that could not be read count too. Any refusal without skipBad returns before a
    // transaction begins, so nothing is written; with skipBad, the refusals are listed and the
    // good items are imported.
    if (!result.refused.isEmpty() && !options.skipBad) {
        result.failure = StoreFailure::Refused;
        result.error = QStringLiteral("%1 file(s) refused: the store was left unchanged")
                           .arg(result.refused.size());
        return result;
    }
    Transaction open = transaction();
    const StoreResult begun = open.begin();
    if (!begun.ok())
        return passOn<ImportResult>(begun);
    // result already holds the refusals, and each backend adds its counts to that copy.
    const ImportResult done = postgresql() ? importPostgresql(good, goodWhat, options, result)
                                           : importSqlite(good, goodWhat, options, result);
    // A failed backend returns before the commit, so its transaction is never committed.
    if (!done.ok())
        return done;
    return committedImport(open, done);
}

// The highest import sequence in the store, that an import goes on from.
StoreValue<qint64> RecordStore::lastImportSeq()
{
    // Gives 0 for an empty store, so the first import starts at sequence 1.
    QSqlQuery last = statement(QStringLiteral("SELECT COALESCE(MAX(import_seq), 0) FROM records"));
    if (!last.exec() || !last.next())
        return databaseFailure<StoreValue<qint64>>(last);
    StoreValue<qint64> seq;
    seq.value = last.value(0).toLongLong();
    last.finish();
    return seq;
}

// SQLite: one insert and one event per record, in the caller's transaction.
ImportResult RecordStore::importSqlite(const QVector<ImportItem> &items,
                                       const QVector<RecordValidation> &what,
                                       const ImportOptions &options, ImportResult result)
{
    auto db = database();
    QSqlQuery insert(db);
    QSqlQuery event(db);
    // If either statement fails to prepare, the failure reported is the one from the query that
    // holds an error.
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, "
            "imported_at, state, changed_at, import_seq) VALUES (?, ?, ?, ?, ?, ?, ?, 'available', "
            "?, ?) ON CONFLICT (sha256) DO NOTHING")) ||
        !event.prepare(QString::fromLatin1(eventInsert)))
        return databaseFailure<ImportResult>(insert.lastError().isValid() ? insert : event);
    // Records of one import share their time: the sequence keeps their file order.
    const StoreValue<qint64> last = lastImportSeq();
    if (!last.ok())
        return passOn<ImportResult>(last);
    qint64 seq = last.value;
    const QString now = nowText();
    EventDetails details;
    for (int i = 0; i < items.size(); ++i) {
        const ImportItem &item = items.at(i);
        const QString sha256 = recordSha256(item.bytes);
        bindValues(insert, {sha256, item.bytes, what.at(i).product, what.at(i).family,
                            nonNullText(QFileInfo(item.fileName).fileName()),
                            nonNullText(options.orderName), now, now, seq + 1});
        if (!insert.exec())
            return databaseFailure<ImportResult>(insert);
        if (insert.numRowsAffected() == 0) {
            ++result.alreadyThere;
            continue;
        }
        ++result.added;
        ++seq;
        details.reason = item.fileName;
        // The event's from-state is empty, and its reason is the path as given.
        bindEvent(event, actor, QStringLiteral("import"), sha256, QString(),
                  QStringLiteral("available"), details, now);
        if (!event.exec())
            return databaseFailure<ImportResult>(event);
    }
    return result;
}

// PostgreSQL: the records and their events go in batches, each one statement
// with the batch's columns as arrays, all in the caller's transaction.
ImportResult RecordStore::importPostgresql(const QVector<ImportItem> &items,
                                           const QVector<RecordValidation> &what,
                                           const ImportOptions &options, ImportResult result)
{
    // Records of one import share their time: the sequence keeps their file
    // order (a record already there leaves a gap).
    const StoreValue<qint64> last = lastImportSeq();
    if (!last.ok())
        return passOn<ImportResult>(last);
    qint64 seq = last.value;
    // unnest gives each row its 1-based position n, and an inserted row gets sequence seq + n. The
    // events join back on sha256 and n = import_seq - seq, so each event takes the reason of the
    // very source row that inserted it.
    QSqlQuery batch = statement(QLatin1String(importBatchSql));
    const QString now = nowText();
    for (int from = 0; from < items.size(); from += ImportBatch) {
        const int to = qMin(from + ImportBatch, int(items.size()));
        QStringList sha, hex, product, family, fileName, reason;
        for (int i = from; i < to; ++i) {
            sha << recordSha256(items.at(i).bytes);
            hex << QString::fromLatin1(items.at(i).bytes.toHex());
            product << what.at(i).product;
            family << what.at(i).family;
            fileName << QFileInfo(items.at(i).fileName).fileName();
            reason << items.at(i).fileName;
        }
        // seq is bound twice, once for the sequences and once for the join. With seq 40 and a
        // batch of three whose middle record is already there, the rows get 41 and 43, one is
        // counted as already there, and seq becomes 43.
        bindValues(batch, {textArray(sha), textArray(hex), textArray(product), textArray(family),
                           textArray(fileName), textArray(reason), nonNullText(options.orderName),
                           now, now, seq, now, nullableText(actor.station),
                           nullableText(actor.user), nullableText(actor.toolVersion),
                           nullableText(actor.runId), nullableText(actor.operatorName), seq});
        if (!batch.exec() || !batch.next())
            return databaseFailure<ImportResult>(batch);
        const int added = batch.value(0).toInt();
        // The events must match the inserted rows one for one; any other count fails the import,
        // and importChecked then does not commit.
        if (batch.value(1).toInt() != added)
            return failed<ImportResult>(StoreFailure::Database,
                                        QStringLiteral("record store: the import recorded %1 "
                                                       "event(s) for %2 record(s)")
                                            .arg(batch.value(1).toInt())
                                            .arg(added));
        result.added += added;
        result.alreadyThere += (to - from) - added;
        seq += to - from;
    }
    return result;
}
