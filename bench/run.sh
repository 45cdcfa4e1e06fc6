#!/usr/bin/env bash
# HTTPS transport benchmark: our HTTP platform (the test server in
# build/yol_http_testserver) against nginx, both on loopback with the same TLS
# policy, certificate, thread count and answer bytes, measured in one run:
# HTTP/1.1 with wrk over keep-alive connections, HTTP/2 with h2load. Then
# the daemon itself (build/yolvanex) answers a burst of 100000 multiplexed
# HTTP/2 requests for /healthz, which must all succeed, and its chain beside
# nginx; last its resident memory idle, at the peak and after 10 s of quiet.
#
#   BENCH_SECONDS=5 BENCH_ROUNDS=3 BENCH_CONNECTIONS=64 BENCH_THREADS=4 ./bench/run.sh
#
# Each row is the median of BENCH_ROUNDS runs taken alternately against the
# two servers, so that a change in the machine's load hits both alike.
# Prints requests/s, latency and peak RSS for both, and our share of nginx's
# requests/s. It measures; it never fails on a slow figure.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
server_bin=${BENCH_SERVER:-$root/build/yol_http_testserver}
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}

for tool in wrk h2load nginx openssl curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "bench: $server_bin is missing (make build)" >&2; exit 1; }

work=$(mktemp -d /tmp/yol-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib/daemon_session.sh
. "$root/bench/lib/daemon_session.sh"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# Our server.
"$server_bin" --addr "127.0.0.1:$(bench_free_port)" --cert "$work/cert.pem" --key "$work/key.pem" \
  --io-threads "$threads" >"$work/ours.out" 2>"$work/ours.err" &
ours_pid=$!
pids+=("$ours_pid")
for _ in $(seq 100); do grep -qs '^listening' "$work/ours.out" && break; sleep 0.05; done
ours_port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/ours.out")

# nginx serves the very bytes our server answers with.
mkdir -p "$work/www" "$work/nginx"
curl -sk "https://127.0.0.1:$ours_port/static" -o "$work/www/static"
curl -sk "https://127.0.0.1:$ours_port/json" -o "$work/www/json"
nginx_port=$(bench_free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $threads;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $root/bench/lib/nginx_tls.conf;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location = /static { default_type "text/plain; charset=utf-8"; alias $work/www/static; }
    location = /json { default_type application/json; alias $work/www/json; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/static" && break; sleep 0.05; done

cmp -s <(curl -sk "https://127.0.0.1:$nginx_port/static") "$work/www/static" ||
  { echo "bench: nginx does not serve the same bytes" >&2; exit 1; }

# Peak resident memory in KiB of a process and its children.
peak_rss() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    local kb
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# Converts wrk's "1.23ms" / "850.00us" / "1.02s" to milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# A header every request of a run sends (-H "Cookie: ..."), when set.
request_header=()

# run PORT PATH PID NAME -> "rps p50 p99 rss"
run() {
  local port=$1 path=$2 pid=$3 name=$4 out
  wrk "${request_header[@]}" -t "$threads" -c "$connections" -d 2s "https://127.0.0.1:$port$path" >/dev/null
  out=$(wrk "${request_header[@]}" -t "$threads" -c "$connections" -d "${seconds}s" --latency \
    "https://127.0.0.1:$port$path")
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  [ -n "$errors" ] && echo "bench: $name $path: $errors" >&2
  echo "$rps $p50 $p99 $(peak_rss "$pid")"
}

# The row whose requests/s is the median of the lines given on stdin.
median() { sort -g -k1,1 | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }

# compare RUNNER: both servers, each path, rounds taken alternately.
compare() {
  local runner=$1 path i
  for path in /static /json; do
    local ours_rows="" nginx_rows=""
    for i in $(seq "$rounds"); do
      ours_rows+="$($runner "$ours_port" "$path" "$ours_pid" ours)"$'\n'
      nginx_rows+="$($runner "$nginx_port" "$path" "$nginx_pid" nginx)"$'\n'
    done
    read -r o_rps o_a o_b o_rss <<<"$(grep . <<<"$ours_rows" | median)"
    read -r n_rps n_a n_b n_rss <<<"$(grep . <<<"$nginx_rows" | median)"
    printf '%-8s %-7s %12s %10s %10s %12s\n' "$path" ours "$o_rps" "$o_a" "$o_b" "$o_rss"
    printf '%-8s %-7s %12s %10s %10s %12s\n' "$path" nginx "$n_rps" "$n_a" "$n_b" "$n_rss"
    awk -v a="$o_rps" -v b="$n_rps" -v p="$path" \
      'BEGIN { printf "%-8s ratio   %12.2f x nginx requests/s\n", p, a / b }'
  done
}

echo "HTTPS/1.1 keep-alive (wrk), $connections connections, $threads client threads, ${seconds}s per run,"
echo "median of $rounds runs alternating between the servers;"
echo "servers: $threads I/O threads (ours) and $threads workers (nginx $(nginx -v 2>&1 | sed 's|.*/||'))"
printf '%-8s %-7s %12s %10s %10s %12s\n' answer server "requests/s" "p50 ms" "p99 ms" "peak RSS KiB"
compare run

# HTTP/2: h2load reports the mean and spread, not percentiles.
streams=${BENCH_STREAMS:-10}
# run_h2 PORT PATH PID NAME -> "rps mean_ms sd_ms rss"
run_h2() {
  local port=$1 path=$2 pid=$3 name=$4 out
  h2load "${request_header[@]}" -t "$threads" -c "$connections" -m "$streams" -D 2 \
    "https://127.0.0.1:$port$path" >/dev/null
  out=$(h2load "${request_header[@]}" -t "$threads" -c "$connections" -m "$streams" -D "$seconds" \
    "https://127.0.0.1:$port$path")
  local rps mean sd failed
  rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  mean=$(to_ms "$(awk '/^time for request:/ {print $6}' <<<"$out")")
  sd=$(to_ms "$(awk '/^time for request:/ {print $7}' <<<"$out")")
  failed=$(awk '/^requests:/ {print $10 + $12}' <<<"$out")
  [ "${failed:-0}" != 0 ] && echo "bench: $name h2 $path: $failed failed or errored" >&2
  echo "$rps $mean $sd $(peak_rss "$pid")"
}

echo
echo "HTTP/2 (h2load), $connections connections x $streams streams, $threads client threads, ${seconds}s per run,"
echo "median of $rounds runs"
printf '%-8s %-7s %12s %10s %10s %12s\n' answer server "requests/s" "mean ms" "sd ms" "peak RSS KiB"
compare run_h2

# The daemon on a scratch state directory, beside another panel so that it
# changes nothing on the host, with the benchmark's certificate.
if [ ! -x "$daemon_bin" ]; then
  echo "bench: $daemon_bin is missing (make build); /healthz burst skipped" >&2
  exit 0
fi
daemon_port=$(bench_free_port)
mkdir -p "$work/daemon"
env -i PATH="$PATH" HOME="$work/daemon" YOLVANEX_PANEL_NEIGHBOUR=PLESK YOLVANEX_LOG_LEVEL=error \
  "$daemon_bin" serve --db-dir "$work/daemon/db" --port "$daemon_port" \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/daemon/out" 2>"$work/daemon/err" &
daemon_pid=$!
pids+=("$daemon_pid")
for _ in $(seq 200); do curl -sk -o /dev/null "https://127.0.0.1:$daemon_port/healthz" && break; sleep 0.05; done
# status_kib PID FIELD: a VmRSS / VmHWM figure of /proc/PID/status in KiB.
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
sleep 1
rss_idle=$(status_kib "$daemon_pid" VmRSS)
echo
echo "Daemon /healthz over HTTP/2 (h2load -n 100000 -c 64 -m 10):"
out=$(h2load -n 100000 -c 64 -m 10 "https://127.0.0.1:$daemon_port/healthz")
grep -E '^(finished in|requests:|status codes:)' <<<"$out" | sed 's/^/  /'
ok=$(awk '/^status codes:/ {print $3}' <<<"$out")
[ "${ok:-0}" = 100000 ] || echo "bench: daemon /healthz: not every request got 2xx" >&2

# The daemon's own chain: /healthz, and a signed-in read (the session check
# and a store look-up per request), each beside nginx answering the same
# bytes. Safe methods need no CSRF header, so the cookie is all a client
# sends.
creds="$work/daemon/admin_initial_creds"
user=$(sed -n 's/^#   Username: //p' "$creds")
password=$(sed -n 's/^#   Password: //p' "$creds")
curl -sk -D "$work/daemon/login.headers" -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"username\":\"$user\",\"password\":\"$password\"}" "https://127.0.0.1:$daemon_port/api/auth/login"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\);.*/\1/p' "$work/daemon/login.headers" | head -1)
[ -n "$cookie" ] || { echo "bench: could not sign in to the daemon" >&2; exit 1; }
curl -sk "https://127.0.0.1:$daemon_port/healthz" -o "$work/www/healthz"
curl -sk -H "Cookie: $cookie" "https://127.0.0.1:$daemon_port/api/auth/me" -o "$work/www/me"
grep -q '"success":true' "$work/www/me" || { echo "bench: /api/auth/me refused the session" >&2; exit 1; }

nginx2_port=$(bench_free_port)
mkdir -p "$work/nginx2"
sed -e "s|listen 127.0.0.1:$nginx_port |listen 127.0.0.1:$nginx2_port |" \
  -e "s|$work/nginx/|$work/nginx2/|g" \
  -e "s|location = /static .*|location = /healthz { default_type application/json; alias $work/www/healthz; }|" \
  -e "s|location = /json .*|location = /api/auth/me { default_type application/json; alias $work/www/me; }|" \
  "$work/nginx/nginx.conf" >"$work/nginx2/nginx.conf"
nginx -p "$work/nginx2" -c "$work/nginx2/nginx.conf" -e "$work/nginx2/error.log" &
nginx2_pid=$!
pids+=("$nginx2_pid")
for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$nginx2_port/healthz" && break; sleep 0.05; done

# compare_daemon RUNNER: the daemon and nginx on both paths, rounds taken
# alternately; then the signed-in read's share of the daemon's /healthz.
compare_daemon() {
  local runner=$1 path i healthz_rps=""
  for path in /healthz /api/auth/me; do
    request_header=()
    [ "$path" = /api/auth/me ] && request_header=(-H "Cookie: $cookie")
    local ours_rows="" nginx_rows=""
    for i in $(seq "$rounds"); do
      ours_rows+="$($runner "$daemon_port" "$path" "$daemon_pid" daemon)"$'\n'
      nginx_rows+="$($runner "$nginx2_port" "$path" "$nginx2_pid" nginx)"$'\n'
    done
    read -r o_rps o_a o_b o_rss <<<"$(grep . <<<"$ours_rows" | median)"
    read -r n_rps n_a n_b n_rss <<<"$(grep . <<<"$nginx_rows" | median)"
    printf '%-13s %-7s %12s %10s %10s %12s\n' "$path" daemon "$o_rps" "$o_a" "$o_b" "$o_rss"
    printf '%-13s %-7s %12s %10s %10s %12s\n' "$path" nginx "$n_rps" "$n_a" "$n_b" "$n_rss"
    awk -v a="$o_rps" -v b="$n_rps" -v p="$path" \
      -v goal="$( [ "$path" = /healthz ] && echo " (goal >= 1.0)")" \
      'BEGIN { printf "%-13s ratio   %12.2f x nginx requests/s%s\n", p, a / b, goal }'
    if [ -z "$healthz_rps" ]; then
      healthz_rps=$o_rps
    else
      awk -v a="$o_rps" -v b="$healthz_rps" \
        'BEGIN { printf "%-13s ratio   %12.2f x the daemon'"'"'s /healthz requests/s\n", "signed-in", a / b }'
    fi
  done
  request_header=()
}

echo
echo "The daemon's chain over HTTPS/1.1 (wrk), $connections connections, median of $rounds runs"
printf '%-13s %-7s %12s %10s %10s %12s\n' answer server "requests/s" "p50 ms" "p99 ms" "peak RSS KiB"
compare_daemon run
echo
echo "The daemon's chain over HTTP/2 (h2load), $connections connections x $streams streams, median of $rounds runs"
printf '%-13s %-7s %12s %10s %10s %12s\n' answer server "requests/s" "mean ms" "sd ms" "peak RSS KiB"
compare_daemon run_h2

# What the daemon keeps after the bursts: memory must go back once it is quiet.
rss_peak=$(status_kib "$daemon_pid" VmHWM)
sleep 10
rss_quiet=$(status_kib "$daemon_pid" VmRSS)
echo "Daemon resident memory (KiB): idle $rss_idle, peak $rss_peak, after 10 s of quiet $rss_quiet"
