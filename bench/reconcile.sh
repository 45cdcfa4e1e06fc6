#!/usr/bin/env bash
# Web-server reconcile benchmark: one run over BENCH_SITES (200) served
# websites against `cp -a` of the generated tree plus `sync`, in the same run
# (see bench/reconcile.cc), then the same over BENCH_MANY_SITES (1 000) in a
# fresh sandbox, and how the reconcile's time grows with the websites. The
# reconcile writes fixed host paths, so it runs inside the host-path sandbox,
# with fakes for the server's test and restart.
#
#   BENCH_SITES=200 BENCH_MANY_SITES=1000 BENCH_ROUNDS=5 ./bench/reconcile.sh
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
driver=${BENCH_RECONCILE:-$root/build/yol_bench_reconcile}
fake_bin=${BENCH_FAKE:-$root/build/yol_sandbox_fake}
sandbox_run=${BENCH_SANDBOX_RUN:-$root/build/yol_sandbox_run}
for bin in "$driver" "$fake_bin" "$sandbox_run"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing (make build)" >&2; exit 1; }
done
sites=${BENCH_SITES:-200}
many=${BENCH_MANY_SITES:-1000}

# Prints the driver's report for SITES websites; its median seconds land in
# the variable named by the second argument.
reconcile() {
  local out
  out=$(BENCH_SITES=$1 "$sandbox_run" --fake-bin "$fake_bin" \
    --fake /usr/bin/systemctl --fake /usr/local/lsws/bin/openlitespeed -- "$driver")
  printf '%s\n' "$out"
  printf -v "$2" '%s' "$(printf '%s\n' "$out" | sed -n 's/^reconcile of .*: \([0-9.]*\) s .*/\1/p')"
}

reconcile "$sites" few
echo "  (goal: reconcile / copy <= 3x at $sites websites)"
reconcile "$many" lots
python3 -c 'import sys; f, m, a, b = sys.argv[1:]
print("reconcile of %s websites / of %s: %.2fx (goal <= 5.5x at 1000 / 200: linear)"
      % (b, a, float(m) / float(f)))' "$few" "$lots" "$sites" "$many"
