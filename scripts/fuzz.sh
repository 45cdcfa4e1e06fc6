#!/usr/bin/env bash
# Runs every fuzz harness of the fuzz tree (build-fuzz, the `fuzz` preset)
# for FUZZ_SECONDS each, FUZZ_JOBS at a time; one input running longer than
# FUZZ_TIMEOUT seconds (1) counts as a hang. New interesting inputs go to
# build-fuzz/corpus/<name>/ (the in-tree seeds of tests/fuzz/corpus are only
# read), inputs that crash, hang past one second, leak, grow past 2 GiB or
# trip a sanitizer (a harness may set tighter limits of its own, see
# tests/fuzz/CMakeLists.txt)
# to build-fuzz/crashes/<name>-*, each run's output to
# build-fuzz/logs/<name>.log. Ends with one line per harness (executions
# per second, coverage, features) and fails when any harness found a fault.
# Harnesses named as arguments run alone.
set -uo pipefail

cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
timeout=${FUZZ_TIMEOUT:-1}
out=build-fuzz

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "${BUILD_JOBS:-3}" || exit 1
mkdir -p "$out/crashes" "$out/logs"

run_one() {
  local name=$1 binary=$2 seeds=$3 dict=$4 rss=$5 limit=$6
  local corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  [ "$rss" = - ] && rss=2048
  [ "$limit" = - ] && limit=$timeout
  local args=(-max_total_time="$seconds" -timeout="$limit" -rss_limit_mb="$rss" -print_final_stats=1
              -artifact_prefix="$out/crashes/$name-")
  [ "$dict" != - ] && args+=(-dict="$dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 llvm-symbolizer | head -1)} \
    "$binary" "${args[@]}" "$corpus" "$seeds" >"$out/logs/$name.log" 2>&1
}

status=0
running=0
names=()
while read -r name binary seeds dict rss limit; do
  [ -z "$name" ] && continue
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  names+=("$name")
  run_one "$name" "$binary" "$seeds" "$dict" "$rss" "$limit" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done <"$out/fuzz-harnesses.txt"
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

for name in "${names[@]}"; do
  log="$out/logs/$name.log"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(grep -E 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  printf '%-16s %s exec/s; %s\n' "$name" "${execs:-?}" "${last:-no run}"
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==ERROR' "$log"; then
    echo "  fault found: see $log and $out/crashes/$name-*"
    status=1
  fi
done
exit $status
