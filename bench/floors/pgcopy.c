/* vorla-floor-pgcopy: the floor for the record store's import on
 * PostgreSQL. The rows an import adds (each record and its import event),
 * sent with COPY in one transaction by a plain libpq program.
 *
 *   vorla-floor-pgcopy CONNINFO ROWS
 *
 * ROWS holds one record a line: SHA-256, bytes, product, family and file
 * name, tab-separated, in hex where binary, with no character that COPY's
 * text form would need escaped. Prints the records added and the seconds
 * from BEGIN to the end of COMMIT. */

#include <libpq-fe.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int ok(PGresult *result, ExecStatusType wanted, PGconn *conn)
{
    const int good = PQresultStatus(result) == wanted;
    if (!good)
        fprintf(stderr, "vorla-floor-pgcopy: %s", PQerrorMessage(conn));
    PQclear(result);
    return good;
}

static int put(PGconn *conn, const char *text, size_t length)
{
    if (PQputCopyData(conn, text, (int)length) == 1)
        return 1;
    fprintf(stderr, "vorla-floor-pgcopy: %s", PQerrorMessage(conn));
    return 0;
}

static int endCopy(PGconn *conn)
{
    if (PQputCopyEnd(conn, NULL) != 1)
        return 0;
    return ok(PQgetResult(conn), PGRES_COMMAND_OK, conn);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vorla-floor-pgcopy CONNINFO ROWS\n");
        return 2;
    }
    FILE *rows = fopen(argv[2], "r");
    if (!rows)
        return 1;
    /* Read before the clock, as the store's import gets its records in memory. */
    size_t capacity = 1 << 20, used = 0;
    char *all = malloc(capacity);
    for (size_t got; (got = fread(all + used, 1, capacity - used, rows)) > 0;) {
        used += got;
        if (used == capacity)
            all = realloc(all, capacity *= 2);
    }
    fclose(rows);
    PGconn *conn = PQconnectdb(argv[1]);
    if (PQstatus(conn) != CONNECTION_OK) {
        fprintf(stderr, "vorla-floor-pgcopy: %s", PQerrorMessage(conn));
        return 1;
    }
    const char at[] = "2026-12-13T00:00:00.000Z";
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!ok(PQexec(conn, "BEGIN"), PGRES_COMMAND_OK, conn))
        return 1;
    int added = 0;
    for (int table = 0; table < 2; ++table) {
        const char *copy =
            table == 0 ? "COPY records (sha256, bytes, product, family, file_name, "
                         "order_name, imported_at, state, changed_at, import_seq) FROM STDIN"
                       : "COPY events (at, kind, sha256, to_state, station, user_name, "
                         "reason, tool_version, run_id, operator_name) FROM STDIN";
        if (!ok(PQexec(conn, copy), PGRES_COPY_IN, conn))
            return 1;
        char line[1024];
        int seq = 0;
        for (char *at_line = all; at_line < all + used;) {
            char *next = memchr(at_line, '\n', (size_t)(all + used - at_line));
            if (!next)
                break;
            *next = '\0';
            char sha[80], hex[80], product[64], family[16], file[256];
            if (sscanf(at_line, "%79[^\t]\t%79[^\t]\t%63[^\t]\t%15[^\t]\t%255[^\t]", sha, hex,
                       product, family, file) != 5)
                return 1;
            *next = '\n';
            at_line = next + 1;
            ++seq;
            const int length =
                table == 0
                    ? snprintf(line, sizeof line,
                               "%s\t\\\\x%s\t%s\t%s\t%s\t\t%s\tavailable\t%s\t%d\n", sha, hex,
                               product, family, file, at, at, seq)
                    : snprintf(line, sizeof line,
                               "%s\timport\t%s\tavailable\tfloor\tbench\t%s\t1.0.0\trun-1\top\n",
                               at, sha, file);
            if (!put(conn, line, (size_t)length))
                return 1;
        }
        if (!endCopy(conn))
            return 1;
        added = seq;
    }
    if (!ok(PQexec(conn, "COMMIT"), PGRES_COMMAND_OK, conn))
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%d %.6f\n", added,
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    PQfinish(conn);
    free(all);
    return 0;
}
