#!/usr/bin/env bash
# Website storage benchmark: the daemon (build/yolvanex) walks a document root
# of BENCH_STORAGE_FILES (200000) small files in BENCH_STORAGE_DIRS (2000)
# folders through GET /api/domains/{id}/storage over HTTPS, against `du -sb`
# and `find -type f | wc -l` of the same tree, in the same run. The sites root
# is a fixed host path, so everything runs inside the host-path sandbox.
#
#   BENCH_STORAGE_FILES=200000 BENCH_STORAGE_DIRS=2000 BENCH_ROUNDS=7 ./bench/storage.sh
#
# Each figure is the median of BENCH_ROUNDS rounds, the three taken in turn
# so that a change in the machine's load hits them alike. The walk answers
# within its 2 s bound only when it keeps up with du; the answer's
# `complete` says whether it did. It measures; it never fails on a slow
# figure.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
. bench/lib/daemon_session.sh
daemon_bin=${BENCH_DAEMON:-$root/build/yolvanex}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}

if [ "${1:-}" != "--inside" ]; then
  bench_require "curl sqlite3 sha256sum python3 du find" "$daemon_bin" "$fake_bin"
  bench_exec_in_sandbox "$0" "$daemon_bin" "$fake_bin" /usr/bin/systemctl
fi

files=${BENCH_STORAGE_FILES:-200000}
dirs=${BENCH_STORAGE_DIRS:-2000}
rounds=${BENCH_ROUNDS:-7}
docroot=/srv/yolvanex/sites/bench.example/public_html
store=/var/lib/yolvanex/db
mkdir -p "$docroot" "$store"
python3 - "$docroot" "$files" "$dirs" <<'PY'
import os, sys
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    os.mkdir(os.path.join(root, "dir-%04d" % d))
for i in range(files):
    with open(os.path.join(root, "dir-%04d" % (i % dirs), "file-%06d.php" % i), "w") as f:
        f.write("<?php echo %d;\n" % i)
PY

bench_start_daemon "$daemon_bin"
bench_admin_session "$store"
id=$(sqlite3 "$store/web.db" "INSERT INTO domains (domain, document_root, user_id)
  VALUES ('bench.example', '$docroot', 1) RETURNING id;")

storage() {
  curl -sk --fail -o "$YOL_SANDBOX_DIR/storage.json" -H "Host: 127.0.0.1:$port" \
    -b "__Host-yolvanex_session=$cookie" "https://127.0.0.1:$port/api/domains/$id/storage"
}
storage
read -r got complete < <(python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))["data"]; print(d["files"], str(d["complete"]).lower())' \
  "$YOL_SANDBOX_DIR/storage.json")
[ "$got" = "$files" ] || echo "bench: the walk counted $got of $files files (complete $complete)" >&2

ours=() du=() find=() whole=0
for _ in $(seq "$rounds"); do
  t0=$(date +%s%N); storage; t1=$(date +%s%N)
  ours+=("$(ms "$t0" "$t1")")
  grep -q '"complete":true' "$YOL_SANDBOX_DIR/storage.json" && whole=$((whole + 1))
  t0=$(date +%s%N); du -sb "$docroot" >/dev/null; t1=$(date +%s%N)
  du+=("$(ms "$t0" "$t1")")
  t0=$(date +%s%N); find "$docroot" -type f | wc -l >/dev/null; t1=$(date +%s%N)
  find+=("$(ms "$t0" "$t1")")
done
python3 - "${ours[*]}" "${du[*]}" "${find[*]}" "$files" "$dirs" "$whole" "$rounds" <<'PY'
import statistics, sys
ours, du, find = (statistics.median(float(x) for x in a.split()) for a in sys.argv[1:4])
print("site storage of %s files in %s folders: /api/domains/{id}/storage %.1f ms, du -sb %.1f ms "
      "(ratio %.2f), find -type f | wc -l %.1f ms (ratio %.2f); complete in %s of %s rounds"
      % (sys.argv[4], sys.argv[5], ours, du, ours / du, find, ours / find, sys.argv[6],
         sys.argv[7]))
PY
