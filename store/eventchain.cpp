/*
 * Turns each event row into canonical bytes and their SHA-256, and gives SQLite the same
 * computation as SQL functions that its insert trigger calls. columns() and trailingColumns() fix
 * the order and kind of every hashed value. canonicalBytes() walks them, writing each value with
 * its length in front, and eventHash() hashes the result. sqliteEventHash() builds the same bytes
 * from SQLite's argument values, through functions looked up at run time in the SQLite library the
 * Qt driver has loaded. registerSqlite() installs it and vorla_os_user() on one connection; the
 * two byte builders must stay equal, or the stored hashes no longer verify.
 */
#include "eventchain.h"

#include "recordvalidation.h"
#include "storesql.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <dlfcn.h>
#include <pwd.h>
#include <type_traits>
#include <unistd.h>

using StoreSql::failed;

namespace EventChain
{

const QVector<Column> &columns()
{
    // The order is part of every hash: reordering, adding or removing an entry changes the
    // canonical bytes of every stored event. A new column belongs in trailingColumns() instead.
    static const QVector<Column> list = {
        {"prev_hash", Kind::Text},     {"id", Kind::Integer},         {"at", Kind::Text},
        {"kind", Kind::Text},          {"sha256", Kind::Text},        {"from_state", Kind::Text},
        {"to_state", Kind::Text},      {"station", Kind::Text},       {"user_name", Kind::Text},
        {"db_user", Kind::Text},       {"operator_name", Kind::Text}, {"run_id", Kind::Text},
        {"unit", Kind::Text},          {"address", Kind::Text},       {"port", Kind::Integer},
        {"exit_code", Kind::Integer},  {"error", Kind::Text},         {"reason", Kind::Text},
        {"eeprom_before", Kind::Blob}, {"eeprom_after", Kind::Blob},  {"ram_settings", Kind::Blob},
        {"tool_version", Kind::Text},  {"claim_id", Kind::Integer},   {"result", Kind::Text},
        {"elapsed_ms", Kind::Integer},
    };
    return list;
}

const QVector<Column> &trailingColumns()
{
    // An entry here is written with its name and left out when NULL, so an event stored before the
    // column existed still hashes as it did.
    static const QVector<Column> list = {{"stay", Kind::Text}};
    return list;
}

namespace
{

QString namesOf(const QVector<Column> &list)
{
    QStringList names;
    for (const Column &column : list)
        names << QLatin1String(column.name);
    return names.join(QLatin1String(", "));
}

} // namespace

QString columnList()
{
    return namesOf(columns());
}

QString chainedColumnList()
{
    // The result ends "..., elapsed_ms, stay", the index order that canonicalBytes() and
    // sqliteEventHash() expect for their values.
    return namesOf(columns() + trailingColumns());
}

namespace
{

const char prefix[] = "vorla-event-1,";

// A null pointer stands for SQL NULL ("~,"), which differs from an empty value ("0:,"). The length
// prefix keeps boundaries unambiguous: "ab","c" gives "2:ab,1:c," but "a","bc" gives "1:a,2:bc,".
void appendField(QByteArray &out, const QByteArray *value)
{
    if (!value) {
        out += "~,";
        return;
    }
    out += QByteArray::number(value->size());
    out += ':';
    out += *value;
    out += ',';
}

// Example: integer 42 becomes "42", a blob of bytes 0x0A 0xFF becomes "0aff", and a text becomes
// its UTF-8 bytes.
QByteArray valueBytes(Kind kind, const QVariant &value)
{
    switch (kind) {
    case Kind::Integer:
        return QByteArray::number(value.toLongLong());
    case Kind::Blob:
        return value.toByteArray().toHex();
    case Kind::Text:
        break;
    }
    return value.toString().toUtf8();
}

QString hashOf(const QByteArray &canonical)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex());
}

} // namespace

QByteArray canonicalBytes(const QVector<QVariant> &values)
{
    QByteArray out(prefix);
    const QVector<Column> &list = columns();
    for (int i = 0; i < list.size(); ++i) {
        // A values vector shorter than columns() has its missing entries treated as NULL.
        const QVariant value = i < values.size() ? values.at(i) : QVariant();
        if (value.isNull()) {
            appendField(out, nullptr);
            continue;
        }
        const QByteArray bytes = valueBytes(list.at(i).kind, value);
        appendField(out, &bytes);
    }
    const QVector<Column> &trailing = trailingColumns();
    for (int i = 0; i < trailing.size(); ++i) {
        const int at = list.size() + i;
        const QVariant value = at < values.size() ? values.at(at) : QVariant();
        // A NULL trailing value adds nothing at all, not even "~,".
        if (value.isNull())
            continue;
        const QByteArray bytes = valueBytes(trailing.at(i).kind, value);
        // Example: stay "x" appends "stay=1:x,".
        out += trailing.at(i).name;
        out += '=';
        appendField(out, &bytes);
    }
    return out;
}

QString eventHash(const QVector<QVariant> &values)
{
    return hashOf(canonicalBytes(values));
}

namespace
{

// SQLite's interface, reached in the library the driver has loaded (as
// sqliteyield.cpp does): the values of its constants are its documented ones.
struct SqliteApi {
    using Function = void (*)(void *, int, void **);
    using Create = int (*)(void *, const char *, int, int, void *, Function, Function,
                           void (*)(void *), void (*)(void *));
    using ValueInt = int (*)(void *);
    using ValueText = const unsigned char *(*)(void *);
    using ValueBlob = const void *(*)(void *);
    using ValueInt64 = long long (*)(void *);
    using ResultText = void (*)(void *, const char *, int, void (*)(void *));
    using ResultError = void (*)(void *, const char *, int);
    Create create = nullptr;
    ValueInt type = nullptr;
    ValueInt bytes = nullptr;
    ValueText text = nullptr;
    ValueBlob blob = nullptr;
    ValueInt64 int64 = nullptr;
    ResultText resultText = nullptr;
    ResultError resultError = nullptr;
    bool complete() const
    {
        return create && type && bytes && text && blob && int64 && resultText && resultError;
    }
};

constexpr int sqliteNull = 5;
constexpr int sqliteUtf8 = 1;
constexpr int sqliteDeterministic = 0x800;
void (*const sqliteTransient)(void *) = reinterpret_cast<void (*)(void *)>(-1);

const SqliteApi &sqliteApi()
{
    // Resolved once, on first use. RTLD_NOLOAD only finds a library that is already loaded; when
    // it is absent, every pointer stays null and complete() returns false.
    static const SqliteApi api = [] {
        SqliteApi found;
        void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return found;
        const auto take = [library](const char *name, auto *function) {
            *function = reinterpret_cast<std::decay_t<decltype(*function)>>(::dlsym(library, name));
        };
        take("sqlite3_create_function_v2", &found.create);
        take("sqlite3_value_type", &found.type);
        take("sqlite3_value_bytes", &found.bytes);
        take("sqlite3_value_text", &found.text);
        take("sqlite3_value_blob", &found.blob);
        take("sqlite3_value_int64", &found.int64);
        take("sqlite3_result_text", &found.resultText);
        take("sqlite3_result_error", &found.resultError);
        // The driver keeps the library loaded.
        ::dlclose(library);
        return found;
    }();
    return api;
}

// One argument of vorla_event_hash() as its canonical bytes.
QByteArray sqliteValueBytes(const SqliteApi &api, Kind kind, void *value)
{
    if (kind == Kind::Integer)
        return QByteArray::number(api.int64(value));
    if (kind == Kind::Blob) {
        // The pointer is read before the length, since reading a value as text or blob can convert
        // it and change its byte count.
        const auto *data = static_cast<const char *>(api.blob(value));
        return QByteArray(data, api.bytes(value)).toHex();
    }
    const auto *data = reinterpret_cast<const char *>(api.text(value));
    return QByteArray(data, api.bytes(value));
}

// vorla_event_hash(prev_hash, id, ...): the columns in the order of
// columns(), then those of trailingColumns() (a store's trigger from before
// them passes none).
void sqliteEventHash(void *context, int count, void **values)
{
    const SqliteApi &api = sqliteApi();
    const QVector<Column> &list = columns();
    const QVector<Column> &trailing = trailingColumns();
    // With 25 chained columns and one trailing column, only 25 arguments (a trigger from before
    // the trailing column) or 26 are accepted.
    if (count != list.size() && count != list.size() + trailing.size()) {
        api.resultError(context, "vorla_event_hash: wrong number of columns", -1);
        return;
    }
    QByteArray out(prefix);
    for (int i = 0; i < count; ++i) {
        const bool late = i >= list.size();
        const Column &column = late ? trailing.at(i - list.size()) : list.at(i);
        // This mirrors canonicalBytes(): a NULL chained column writes "~,", while a NULL trailing
        // column writes nothing.
        if (api.type(values[i]) == sqliteNull) {
            if (!late)
                appendField(out, nullptr);
            continue;
        }
        const QByteArray bytes = sqliteValueBytes(api, column.kind, values[i]);
        if (late)
            (out += column.name) += '=';
        appendField(out, &bytes);
    }
    const QByteArray hash = hashOf(out).toLatin1();
    // The transient destructor makes SQLite copy the text, because hash is freed when this
    // function returns.
    api.resultText(context, hash.constData(), hash.size(), sqliteTransient);
}

// vorla_os_user(): the user this process runs as.
void sqliteOsUser(void *context, int, void **)
{
    // Falls back to the numeric effective user id, for example "1001", when there is no passwd
    // entry or it has no name.
    const passwd *entry = ::getpwuid(::geteuid());
    const QByteArray name =
        entry && entry->pw_name ? QByteArray(entry->pw_name) : QByteArray::number(::geteuid());
    sqliteApi().resultText(context, name.constData(), name.size(), sqliteTransient);
}

} // namespace

bool registerSqlite(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    const SqliteApi &api = sqliteApi();
    // Only a driver handle of type sqlite3* is used. Any other handle, or an incomplete set of
    // looked-up functions, returns false without registering anything.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0 || !api.complete())
        return false;
    // The variant holds the sqlite3* connection pointer itself. vorla_event_hash is registered as
    // deterministic, since the same arguments always give the same hash; vorla_os_user is not.
    void *connection = *static_cast<void *const *>(handle.constData());
    if (!connection)
        return false;
    // Any number of arguments: sqliteEventHash() takes those of a trigger
    // made before the trailing columns too.
    return api.create(connection, "vorla_event_hash", -1, sqliteUtf8 | sqliteDeterministic, nullptr,
                      sqliteEventHash, nullptr, nullptr, nullptr) == 0 &&
           api.create(connection, "vorla_os_user", 0, sqliteUtf8, nullptr, sqliteOsUser, nullptr,
                      nullptr, nullptr) == 0;
}

} // namespace EventChain
