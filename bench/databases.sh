#!/usr/bin/env bash
# Database benchmarks: the daemon (build/yolvanex) on a host of its own inside
# the host-path sandbox, with a MariaDB and a PostgreSQL server of its own on
# loopback and sockets under the sandbox's /tmp.
#
#   BENCH_ROWS=1000000 BENCH_QUERIES=500 BENCH_DUMP_ROUNDS=3 ./bench/databases.sh
#
# The SQL editor: on a table of BENCH_ROWS rows, BENCH_QUERIES primary-key
# SELECTs one after another through POST /api/databases/{id}/query over HTTPS
# (one keep-alive connection, each request on a fresh isolated query
# connection as the editor makes it), against the same SELECTs each run by a
# new `mariadb -e` / `psql -c` process. Prints the mean per statement of both
# and their ratio (ours over the client's) for each engine.
#
# The dumps: GET /api/databases/{id}/export of the same table, against
# `mariadb-dump` and `pg_dump --inserts` run directly on the same database,
# each timed whole, BENCH_DUMP_ROUNDS (3) times taken alternately; the ratio
# is of the medians, ours over the tool's.
#
# The backups: POST /api/databases/{id}/backups of the same table (dump,
# gzip, checksum and the stored file), against the same tool piped through
# `gzip`. It measures; it never fails on a slow figure.
#
# BENCH_PG_LOG=FILE keeps PostgreSQL's log of every connection and statement
# with its duration (a profile of the server's side) in FILE.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
. bench/lib/daemon_session.sh
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}

if [ "${1:-}" != "--inside" ]; then
  bench_require "curl sqlite3 sha256sum python3 mariadb mariadbd mariadb-install-db psql" \
    "$daemon_bin" "$fake_bin"
  bench_exec_in_sandbox "$0" "$daemon_bin" "$fake_bin" /usr/bin/systemctl /usr/bin/fuser /usr/bin/df \
    /usr/bin/mysqladmin /usr/bin/certbot
fi

rows=${BENCH_ROWS:-1000000}
queries=${BENCH_QUERIES:-500}
store=/var/lib/yolvanex/db
mkdir -p "$store"
work=$(mktemp -d /tmp/yol-dbbench.XXXXXX)
chmod 755 "$work"

pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
maria_pid=""
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  [ -f "$work/pg/data/postmaster.pid" ] &&
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  [ -n "${BENCH_PG_LOG:-}" ] && cp "$work/pg/postgres.log" "$BENCH_PG_LOG" 2>/dev/null || true
  [ -n "$maria_pid" ] && { kill "$maria_pid" 2>/dev/null || true; wait "$maria_pid" 2>/dev/null || true; }
}
trap cleanup EXIT

# MariaDB, root over its socket.
maria_port=$(bench_free_port)
maria_sock=$work/maria/mariadb.sock
mkdir -p "$work/maria/data"
chown -R mysql:mysql "$work/maria"
mariadb-install-db --no-defaults --user=mysql --datadir="$work/maria/data" \
  --auth-root-authentication-method=normal --skip-test-db >"$work/maria/install.log" 2>&1
mariadbd --no-defaults --user=mysql --datadir="$work/maria/data" --socket="$maria_sock" \
  --port="$maria_port" --bind-address=127.0.0.1 --skip-name-resolve \
  --innodb-buffer-pool-size=256M --log-error="$work/maria/mariadb.log" >"$work/maria/out" 2>&1 &
maria_pid=$!
maria() { mariadb --no-defaults -S "$maria_sock" -u root "$@"; }
for _ in $(seq 600); do maria -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.1; done

# PostgreSQL, the superuser over its socket.
pg_port=$(bench_free_port)
pg_log_options=""
[ -n "${BENCH_PG_LOG:-}" ] && pg_log_options="-c log_min_duration_statement=0 -c log_connections=on \
  -c log_disconnections=on -c log_line_prefix=%m_[%p]_"
mkdir -p "$work/pg"
chown postgres:postgres "$work/pg"
runuser -u postgres -- "$pg_bin/initdb" -D "$work/pg/data" -U postgres --auth-local=trust \
  --auth-host=scram-sha-256 -E UTF8 --no-sync >"$work/pg/initdb.log" 2>&1
runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/postgres.log" -w \
  -o "-k $work/pg -p $pg_port -c listen_addresses= -c fsync=off -c shared_buffers=256MB $pg_log_options" \
  start >/dev/null
pg() { psql -X -q -h "$work/pg" -p "$pg_port" -U postgres "$@"; }

export YOLVANEX_MARIADB_DSN="root@unix($maria_sock)/"
export YOLVANEX_POSTGRES_DSN="host=$work/pg port=$pg_port user=postgres dbname=postgres"
bench_start_daemon "$daemon_bin"
bench_admin_session "$store"
csrf=$(bench_csrf /api/auth/me)
create() {
  curl -sk --fail -X POST -H "Host: 127.0.0.1:$port" -H "Origin: https://127.0.0.1:$port" \
    -H "X-Yolvanex-CSRF: $csrf" -H 'Content-Type: application/json' \
    -b "__Host-yolvanex_session=$cookie" -d "{\"name\":\"$1\",\"engine\":\"$2\"}" \
    "https://127.0.0.1:$port/api/databases" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])'
}
maria_id=$(create bench_maria mariadb)
pg_id=$(create bench_pg postgresql)

echo "loading $rows rows into each server's table..."
maria bench_maria -e "CREATE TABLE t (id BIGINT PRIMARY KEY, v VARCHAR(64));
  INSERT INTO t SELECT seq, CONCAT('row-', seq) FROM seq_1_to_$rows;"
pg -d bench_pg -c "CREATE TABLE t (id bigint PRIMARY KEY, v text);
  INSERT INTO t SELECT g, 'row-' || g FROM generate_series(1, $rows) g; ANALYZE t;" >/dev/null

python3 - "$port" "$cookie" "$csrf" "$queries" "$rows" "$maria_id" "$pg_id" \
  "$maria_sock" "$work/pg" "$pg_port" <<'PY'
import http.client, json, os, random, ssl, subprocess, sys, time

port, cookie, csrf = int(sys.argv[1]), sys.argv[2], sys.argv[3]
queries, rows = int(sys.argv[4]), int(sys.argv[5])
maria_id, pg_id, maria_sock, pg_dir, pg_port = sys.argv[6:11]
dump_rounds = max(1, int(os.environ.get("BENCH_DUMP_ROUNDS") or 3))
keys = [random.randint(1, rows) for _ in range(queries)]
sql = "SELECT id, v FROM t WHERE id = %d"

conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
headers = {"Content-Type": "application/json", "Origin": "https://127.0.0.1:%d" % port,
           "X-Yolvanex-CSRF": csrf, "Cookie": "__Host-yolvanex_session=" + cookie}

def ours(instance):
    start = time.monotonic()
    for k in keys:
        conn.request("POST", "/api/databases/%s/query" % instance,
                     json.dumps({"sql": sql % k, "confirm": ""}), headers)
        answer = conn.getresponse()
        body = json.loads(answer.read())
        if answer.status != 200 or body["data"]["rows"] != [[k, "row-%d" % k]]:
            sys.exit("bench: POST /query answered %d: %s" % (answer.status, body))
    return (time.monotonic() - start) / queries * 1000

def client(argv):
    start = time.monotonic()
    for k in keys:
        out = subprocess.run(argv + [sql % k], check=True, capture_output=True, text=True).stdout
        if out.split() != [str(k), "row-%d" % k]:
            sys.exit("bench: %s answered %r" % (argv[0], out))
    return (time.monotonic() - start) / queries * 1000

print("%d primary-key SELECTs one after another on a %d-row table, mean per statement:"
      % (queries, rows))
for engine, instance, argv in [
        ("mariadb", maria_id, ["mariadb", "--no-defaults", "-S", maria_sock, "-u", "root",
                               "-N", "-B", "bench_maria", "-e"]),
        ("postgresql", pg_id, ["psql", "-X", "-h", pg_dir, "-p", pg_port, "-U", "postgres",
                               "-d", "bench_pg", "-At", "-F", " ", "-c"])]:
    a, b = ours(instance), client(argv)
    print("%-10s POST /query %.2f ms, %s process %.2f ms, ratio %.2f%s"
          % (engine, a, argv[0], b, a / b, " (goal <= 25 ms)" if engine == "postgresql" else ""))

def timed(fn):
    start = time.monotonic()
    size = fn()
    return time.monotonic() - start, size

def compared(ours, theirs):
    """Median seconds and the size of each, over `dump_rounds` rounds taken
    alternately, so that a change in the machine's load hits both alike."""
    runs = [(timed(ours), timed(theirs)) for _ in range(dump_rounds)]
    median = lambda pairs: sorted(pairs)[len(pairs) // 2]
    return median([a for a, _ in runs]), median([b for _, b in runs])

def export(instance, query=""):
    def get():
        conn.request("GET", "/api/databases/%s/export%s" % (instance, query), headers=headers)
        answer = conn.getresponse()
        body = answer.read()
        if answer.status != 200:
            sys.exit("bench: GET /export answered %d: %s" % (answer.status, body[:200]))
        return len(body)
    return get

def tool(argv):
    def run():
        return len(subprocess.run(argv, check=True, capture_output=True).stdout)
    return run

maria_dump = ["mariadb-dump", "--no-defaults", "-S", maria_sock, "-u", "root",
              "--single-transaction", "--skip-lock-tables", "--hex-blob", "--skip-comments",
              "--skip-add-locks", "--skip-disable-keys", "--skip-no-autocommit", "bench_maria"]
pg_dump = ["pg_dump", "-h", pg_dir, "-p", pg_port, "-U", "postgres", "--clean", "--if-exists",
           "--no-owner", "--no-acl", "--inserts", "bench_pg"]
print("dump of the %d-row table, whole (median of %d rounds):" % (rows, dump_rounds))
for engine, instance, argv in [("mariadb", maria_id, maria_dump), ("postgresql", pg_id, pg_dump)]:
    (a, size_a), (b, size_b) = compared(export(instance), tool(argv))
    print("%-10s GET /export %.2f s (%d bytes), %s %.2f s (%d bytes), ratio %.2f (goal <= 1.2)"
          % (engine, a, size_a, argv[0], b, size_b, a / b))

def backup(instance):
    def post():
        conn.request("POST", "/api/databases/%s/backups" % instance, "", headers)
        answer = conn.getresponse()
        body = json.loads(answer.read())
        if answer.status != 200:
            sys.exit("bench: POST /backups answered %d: %s" % (answer.status, body))
        return body["data"]["size_bytes"]
    return post

def gzipped(argv):
    def run():
        dump = subprocess.Popen(argv, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip"], stdin=dump.stdout, stdout=subprocess.PIPE)
        dump.stdout.close()
        out = gz.communicate()[0]
        if dump.wait() != 0 or gz.returncode != 0:
            sys.exit("bench: %s | gzip failed" % argv[0])
        return len(out)
    return run

print("backup of the %d-row table, stored compressed (median of %d rounds):" % (rows, dump_rounds))
for engine, instance, argv in [("mariadb", maria_id, maria_dump), ("postgresql", pg_id, pg_dump)]:
    (a, size_a), (b, size_b) = compared(backup(instance), gzipped(argv))
    print("%-10s POST /backups %.2f s (%d bytes), %s | gzip %.2f s (%d bytes), ratio %.2f "
          "(goal <= 1.2)" % (engine, a, size_a, argv[0], b, size_b, a / b))
PY
