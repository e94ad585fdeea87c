/* vorla-floor-sqlitewrite: the floor for what a write with an SQLite record
 * store adds to a write. A plain libsqlite3 program that opens the store as
 * the store does, runs the statements of one write's claim, sign of life,
 * result and attempt, and closes; timed as a whole process by the bench.
 *
 *   vorla-floor-sqlitewrite DB SHA256 RECORDHEX */

#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The one connection, also read by die for the error text. */
static sqlite3 *db;

/* Ends the process with status 1 without closing anything. The message names the failing step or
   statement. */
static void die(const char *what)
{
    fprintf(stderr, "vorla-floor-sqlitewrite: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
}

/* Runs sql with text values (NULL for a null), stepping through its rows. */
static long long run(const char *sql, int count, const char *const *values)
{
    sqlite3_stmt *statement;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK)
        die(sql);
    for (int i = 0; i < count; ++i)
        sqlite3_bind_text(statement, i + 1, values[i], -1, SQLITE_STATIC);
    long long first = 0;
    int rc, rows = 0;
    /* Steps to the end so every row and side effect of the statement happens. The return is column
       0 of the first row, or 0 when there are no rows. */
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        if (rows++ == 0 && sqlite3_column_count(statement) > 0)
            first = sqlite3_column_int64(statement, 0);
    if (rc != SQLITE_DONE)
        die(sql);
    sqlite3_finalize(statement);
    return first;
}

/* The store's triggers chain every event: they call vorla_os_user() and
 * vorla_event_hash(25 columns), which the store registers on its
 * connections. The floor does the same work but the SHA-256 of the event's
 * few hundred bytes (about a microsecond): it writes each value's length and
 * text as the canonical form does, and gives that back. */
static void osUser(sqlite3_context *context, int count, sqlite3_value **values)
{
    (void)count;
    (void)values;
    /* getlogin() may return null, and then the user is the empty string. SQLITE_TRANSIENT has
       SQLite copy the text. */
    sqlite3_result_text(context, getlogin() ? getlogin() : "", -1, SQLITE_TRANSIENT);
}

static void eventHash(sqlite3_context *context, int count, sqlite3_value **values)
{
    char canonical[4096];
    size_t used = (size_t)snprintf(canonical, sizeof canonical, "vorla-event-1,");
    /* After the prefix, writes "len:text," for each value and "~," for each null. For example,
       "ab" then null gives "vorla-event-1,2:ab,~,". Writing stops once fewer than 64 bytes remain
       in the buffer. */
    for (int i = 0; i < count && used < sizeof canonical - 64; ++i) {
        if (sqlite3_value_type(values[i]) == SQLITE_NULL) {
            used += (size_t)snprintf(canonical + used, sizeof canonical - used, "~,");
            continue;
        }
        /* The text is read before its byte count, so the count is that of the text form, which
           matters for numbers and blobs. */
        const unsigned char *text = sqlite3_value_text(values[i]);
        const int bytes = sqlite3_value_bytes(values[i]);
        used += (size_t)snprintf(canonical + used, sizeof canonical - used, "%d:%.*s,", bytes,
                                 bytes, (const char *)text);
    }
    /* At most the first 64 bytes are returned. */
    if (used > 64)
        used = 64;
    sqlite3_result_text(context, canonical, (int)used, SQLITE_TRANSIENT);
}

/* The column order matches the 22-entry value arrays below; claim_id is the 18th column. */
static const char eventSql[] =
    "INSERT INTO events (at, kind, sha256, from_state, to_state, station, user_name, unit, "
    "address, port, exit_code, error, reason, eeprom_before, eeprom_after, ram_settings, "
    "tool_version, claim_id, run_id, operator_name, result, elapsed_ms) VALUES (?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vorla-floor-sqlitewrite DB SHA256 RECORDHEX\n");
        return 2;
    }
    const char *sha = argv[2];
    char at[32], pid[32], claim[32];
    time_t now = time(NULL);
    /* time() gives whole seconds, so the milliseconds always read .000. */
    strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S.000Z", gmtime(&now));
    snprintf(pid, sizeof pid, "%d", (int)getpid());

    /* Without SQLITE_OPEN_CREATE, the database must already exist. */
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK)
        die("open");
    /* Retries for up to 15,000 ms while another connection holds the lock, instead of failing at
       once with SQLITE_BUSY. */
    sqlite3_busy_timeout(db, 15000);
    /* The names and argument counts, none and 25, must match the calls in the triggers. */
    if (sqlite3_create_function_v2(db, "vorla_os_user", 0, SQLITE_UTF8, NULL, osUser, NULL, NULL,
                                   NULL) != SQLITE_OK ||
        sqlite3_create_function_v2(db, "vorla_event_hash", 25, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   NULL, eventHash, NULL, NULL, NULL) != SQLITE_OK)
        die("functions");
    int on = 1;
    /* Closing then skips the checkpoint, and the WAL file stays in place. */
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, NULL);
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    run("PRAGMA user_version", 0, NULL);
    run("PRAGMA journal_mode=WAL", 0, NULL);
    run("PRAGMA synchronous=FULL", 0, NULL);
    /* A negative cache size is in KiB, here about 32,000 KiB. */
    run("PRAGMA cache_size=-32000", 0, NULL);
    run("SELECT store_id FROM store_info", 0, NULL);

    /* The claim of the given record. */
    run("SELECT store_id FROM store_info", 0, NULL);
    /* IMMEDIATE takes the write lock at BEGIN, so any wait for another writer happens here under
       the busy timeout rather than at the first write. */
    run("BEGIN IMMEDIATE", 0, NULL);
    {
        const char *values[] = {sha, "BENCHXG", "xg", "bench.mpcx", at, at};
        sqlite3_stmt *insert;
        /* ON CONFLICT DO NOTHING keeps an existing row with the same SHA, so repeated runs on one
           database still find the record. import_seq is one past the largest so far. */
        if (sqlite3_prepare_v2(
                db,
                "INSERT INTO records (sha256, bytes, product, family, file_name, order_name, "
                "imported_at, state, changed_at, import_seq) VALUES (?, ?, ?, ?, ?, '', ?, "
                "'available', ?, (SELECT COALESCE(MAX(import_seq), 0) + 1 FROM records)) ON "
                "CONFLICT (sha256) DO NOTHING",
                -1, &insert, NULL) != SQLITE_OK)
            die("insert");
        sqlite3_bind_text(insert, 1, values[0], -1, SQLITE_STATIC);
        unsigned char bytes[64];
        /* Two hex digits per byte, at most 64 bytes; an odd last digit is ignored. For example,
           "0a1b" gives the bytes 0x0a and 0x1b. */
        const int size = (int)strlen(argv[3]) / 2;
        for (int i = 0; i < size && i < (int)sizeof bytes; ++i) {
            unsigned value = 0;
            sscanf(argv[3] + 2 * i, "%2x", &value);
            bytes[i] = (unsigned char)value;
        }
        /* SQLITE_TRANSIENT copies the bytes, which live only in this block. */
        sqlite3_bind_blob(insert, 2, bytes, size < 64 ? size : 64, SQLITE_TRANSIENT);
        for (int i = 2; i < 6; ++i)
            sqlite3_bind_text(insert, i + 1, values[i], -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, at, -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE)
            die("insert");
        sqlite3_finalize(insert);
    }
    const char *bySha[] = {sha};
    run("SELECT sha256, bytes, product, family, file_name, order_name, imported_at, state, unit, "
        "station, claim_id, claimed_at, owner_host, owner_pid, owner_run, owner_start, seen_at "
        "FROM records WHERE sha256 = ?",
        1, bySha);
    /* Values for the 22 columns of eventSql in order; unit, exit code, error and claim_id are
       null. */
    const char *claimEvent[] = {at,      "claim", sha,         "available", "claimed", "floor",
                                "bench", NULL,    "127.0.0.1", "4660",      NULL,      NULL,
                                NULL,    NULL,    NULL,        NULL,        "1.0.0",   NULL,
                                "run-1", "op",    NULL,        NULL};
    run(eventSql, 22, claimEvent);
    /* The rowid of the claim event just inserted, as text. It becomes the record's claim_id and is
       used to find the record again. */
    snprintf(claim, sizeof claim, "%lld", (long long)sqlite3_last_insert_rowid(db));
    /* The last entry is the SHA for the WHERE clause; unit is bound null. */
    const char *mark[] = {NULL, "floor", claim, at, at, "localhost", pid, "run-1", "1", at, sha};
    run("UPDATE records SET state = 'claimed', unit = ?, station = ?, claim_id = ?, claimed_at = "
        "?, changed_at = ?, owner_host = ?, owner_pid = ?, owner_run = ?, owner_start = ?, seen_at "
        "= ? WHERE sha256 = ?",
        11, mark);
    run("COMMIT", 0, NULL);

    /* The sign of life before the write, then the result. */
    const char *touch[] = {at, claim};
    /* Runs outside a transaction, so it commits on its own. */
    run("UPDATE records SET seen_at = ? WHERE claim_id = ? AND state = 'claimed'", 2, touch);
    run("SELECT store_id FROM store_info", 0, NULL);
    run("BEGIN IMMEDIATE", 0, NULL);
    const char *byClaim[] = {claim};
    run("SELECT sha256, bytes, product, family, file_name, order_name, imported_at, state, unit, "
        "station, claim_id, claimed_at, owner_host, owner_pid, owner_run, owner_start, seen_at "
        "FROM records WHERE claim_id = ? AND state = 'claimed'",
        1, byClaim);
    /* Carries claim as its claim_id and an exit code of "0". */
    const char *resultEvent[] = {at,      "result", sha,         "claimed", "installed", "floor",
                                 "bench", NULL,     "127.0.0.1", "4660",    "0",         NULL,
                                 NULL,    NULL,     NULL,        NULL,      "1.0.0",     claim,
                                 "run-1", "op",     NULL,        NULL};
    run(eventSql, 22, resultEvent);
    const char *finish[] = {"installed", "floor", at, sha};
    /* The record moves from claimed to installed, and every claim and owner field is cleared. */
    run("UPDATE records SET state = ?, unit = NULL, station = ?, claim_id = NULL, claimed_at = "
        "NULL, changed_at = ?, owner_host = NULL, owner_pid = NULL, owner_run = NULL, owner_start "
        "= NULL, seen_at = NULL WHERE sha256 = ?",
        4, finish);
    run("COMMIT", 0, NULL);

    /* The unit's attempt. */
    run("BEGIN IMMEDIATE", 0, NULL);
    /* No from or to state, so the attempt moves no record; it only logs result "done" with elapsed
       "5". */
    const char *attempt[] = {at,          "attempt", sha,     NULL, NULL,   "floor", "bench", NULL,
                             "127.0.0.1", "4660",    "0",     NULL, NULL,   NULL,    NULL,    NULL,
                             "1.0.0",     NULL,      "run-1", "op", "done", "5"};
    run(eventSql, 22, attempt);
    run("COMMIT", 0, NULL);
    /* sqlite3_close fails while any statement is unfinalized. run finalizes each of its own
       statements, and the insert is finalized above. */
    if (sqlite3_close(db) != SQLITE_OK)
        die("close");
    return 0;
}
