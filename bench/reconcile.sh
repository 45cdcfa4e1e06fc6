#!/usr/bin/env bash
# Web-server reconcile benchmark: one run over BENCH_SITES (200) served
# websites against `cp -a` of the generated tree plus `sync`, in the same run
# (see bench/reconcile.cc). The reconcile writes fixed host paths, so it runs
# inside the host-path sandbox, with fakes for the server's test and restart.
#
#   BENCH_SITES=200 BENCH_ROUNDS=5 ./bench/reconcile.sh
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
driver=${BENCH_RECONCILE:-$root/build/yol_bench_reconcile}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}
sandbox_run=${BENCH_SANDBOX_RUN:-$root/build/yol_sandbox_run}
for bin in "$driver" "$fake_bin" "$sandbox_run"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing (make build)" >&2; exit 1; }
done
exec "$sandbox_run" --fake-bin "$fake_bin" \
  --fake /usr/bin/systemctl --fake /usr/local/lsws/bin/openlitespeed -- "$driver"
