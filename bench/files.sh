#!/usr/bin/env bash
# File manager benchmarks: the daemon (build/yolvanex) lists a folder of
# BENCH_FILES (10000) files through GET /api/files/list over HTTPS, against
# `ls -la` of the same folder; packs a folder of BENCH_ZIP_MIB (200) MiB of
# mixed files (text and incompressible data) through POST /api/files/zip,
# against `zip -r -5` of the same folder; extracts that archive through POST
# /api/files/unzip, against `unzip -q` of the same archive; and sends a file of
# BENCH_DOWNLOAD_MIB (256) MiB through GET /api/files/download, against nginx
# serving the same file with the same certificate, over HTTP/1.1 and HTTP/2;
# and receives a file of BENCH_UPLOAD_MIB (128) MiB through POST
# /api/files/upload, reporting how far the daemon's resident memory rose
# above where it was before (its peak, VmHWM, reset first); all in the same
# run. The daemon's sites root is a fixed host path, so
# everything runs inside the host-path sandbox (yol_sandbox_run): nothing is
# written to the host's /srv or /var/lib.
#
#   BENCH_FILES=10000 BENCH_ROUNDS=7 BENCH_ZIP_MIB=200 BENCH_ZIP_ROUNDS=3 \
#     BENCH_DOWNLOAD_MIB=256 BENCH_DOWNLOAD_ROUNDS=5 BENCH_UPLOAD_MIB=128 ./bench/files.sh
#
# Each figure is the median of its rounds, ours and the peer's taken
# alternately so that a change in the machine's load hits both alike. Prints
# both medians and the daemon's time as a multiple of the peer's (for the
# download, the throughputs and ours as a share of nginx's). It measures; it
# never fails on a slow figure.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
. bench/lib/daemon_session.sh
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}

if [ "${1:-}" != "--inside" ]; then
  bench_require "curl sqlite3 sha256sum python3 zip unzip nginx openssl" "$daemon_bin" "$fake_bin"
  # The daemon seeds its first administrator's Linux account at start: the
  # account files are a copy of the host's.
  bench_exec_in_sandbox "$0" "$daemon_bin" "$fake_bin" /usr/bin/systemctl
fi

# Prints LABEL with the medians of the rounds in `ours` and `theirs`
# (milliseconds) and ours as a multiple of theirs, and the goal when given.
#   report LABEL OURS_NAME THEIRS_NAME [GOAL]
report() {
  python3 - "$1" "$2" "$3" "${ours[*]}" "${theirs[*]}" "${4:-}" <<'PY'
import statistics, sys
label, us, them = sys.argv[1:4]
ours = statistics.median(float(x) for x in sys.argv[4].split())
theirs = statistics.median(float(x) for x in sys.argv[5].split())
goal = " (goal <= %s)" % sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else ""
print("%s: %s %.1f ms, %s %.1f ms, ratio %.2f%s" % (label, us, ours, them, theirs, ours / theirs, goal))
PY
}

files=${BENCH_FILES:-10000}
rounds=${BENCH_ROUNDS:-7}
folder=/srv/yolvanex/sites/bench.example/public_html/many
store=/var/lib/yolvanex/db
mkdir -p "$folder" "$store"
python3 - "$folder" "$files" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(folder, "file-%05d.php" % i), "w") as f:
        f.write("<?php echo %d;\n" % i)
PY

# The daemon and nginx present one certificate.
work=$YOL_SANDBOX_DIR/bench
mkdir -p "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
bench_start_daemon "$daemon_bin" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
bench_admin_session "$store"

list() {
  curl -sk --fail -o "$YOL_SANDBOX_DIR/list.json" -H "Host: 127.0.0.1:$port" \
    -b "__Host-yolvanex_session=$cookie" \
    "https://127.0.0.1:$port/api/files/list?folder_id=bench.example/public_html/many"
}
list
got=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["data"]))' \
  "$YOL_SANDBOX_DIR/list.json")
[ "$got" = "$files" ] || { echo "bench: the listing had $got entries, not $files" >&2; exit 1; }

ours=() theirs=()
for _ in $(seq "$rounds"); do
  t0=$(date +%s%N); list; t1=$(date +%s%N)
  ours+=("$(ms "$t0" "$t1")")
  t0=$(date +%s%N); ls -la "$folder" >/dev/null; t1=$(date +%s%N)
  theirs+=("$(ms "$t0" "$t1")")
done
report "files list of $files entries" /api/files/list "ls -la" 1.2

# Packing: a folder of 1 MiB files, every other one text and the others
# random bytes, so that deflate has both kinds of work.
zip_mib=${BENCH_ZIP_MIB:-200}
zip_rounds=${BENCH_ZIP_ROUNDS:-3}
packed=/srv/yolvanex/sites/bench.example/public_html/packed
mkdir -p "$packed"
python3 - "$packed" "$zip_mib" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
line = b"<?php echo 'a line of a website file that compresses well';\n"
for i in range(n):
    with open(os.path.join(folder, "part-%04d.%s" % (i, "bin" if i % 2 else "php")), "wb") as f:
        f.write(os.urandom(1 << 20) if i % 2 else (line * ((1 << 20) // len(line) + 1))[: 1 << 20])
PY
# The archive goes to the website's runtime account.
useradd -M -d /srv/yolvanex/sites/bench.example -s /usr/sbin/nologin bench_site
sqlite3 "$store/web.db" "INSERT INTO domains (domain, document_root, runtime_username, user_id)
  VALUES ('bench.example', '/srv/yolvanex/sites/bench.example/public_html', 'bench_site', 1);"
csrf=$(bench_csrf "/api/files/list?folder_id=bench.example")
pack() {
  curl -sk --fail -o /dev/null -H "Host: 127.0.0.1:$port" -H "Content-Type: application/json" \
    -H "Origin: https://127.0.0.1:$port" -H "X-Yolvanex-CSRF: $csrf" \
    -b "__Host-yolvanex_session=$cookie" \
    --data '{"item_ids":["bench.example/public_html/packed"],"folder_id":"bench.example","name":"ours.zip"}' \
    "https://127.0.0.1:$port/api/files/zip"
}
ours=() theirs=()
for _ in $(seq "$zip_rounds"); do
  rm -f /srv/yolvanex/sites/bench.example/ours.zip "$YOL_SANDBOX_DIR/theirs.zip"
  t0=$(date +%s%N); pack; t1=$(date +%s%N)
  ours+=("$(ms "$t0" "$t1")")
  t0=$(date +%s%N); (cd "$packed/.." && zip -qr -5 "$YOL_SANDBOX_DIR/theirs.zip" packed); t1=$(date +%s%N)
  theirs+=("$(ms "$t0" "$t1")")
done
report "files zip of $zip_mib MiB" /api/files/zip "zip -r -5"

# Extracting: the archive the daemon packed, against unzip of the same
# archive onto the same file system.
archive=/srv/yolvanex/sites/bench.example/ours.zip
rm -f "$YOL_SANDBOX_DIR/theirs.zip"
unpacked=/srv/yolvanex/sites/bench.example/public_html/unpacked
unpack() {
  curl -sk --fail -o /dev/null -H "Host: 127.0.0.1:$port" -H "Content-Type: application/json" \
    -H "Origin: https://127.0.0.1:$port" -H "X-Yolvanex-CSRF: $csrf" \
    -b "__Host-yolvanex_session=$cookie" \
    --data '{"item_id":"bench.example/ours.zip","folder_id":"bench.example/public_html","name":"unpacked"}' \
    "https://127.0.0.1:$port/api/files/unzip"
}
ours=() theirs=()
for _ in $(seq "$zip_rounds"); do
  rm -rf "$unpacked" /srv/yolvanex/theirs-unzip
  t0=$(date +%s%N); unpack; t1=$(date +%s%N)
  ours+=("$(ms "$t0" "$t1")")
  t0=$(date +%s%N); unzip -q "$archive" -d /srv/yolvanex/theirs-unzip; t1=$(date +%s%N)
  theirs+=("$(ms "$t0" "$t1")")
done
diff -r "$unpacked" /srv/yolvanex/theirs-unzip >/dev/null ||
  { echo "bench: the two extractions differ" >&2; exit 1; }
rm -rf "$unpacked" /srv/yolvanex/theirs-unzip
report "files unzip of $zip_mib MiB" /api/files/unzip "unzip -q"
rm -rf "$packed" "$archive"

# Downloading: one large file from the daemon and from nginx, with the same
# certificate and TLS policy, over each protocol.
download_mib=${BENCH_DOWNLOAD_MIB:-256}
download_rounds=${BENCH_DOWNLOAD_ROUNDS:-5}
big=/srv/yolvanex/sites/bench.example/public_html/big.bin
head -c "$((download_mib << 20))" /dev/urandom >"$big"
nginx_port=$(bench_free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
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
    location = /big.bin { default_type application/octet-stream; alias $big; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" "$daemon_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  curl -sk -o /dev/null -r 0-0 "https://127.0.0.1:$nginx_port/big.bin" && break
  sleep 0.05
done
ours_url="https://127.0.0.1:$port/api/files/download?item_id=bench.example/public_html/big.bin"
nginx_url="https://127.0.0.1:$nginx_port/big.bin"
# Prints the seconds one download of URL over PROTOCOL took, after checking
# that every byte came.
#   fetch PROTOCOL URL
fetch() {
  local got
  got=$(curl -sk --fail "$1" -o /dev/null -w '%{size_download} %{time_total}' \
    -H "Host: 127.0.0.1:$port" -b "__Host-yolvanex_session=$cookie" "$2")
  [ "${got%% *}" = "$((download_mib << 20))" ] ||
    { echo "bench: a download of $2 had ${got%% *} bytes" >&2; exit 1; }
  echo "${got#* }"
}
for protocol in --http1.1 --http2; do
  ours=() theirs=()
  for _ in $(seq "$download_rounds"); do
    ours+=("$(fetch "$protocol" "$ours_url")")
    theirs+=("$(fetch "$protocol" "$nginx_url")")
  done
  python3 - "${ours[*]}" "${theirs[*]}" "$download_mib" "${protocol#--}" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in sys.argv[1].split())
theirs = statistics.median(float(x) for x in sys.argv[2].split())
mib = float(sys.argv[3])
print("files download of %s MiB over %s: /api/files/download %.0f MiB/s, nginx %.0f MiB/s, "
      "share of nginx %.2f" % (sys.argv[3], sys.argv[4], mib / ours, mib / theirs, theirs / ours))
PY
done
rm -f "$big"

# Uploading: the peak of the daemon's resident memory while it receives one
# large file, over what it held before. At most 32 MiB of a request is kept
# in memory; the rest goes to a temporary file.
upload_mib=${BENCH_UPLOAD_MIB:-128}
head -c "$((upload_mib << 20))" /dev/urandom >"$work/upload.bin"
status_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$daemon_pid/status"; }
echo 5 >"/proc/$daemon_pid/clear_refs" # the peak starts again from the current size
before=$(status_kib VmRSS)
curl -sk --fail -o "$YOL_SANDBOX_DIR/upload.json" -H "Host: 127.0.0.1:$port" \
  -H "Origin: https://127.0.0.1:$port" -H "X-Yolvanex-CSRF: $csrf" \
  -b "__Host-yolvanex_session=$cookie" -F "files=@$work/upload.bin;filename=upload.bin" \
  "https://127.0.0.1:$port/api/files/upload?folder_id=bench.example/public_html"
peak=$(status_kib VmHWM)
cmp -s "$work/upload.bin" /srv/yolvanex/sites/bench.example/public_html/upload.bin ||
  { echo "bench: the uploaded file differs from the one sent" >&2; exit 1; }
python3 -c 'import sys; mib, before, peak = sys.argv[1:]
print("files upload of %s MiB: peak resident memory +%.1f MiB (goal <= +36 MiB)"
      % (mib, (int(peak) - int(before)) / 1024))' "$upload_mib" "$before" "$peak"
rm -f "$work/upload.bin" /srv/yolvanex/sites/bench.example/public_html/upload.bin
