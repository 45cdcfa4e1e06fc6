#!/usr/bin/env bash
# File manager benchmarks: the daemon (build/yolvanex) lists a folder of
# BENCH_FILES (10000) files through GET /api/files/list over HTTPS, against
# `ls -la` of the same folder, and packs a folder of BENCH_ZIP_MIB (200) MiB of
# mixed files (text and incompressible data) through POST /api/files/zip,
# against `zip -r -5` of the same folder, in the same run. The daemon's sites root is a
# fixed host path, so everything runs inside the host-path sandbox
# (tests/sandbox/run): nothing is written to the host's /srv or /var/lib.
#
#   BENCH_FILES=10000 BENCH_ROUNDS=7 BENCH_ZIP_MIB=200 BENCH_ZIP_ROUNDS=3 ./bench/files.sh
#
# Each figure is the median of BENCH_ROUNDS rounds, the two taken alternately
# so that a change in the machine's load hits both alike. Prints both medians
# and the daemon's time as a multiple of ls's. It measures; it never fails on
# a slow figure.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
. bench/lib/daemon_session.sh
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}

if [ "${1:-}" != "--inside" ]; then
  bench_require "curl sqlite3 sha256sum python3 zip" "$daemon_bin" "$fake_bin"
  # The daemon seeds its first administrator's Linux account at start: the
  # account files are a copy of the host's.
  exec "$root/tests/sandbox/run" --fake-bin "$fake_bin" --fake /usr/bin/systemctl \
    --overlay /etc --tree /home --tree /var/log \
    -- env BENCH_DAEMON="$daemon_bin" bash "$0" --inside
fi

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

bench_start_daemon "$daemon_bin"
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
python3 - "${ours[*]}" "${theirs[*]}" "$files" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in sys.argv[1].split())
theirs = statistics.median(float(x) for x in sys.argv[2].split())
print("files list of %s entries: /api/files/list %.1f ms, ls -la %.1f ms, ratio %.2f"
      % (sys.argv[3], ours, theirs, ours / theirs))
PY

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
python3 - "${ours[*]}" "${theirs[*]}" "$zip_mib" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in sys.argv[1].split())
theirs = statistics.median(float(x) for x in sys.argv[2].split())
print("files zip of %s MiB: /api/files/zip %.1f ms, zip -r -5 %.1f ms, ratio %.2f"
      % (sys.argv[3], ours, theirs, ours / theirs))
PY
