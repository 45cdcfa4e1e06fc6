#!/usr/bin/env bash
# Watchdog and dashboard benchmarks: the daemon (build/yolvanex) on a host of
# its own inside the host-path sandbox, with the recording fakes of the
# daemon tests for the service manager, fuser, df and the MariaDB tools.
#
#   BENCH_CYCLES=60 BENCH_CALLS=50 ./bench/watchdog_dashboard.sh
#
# 1. CPU time (utime + stime from /proc/<pid>/stat) of BENCH_CYCLES forced
#    watchdog runs, per cycle, against a shell script making the same reads
#    with plain tools, and the daemon's resident memory after each cycle
#    (it must not grow from cycle to cycle: the goal is that all the cycles
#    add no more than the first three, printed beside the figures), and how
#    much of it is the daemon's own (anonymous) memory rather than pages of
#    its program and libraries, which the kernel drops and reads again as
#    the machine needs memory. The memory is read once the daemon has gone
#    quiet after each run (BENCH_QUIET_SECONDS, 4 by default), as it is
#    between the cycles of a minute: the server gives back what its requests
#    freed once none has begun for 2 s (on a tick of 1 s), and until then the
#    thread that answered the run still holds its connection's buffers. The
#    figure read right after the answer is printed beside it. With
#    BENCH_SMAPS_DIR set, the daemon's /proc/<pid>/smaps after the third and
#    the last cycle are kept there, to tell which mappings grew.
# 2. Latency of GET /api/dashboard/realtime-stats and GET /api/dashboard
#    (median of BENCH_CALLS) against the same reads done by the shell.
# It prints the figures and their ratios; it never fails on a slow figure.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
. bench/lib/daemon_session.sh
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}

if [ "${1:-}" != "--inside" ]; then
  bench_require "curl sqlite3 sha256sum python3" "$daemon_bin" "$fake_bin"
  bench_exec_in_sandbox "$0" "$daemon_bin" "$fake_bin" /usr/bin/systemctl /usr/bin/fuser /usr/bin/df \
    /usr/bin/mysqladmin /usr/bin/mysql /usr/bin/certbot
fi

cycles=${BENCH_CYCLES:-60}
calls=${BENCH_CALLS:-50}
quiet_seconds=${BENCH_QUIET_SECONDS:-4}
store=/var/lib/yolvanex/db
mkdir -p "$store"

bench_start_daemon "$daemon_bin"
bench_admin_session "$store"
get() {
  curl -sk --fail -o /dev/null -H "Host: 127.0.0.1:$port" -b "__Host-yolvanex_session=$cookie" \
    "https://127.0.0.1:$port$1"
}
csrf=$(bench_csrf /api/auth/me)
forced_run() {
  curl -sk --fail -o /dev/null -m 300 -X POST -H "Host: 127.0.0.1:$port" \
    -H "Origin: https://127.0.0.1:$port" -H "X-Yolvanex-CSRF: $csrf" \
    -b "__Host-yolvanex_session=$cookie" "https://127.0.0.1:$port/api/system/watchdog/run"
}

# Clock ticks of the daemon's own CPU time, and its resident KiB, all and
# anonymous.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }
rss_kib() {
  awk '/^VmRSS:/ { rss = $2 } /^RssAnon:/ { anon = $2 } END { print rss, anon }' \
    "/proc/$daemon_pid/status"
}
keep_smaps() {
  [ -z "${BENCH_SMAPS_DIR:-}" ] || cp "/proc/$daemon_pid/smaps" "$BENCH_SMAPS_DIR/smaps.$1"
}

forced_run # the first run loads what later runs reuse
read -r start_answered _ < <(rss_kib)
sleep "$quiet_seconds"
rss=() anon=() answered=() run_ticks=0
read -r start_rss start_anon < <(rss_kib)
for cycle in $(seq "$cycles"); do
  # Only the runs' own CPU time: the minute's own cycles may fall in the
  # quiet waits.
  t0=$(cpu_ticks)
  forced_run
  t1=$(cpu_ticks)
  run_ticks=$((run_ticks + t1 - t0))
  read -r r _ < <(rss_kib)
  answered+=("$r")
  sleep "$quiet_seconds"
  read -r r a < <(rss_kib)
  rss+=("$r") anon+=("$a")
  if [ "$cycle" = 3 ] || [ "$cycle" = "$cycles" ]; then keep_smaps "$cycle"; fi
done

# The same reads with plain tools, timed by the CPU time of their processes.
shell_cycle() {
  for unit in lsws mariadb postfix dovecot pdns redis-server; do
    systemctl is-active "$unit" >/dev/null 2>&1 || true
  done
  ps -eo pid,stat,etimes,comm >/dev/null
  df -Pk >/dev/null 2>&1 || true
  for db in "$store"/*.db; do sqlite3 "$db" 'PRAGMA quick_check' >/dev/null; done
  cat /proc/meminfo >/dev/null
}
export -f shell_cycle
export store
shell_seconds=$(python3 - "$cycles" <<'PY'
import resource, subprocess, sys
for _ in range(int(sys.argv[1])):
    subprocess.run(["bash", "-c", "shell_cycle"], check=True)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(usage.ru_utime + usage.ru_stime)
PY
)
python3 - "$run_ticks" "$(getconf CLK_TCK)" "$cycles" "$shell_seconds" \
  "$start_rss" "${rss[*]}" "$start_anon" "${anon[*]}" "$start_answered" "${answered[*]}" <<'PY'
import sys
ticks, hz, cycles, shell = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
start_rss, rss = int(sys.argv[5]), [int(x) for x in sys.argv[6].split()]
start_anon, anon = int(sys.argv[7]), [int(x) for x in sys.argv[8].split()]
start_answered, answered = int(sys.argv[9]), [int(x) for x in sys.argv[10].split()]
ours = ticks / hz / cycles * 1000
theirs = shell / cycles * 1000
print("watchdog cycle CPU: daemon %.1f ms, shell %.1f ms, ratio %.2f" % (ours, theirs, ours / theirs))
print("watchdog RSS added after %d cycles: %d KiB (per cycle: %s)"
      % (cycles, rss[-1] - start_rss, " ".join(str(r - start_rss) for r in rss)))
added = lambda n: rss[min(n, len(rss)) - 1] - start_rss
print("watchdog RSS added after 3, 10 and %d cycles: %d, %d and %d KiB"
      % (cycles, added(3), added(10), added(cycles)))
# A ratio means nothing once the first three gave memory back.
ratio = "%.2f" % (added(cycles) / added(3)) if added(3) > 0 else "n/a"
print("watchdog RSS added by cycles 4 to %d beyond the first 3: %d KiB (goal <= 0), "
      "all against the first 3: ratio %s (goal <= 1.0)" % (cycles, added(cycles) - added(3), ratio))
anon_added = lambda n: anon[min(n, len(anon)) - 1] - start_anon
print("watchdog anonymous RSS added after 3, 10 and %d cycles: %d, %d and %d KiB"
      % (cycles, anon_added(3), anon_added(10), anon_added(cycles)))
at_answer = lambda n: answered[min(n, len(answered)) - 1] - start_answered
print("watchdog RSS read right after each answer instead, added after 3, 10 and %d cycles: "
      "%d, %d and %d KiB" % (cycles, at_answer(3), at_answer(10), at_answer(cycles)))
PY

shell_realtime() { head -1 /proc/stat >/dev/null; sleep 0.1; head -1 /proc/stat >/dev/null;
  cat /proc/meminfo >/dev/null; df -Pk / >/dev/null 2>&1 || true; }
shell_counts() {
  sqlite3 "$store/system.db" 'SELECT count(*) FROM users' >/dev/null
  sqlite3 "$store/web.db" 'SELECT count(*) FROM domains' >/dev/null
  sqlite3 "$store/database.db" 'SELECT count(*) FROM db_instances' >/dev/null
  sqlite3 "$store/mail.db" 'SELECT count(*) FROM mailboxes' >/dev/null
}
for pair in "/api/dashboard/realtime-stats shell_realtime" "/api/dashboard shell_counts"; do
  set -- $pair
  ours=() theirs=()
  for _ in $(seq "$calls"); do
    t0=$(date +%s%N); get "$1"; t1=$(date +%s%N)
    ours+=("$(ms "$t0" "$t1")")
    t0=$(date +%s%N); "$2"; t1=$(date +%s%N)
    theirs+=("$(ms "$t0" "$t1")")
  done
  python3 - "${ours[*]}" "${theirs[*]}" "$1" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in sys.argv[1].split())
theirs = statistics.median(float(x) for x in sys.argv[2].split())
print("GET %s: daemon %.1f ms, shell %.1f ms, ratio %.2f (median)" % (sys.argv[3], ours, theirs, ours / theirs))
PY
done
