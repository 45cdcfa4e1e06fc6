#!/usr/bin/env bash
# Starts the real peers of the tests by hand, the way tests/peers starts them
# for the peer tests: in a directory of the caller's choosing, on a socket in
# that directory and a 127.0.0.1 port below 32768, never as the host's own
# service. Each is stopped by its pid (written to DIR/pid).
#
#   scripts/services.sh start mariadb DIR PORT
#     mariadb-install-db --no-defaults --user=mysql --datadir=DIR/data \
#       --auth-root-authentication-method=normal --skip-test-db
#     mariadbd --no-defaults --user=mysql --datadir=DIR/data --socket=DIR/mysqld.sock \
#       --port=PORT --bind-address=127.0.0.1 --skip-name-resolve --pid-file=DIR/mariadbd.pid \
#       --innodb-buffer-pool-size=32M --log-error=DIR/mariadb.log --log-bin=DIR/binlog
#     then, over the socket: CREATE USER root@'127.0.0.1'; GRANT ALL ... WITH GRANT OPTION
#     YOLVANEX_MARIADB_DSN='root@tcp(127.0.0.1:PORT)/'  (or root@unix(DIR/mysqld.sock)/)
#
#   scripts/services.sh start postgres DIR PORT      (DIR owned by postgres)
#     initdb -D DIR/data -U postgres --pwfile=DIR/pw --auth-local=trust \
#       --auth-host=scram-sha-256 -E UTF8 --no-sync          (as postgres)
#     postgres -D DIR/data -k DIR -p PORT -c listen_addresses=127.0.0.1 -c fsync=off \
#       -c log_statement=all
#     YOLVANEX_POSTGRES_DSN='postgres://postgres:peer-secret@127.0.0.1:PORT/postgres?sslmode=disable'
#
#   scripts/services.sh start powerdns DIR PORT
#     sqlite3 DIR/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql
#     DIR/pdns.conf: launch=gsqlite3, gsqlite3-database=DIR/pdns.sqlite3,
#       local-address=127.0.0.1, local-port=PORT, api=no, webserver=no,
#       security-poll-suffix=, every cache off (cache-ttl=0, negquery-cache-ttl=0,
#       query-cache-ttl=0, zone-cache-refresh-interval=0)
#     pdns_server --config-dir=DIR --socket-dir=DIR --guardian=no --daemon=no \
#       --disable-syslog --write-pid=no --setuid=pdns --setgid=pdns      (DIR owned by pdns)
#     dig @127.0.0.1 -p PORT +short zone SOA
#
#   scripts/services.sh stop DIR
set -euo pipefail

usage() {
  echo "usage: $0 start mariadb|postgres|powerdns DIR PORT | stop DIR" >&2
  exit 2
}

wait_for() {
  for _ in $(seq 600); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "services: no answer from $1" >&2
  return 1
}

start_mariadb() {
  local dir=$1 port=$2
  mkdir -p "$dir/data"
  chown mysql: "$dir" "$dir/data"
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >>"$dir/mariadb.log" 2>&1
  setsid mariadbd --no-defaults --user=mysql --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mariadbd.pid" \
    --innodb-buffer-pool-size=32M --log-error="$dir/mariadb.log" --log-bin="$dir/binlog" \
    </dev/null >>"$dir/mariadb.log" 2>&1 &
  echo $! >"$dir/pid"
  wait_for mariadb --no-defaults -uroot --socket="$dir/mysqld.sock" -e 'SELECT 1'
  mariadb --no-defaults -uroot --socket="$dir/mysqld.sock" -e \
    "CREATE USER IF NOT EXISTS root@'127.0.0.1'; GRANT ALL ON *.* TO root@'127.0.0.1' WITH GRANT OPTION"
  echo "YOLVANEX_MARIADB_DSN='root@tcp(127.0.0.1:$port)/'"
}

start_postgres() {
  local dir=$1 port=$2 bin
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  mkdir -p "$dir"
  echo peer-secret >"$dir/pw"
  chown -R postgres: "$dir"
  runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pw" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-sync >>"$dir/postgres.log" 2>&1
  setsid runuser -u postgres -- "$bin/postgres" -D "$dir/data" -k "$dir" -p "$port" \
    -c listen_addresses=127.0.0.1 -c fsync=off -c log_statement=all \
    </dev/null >>"$dir/postgres.log" 2>&1 &
  wait_for "$bin/pg_isready" -h "$dir" -p "$port"
  head -1 "$dir/data/postmaster.pid" >"$dir/pid"
  echo "YOLVANEX_POSTGRES_DSN='postgres://postgres:peer-secret@127.0.0.1:$port/postgres?sslmode=disable'"
}

start_powerdns() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  sqlite3 "$dir/pdns.sqlite3" </usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql
  printf '%s\n' launch=gsqlite3 "gsqlite3-database=$dir/pdns.sqlite3" local-address=127.0.0.1 \
    "local-port=$port" api=no webserver=no security-poll-suffix= cache-ttl=0 \
    negquery-cache-ttl=0 query-cache-ttl=0 zone-cache-refresh-interval=0 >"$dir/pdns.conf"
  chown -R pdns: "$dir"
  setsid pdns_server --config-dir="$dir" --socket-dir="$dir" --guardian=no --daemon=no \
    --disable-syslog --write-pid=no --setuid=pdns --setgid=pdns \
    </dev/null >>"$dir/pdns.log" 2>&1 &
  echo $! >"$dir/pid"
  wait_for dig @127.0.0.1 -p "$port" +short +time=1 +tries=1 . SOA
  echo "PowerDNS on 127.0.0.1:$port serving $dir/pdns.sqlite3"
}

case "${1:-}" in
  start)
    [ $# -eq 4 ] || usage
    [ "$4" -lt 32768 ] || { echo "services: use a port below 32768" >&2; exit 2; }
    case "$2" in
      mariadb) start_mariadb "$3" "$4" ;;
      postgres) start_postgres "$3" "$4" ;;
      powerdns) start_powerdns "$3" "$4" ;;
      *) usage ;;
    esac
    ;;
  stop)
    [ $# -eq 2 ] || usage
    kill "$(cat "$2/pid")"
    ;;
  *) usage ;;
esac
