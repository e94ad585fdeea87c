// The yield's count on SQLite, in the process: SQLite has no hash
// aggregation, and sorting half a million rows per quarter costs it more
// than reading them. The rows are read through SQLite's own interface,
// without a QVariant per value, and counted in a hash table.

#include "storereports.h"

#include "storesql.h"

#include <QSqlDatabase>
#include <QSqlDriver>

#include <algorithm>
#include <dlfcn.h>
#include <string>
#include <unordered_map>
#include <vector>

using namespace StoreSql;

namespace
{

// The few functions of the SQLite library the driver has loaded; all null
// where that is not the system's shared library (SQLite built into the
// driver).
struct SqliteApi {
    using Prepare = int (*)(void *, const char *, int, void **, const char **);
    using BindText = int (*)(void *, int, const char *, int, void (*)(void *));
    using BindNull = int (*)(void *, int);
    using Statement = int (*)(void *);
    using ColumnText = const unsigned char *(*)(void *, int);
    using ColumnInt = int (*)(void *, int);
    using ErrorText = const char *(*)(void *);
    Prepare prepare = nullptr;
    BindText bindText = nullptr;
    BindNull bindNull = nullptr;
    Statement step = nullptr;
    Statement finalize = nullptr;
    ColumnText columnText = nullptr;
    ColumnInt columnBytes = nullptr;
    ColumnInt columnInt = nullptr;
    ColumnInt columnType = nullptr;
    ErrorText errorText = nullptr;

    bool complete() const
    {
        return prepare && bindText && bindNull && step && finalize && columnText && columnBytes &&
               columnInt && columnType && errorText;
    }
};

template <typename Function> void resolve(void *library, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(::dlsym(library, name));
}

const SqliteApi &sqliteApi()
{
    static const SqliteApi api = [] {
        SqliteApi found;
        void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return found;
        resolve(library, "sqlite3_prepare_v2", &found.prepare);
        resolve(library, "sqlite3_bind_text", &found.bindText);
        resolve(library, "sqlite3_bind_null", &found.bindNull);
        resolve(library, "sqlite3_step", &found.step);
        resolve(library, "sqlite3_finalize", &found.finalize);
        resolve(library, "sqlite3_column_text", &found.columnText);
        resolve(library, "sqlite3_column_bytes", &found.columnBytes);
        resolve(library, "sqlite3_column_int", &found.columnInt);
        resolve(library, "sqlite3_column_type", &found.columnType);
        resolve(library, "sqlite3_errmsg", &found.errorText);
        // The driver keeps the library loaded: this reference is not needed.
        ::dlclose(library);
        return found;
    }();
    return api;
}

// SQLite's result codes and column type, and its "copy the text now".
constexpr int SqliteRow = 100;
constexpr int SqliteDone = 101;
constexpr int SqliteNull = 5;
void (*const sqliteTransient)(void *) = reinterpret_cast<void (*)(void *)>(-1);

// A row's group: the quarter, product, order, station, kind, exit code and
// result, each ended by a zero byte.
class Groups
{
public:
    void add(const SqliteApi &api, void *statement)
    {
        key.clear();
        const auto text = [&](int column) {
            const char *value = reinterpret_cast<const char *>(api.columnText(statement, column));
            return std::string(value ? value : "", size_t(api.columnBytes(statement, column)));
        };
        // As the SQL of the other backend: "2026-12-01T08:" and the quarter's minute.
        const std::string at = text(0);
        const std::string minute = at.size() > 14 ? at.substr(14, 2) : std::string();
        key += at.substr(0, 14);
        key += minute < "15" ? "00" : minute < "30" ? "15" : minute < "45" ? "30" : "45";
        for (int column = 1; column <= 3; ++column)
            (key += '\0') += text(column);
        (key += '\0') += std::to_string(api.columnInt(statement, 4));
        (key += '\0') += api.columnType(statement, 5) == SqliteNull
                             ? std::string("-1")
                             : std::to_string(api.columnInt(statement, 5));
        (key += '\0') += text(6);
        ++counts[key];
    }

    // The groups, oldest quarter first.
    void take(const std::function<void(const YieldPart &)> &take) const
    {
        std::vector<const std::pair<const std::string, int> *> sorted;
        sorted.reserve(counts.size());
        for (const auto &group : counts)
            sorted.push_back(&group);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto *a, const auto *b) { return a->first < b->first; });
        for (const auto *group : sorted) {
            const QStringList fields =
                QString::fromStdString(group->first).split(QLatin1Char('\0'));
            YieldPart part;
            part.quarter = parseTime(fields.at(0) + QStringLiteral(":00.000Z"));
            part.product = fields.at(1);
            part.orderName = fields.at(2);
            part.station = fields.at(3);
            part.kind = YieldPart::Kind(fields.at(4).toInt());
            part.exitCode = fields.at(5).toInt();
            part.result = fields.at(6);
            part.count = group->second;
            take(part);
        }
    }

private:
    std::string key;
    std::unordered_map<std::string, int> counts;
};

} // namespace

bool StoreSql::countSqliteYield(const QSqlDatabase &db, const QString &sql,
                                const QVariantList &values,
                                const std::function<void(const YieldPart &)> &take,
                                StoreResult *result)
{
    const SqliteApi &api = sqliteApi();
    const QVariant handle = db.driver()->handle();
    if (!api.complete() || !handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    void *connection = *static_cast<void *const *>(handle.constData());
    if (!connection)
        return false;
    void *statement = nullptr;
    int code = api.prepare(connection, sql.toUtf8().constData(), -1, &statement, nullptr);
    for (int i = 0; code == 0 && i < values.size(); ++i) {
        const QByteArray text = values.at(i).toString().toUtf8();
        code = values.at(i).isNull()
                   ? api.bindNull(statement, i + 1)
                   : api.bindText(statement, i + 1, text.constData(), text.size(), sqliteTransient);
    }
    Groups groups;
    while (code == 0 && (code = api.step(statement)) == SqliteRow) {
        groups.add(api, statement);
        code = 0;
    }
    const QString error = QString::fromUtf8(api.errorText(connection));
    api.finalize(statement);
    if (code != SqliteDone) {
        *result = failed<StoreResult>(StoreFailure::Database, error);
        return true;
    }
    groups.take(take);
    *result = StoreResult();
    return true;
}
