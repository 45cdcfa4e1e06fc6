# Sourced by the benchmarks that drive the real daemon inside the host-path
# sandbox: checking the tools, starting the daemon on a loopback port, a signed
# in administrator's browser session and its CSRF token.

# Stops the benchmark when a tool or a built program it needs is missing.
bench_require() {
  local tool bin
  for tool in $1; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
  done
  shift
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "bench: $bin is missing (make build)" >&2; exit 1; }
  done
}

# Prints a free loopback port below 32768.
bench_free_port() {
  python3 -c 'import random, socket
for _ in range(200):
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        s.close()'
}

# Runs SCRIPT again with --inside in the host-path sandbox, as the daemon tests
# run: a private /etc, scratch temporary, home, log and nginx trees, and a
# recording fake at each of PROGRAMS, and the further options of the array
# bench_sandbox_options when it is set. FAKE_BIN is the fakes' program (the
# sandbox's own program, yol_sandbox_run, is beside it) and
# DAEMON is handed on as BENCH_DAEMON. Never returns.
#   bench_exec_in_sandbox SCRIPT DAEMON FAKE_BIN PROGRAM...
bench_exec_in_sandbox() {
  local script=$1 daemon=$2 fake_bin=$3 program tree
  shift 3
  local -a fakes=() trees=()
  for program in "$@"; do fakes+=(--fake "$program"); done
  for tree in /tmp /var/tmp /home /var/log /var/lib/nginx; do trees+=(--tree "$tree"); done
  exec "$(dirname "$fake_bin")/yol_sandbox_run" --fake-bin "$fake_bin" "${fakes[@]}" \
    --overlay /etc "${trees[@]}" "${bench_sandbox_options[@]}" -- \
    env BENCH_DAEMON="$daemon" bash "$script" --inside
}

# Starts DAEMON serving on a free loopback port below 32768 on a host of its own,
# with the further FLAGS, and waits until it answers /healthz. Sets `port` and
# `daemon_pid`; the daemon is stopped when the benchmark exits, by the caller's
# own exit trap when it has one (which must then stop `daemon_pid` itself, as
# it stops the servers it started) or else by one set here.
#   bench_start_daemon DAEMON [FLAG...]
bench_start_daemon() {
  port=$(bench_free_port)
  YOLVANEX_PANEL_NEIGHBOUR=NATIVE YOLVANEX_LOG_FORMAT=json "$1" serve --port "$port" "${@:2}" \
    >"$YOL_SANDBOX_DIR/daemon.out" 2>"$YOL_SANDBOX_DIR/daemon.err" &
  daemon_pid=$!
  if [ -z "$(trap -p EXIT)" ]; then
    trap 'kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true' EXIT
  fi
  local _
  for _ in $(seq 200); do
    curl -sk -o /dev/null "https://127.0.0.1:$port/healthz" && return 0
    sleep 0.05
  done
  echo "bench: the daemon did not answer on port $port (see $YOL_SANDBOX_DIR/daemon.err)" >&2
  exit 1
}

# A browser session of the administrator in the System store under STORE, as a
# login leaves it. Sets `cookie`.
bench_admin_session() {
  cookie=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  local hash now
  hash=$(printf %s "$cookie" | sha256sum | cut -d' ' -f1)
  now=$(date +%s)
  sqlite3 "$1/system.db" "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at,
    last_seen, created_at) SELECT '$hash', id, 'https://127.0.0.1:$port', $now + 3600, $now, $now
    FROM users WHERE role = 'admin' LIMIT 1;"
}

# Prints the CSRF token the daemon hands the session on a GET of PATH.
bench_csrf() {
  curl -sk -D - -o /dev/null -H "Host: 127.0.0.1:$port" -b "__Host-yolvanex_session=$cookie" \
    "https://127.0.0.1:$port$1" | tr -d '\r' | sed -n 's/^[Xx]-[Yy]olvanex-[Cc][Ss][Rr][Ff]: //p'
}

# Milliseconds between two `date +%s%N` readings.
ms() { python3 -c 'import sys; print("%.2f" % ((int(sys.argv[2]) - int(sys.argv[1])) / 1e6))' "$1" "$2"; }
