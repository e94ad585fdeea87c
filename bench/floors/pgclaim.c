/* vorla-floor-pgclaim: the floor for the record store's claims on
 * PostgreSQL. A plain libpq program that sends the statements a claim of
 * the store sends, each prepared once per connection, from CLAIMERS threads
 * with a connection each, until the pool is dry.
 *
 *   vorla-floor-pgclaim CONNINFO CLAIMERS same|single
 *
 * same:   BEGIN, the identity check with the unit's lock, the claim
 *         statement, COMMIT (what the store sends).
 * single: the claim statement alone, its own transaction.
 * Prints the claims made and the seconds they took. */

#include <libpq-fe.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Gives a row per store_info row and takes a transaction-scoped advisory lock on the hash of the
   unit text ($1). Two claims for one unit therefore queue until the first commits, and the lock is
   released at COMMIT. */
static const char lockSql[] =
    "SELECT store_id, pg_advisory_xact_lock(hashtext($1::text)) FROM store_info";

/* taken finds a record the unit already holds. pick takes the oldest available record of family $2
   only when taken is empty, and SKIP LOCKED lets concurrent claimers pass over rows another has
   locked. ev logs the claim and done marks the record. The LEFT JOIN onto one row always yields
   exactly one row, whose first column is null when nothing was picked. */
static const char claimSql[] =
    "WITH taken AS (SELECT sha256 AS taken_sha, state AS taken_state FROM records "
    "WHERE unit = $1::text AND state IN ('claimed', 'installed', 'uncertain') LIMIT 1), "
    "pick AS (SELECT sha256 AS pick_sha FROM records WHERE state = 'available' "
    "AND family = $2::text AND NOT EXISTS (SELECT 1 FROM taken) "
    "ORDER BY imported_at, import_seq, sha256 LIMIT 1 FOR UPDATE SKIP LOCKED), "
    "ev AS (INSERT INTO events (at, kind, sha256, from_state, to_state, station, "
    "user_name, unit, address, port, exit_code, error, reason, eeprom_before, "
    "eeprom_after, ram_settings, tool_version, run_id, operator_name, result, "
    "elapsed_ms) SELECT $3::text, 'claim', pick_sha, 'available', 'claimed', $4::text, "
    "$5::text, $6::text, $7::text, $8::integer, $9::integer, $10::text, $11::text, $12::bytea, "
    "$13::bytea, $14::bytea, $15::text, $16::text, $17::text, $18::text, $19::bigint FROM pick "
    "RETURNING id AS claim_event, sha256 AS claim_sha), "
    "done AS (UPDATE records SET state = 'claimed', unit = $20::text, station = $21::text, "
    "claim_id = claim_event, claimed_at = $22::text, changed_at = $23::text, "
    "owner_host = $24::text, owner_pid = $25::bigint, owner_run = $26::text, "
    "owner_start = $27::bigint, seen_at = $28::text FROM ev WHERE sha256 = claim_sha "
    "RETURNING sha256, bytes, product, family, file_name, order_name, imported_at, "
    "state, unit, station, claim_id, claimed_at, owner_host, owner_pid, "
    "owner_run, owner_start, seen_at) "
    "SELECT done.*, (SELECT taken_sha FROM taken), (SELECT taken_state FROM taken) "
    "FROM (SELECT 1) AS one LEFT JOIN done ON true";

/* Every claimer connected and prepared before the clock starts, as the
 * store's claimers are opened before theirs. */
static pthread_barrier_t ready;

/* One thread's settings and tallies. main reads claims and failed only after joining that thread. */
struct Claimer {
    const char *conninfo;
    int index;
    int single;
    int claims;
    int failed;
};

/* Clears the result whatever its status, so callers can pass a PQexec or PQprepare call straight
   in. Returns 1 only on the wanted status. */
static int ok(PGresult *result, ExecStatusType wanted, PGconn *conn)
{
    const int good = PQresultStatus(result) == wanted;
    if (!good)
        fprintf(stderr, "vorla-floor-pgclaim: %s", PQerrorMessage(conn));
    PQclear(result);
    return good;
}

/* Formats the wall clock in UTC with milliseconds; for example, a tv_nsec of 123456789 gives
   ".123". */
static void nowText(char *text, size_t size)
{
    struct timespec now;
    struct tm utc;
    clock_gettime(CLOCK_REALTIME, &now);
    gmtime_r(&now.tv_sec, &utc);
    snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (int)(now.tv_nsec / 1000000));
}

static void *claimer(void *argument)
{
    struct Claimer *self = argument;
    PGconn *conn = PQconnectdb(self->conninfo);
    int usable = PQstatus(conn) == CONNECTION_OK;
    if (!usable)
        fprintf(stderr, "vorla-floor-pgclaim: %s", PQerrorMessage(conn));
    usable = usable && ok(PQprepare(conn, "lock", lockSql, 0, NULL), PGRES_COMMAND_OK, conn) &&
             ok(PQprepare(conn, "claim", claimSql, 0, NULL), PGRES_COMMAND_OK, conn);
    /* Waits even when connecting or preparing failed. The barrier counts every claimer plus main,
       so it would never release otherwise. */
    pthread_barrier_wait(&ready);
    if (!usable) {
        self->failed = 1;
        PQfinish(conn);
        return NULL;
    }
    char pid[32];
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    /* Each pass gets a fresh unit name, such as "floor-2-7", so taken is always empty and only the
       pool decides what is picked. */
    for (int n = 0;; ++n) {
        char unit[64], at[96];
        snprintf(unit, sizeof unit, "floor-%d-%d", self->index, n);
        nowText(at, sizeof at);
        /* Parameters $1 to $28 in order. NULL entries reach the server as SQL nulls. */
        const char *values[28] = {
            unit,    "xg", at,   "floor",     "bench", unit,    "127.0.0.1", "4660", NULL, NULL,
            NULL,    NULL, NULL, NULL,        "1.0.0", "run-1", "op",        NULL,   NULL, unit,
            "floor", at,   at,   "localhost", pid,     "run-1", "1",         at};
        /* In single mode no BEGIN is sent, so the claim statement commits on its own. */
        if (!self->single) {
            const char *lockValues[1] = {unit};
            if (!ok(PQexec(conn, "BEGIN"), PGRES_COMMAND_OK, conn) ||
                !ok(PQexecPrepared(conn, "lock", 1, lockValues, NULL, NULL, 0), PGRES_TUPLES_OK,
                    conn)) {
                self->failed = 1;
                break;
            }
        }
        PGresult *result = PQexecPrepared(conn, "claim", 28, values, NULL, NULL, 0);
        /* The LEFT JOIN guarantees one row, so any other count means the statement itself went
           wrong. */
        if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
            fprintf(stderr, "vorla-floor-pgclaim: %s", PQerrorMessage(conn));
            PQclear(result);
            self->failed = 1;
            break;
        }
        /* A null sha256 means nothing was picked: either no available record of the family is
           left, or every one left is locked by another claimer's open transaction. */
        const int none = PQgetisnull(result, 0, 0);
        PQclear(result);
        /* Committed before the null check, so the last transaction is closed too. */
        if (!self->single && !ok(PQexec(conn, "COMMIT"), PGRES_COMMAND_OK, conn)) {
            self->failed = 1;
            break;
        }
        if (none)
            break;
        ++self->claims;
    }
    PQfinish(conn);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vorla-floor-pgclaim CONNINFO CLAIMERS same|single\n");
        return 2;
    }
    const int count = atoi(argv[2]);
    /* The arrays below hold 64 entries. A non-numeric count reads as 0 and is refused without a
       message. */
    if (count < 1 || count > 64)
        return 2;
    struct Claimer claimers[64];
    pthread_t threads[64];
    struct timespec start, end;
    /* count + 1, so main's wait below releases only together with every claimer. */
    pthread_barrier_init(&ready, NULL, (unsigned)count + 1);
    for (int i = 0; i < count; ++i) {
        /* Any third argument other than "single" runs the same mode. */
        claimers[i] = (struct Claimer){argv[1], i, strcmp(argv[3], "single") == 0, 0, 0};
        pthread_create(&threads[i], NULL, claimer, &claimers[i]);
    }
    pthread_barrier_wait(&ready);
    /* The clock runs from the barrier's release to the last join, so connecting and preparing are
       not timed. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    int claims = 0, failed = 0;
    for (int i = 0; i < count; ++i) {
        pthread_join(threads[i], NULL);
        claims += claimers[i].claims;
        failed |= claimers[i].failed;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%d %.6f\n", claims,
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    /* The claims are printed even when a claimer failed; only the exit code reports the failure. */
    return failed ? 1 : 0;
}
