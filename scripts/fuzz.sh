#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, ASan+UBSan) and runs each one with
# one worker, two targets at a time (one per core), for a bounded time on a
# scratch copy of its seed corpus (the checked-in corpus never grows). Exits
# non-zero on a crash.
#
#   scripts/fuzz.sh [seconds]         default 30 s per target
#   FUZZ_RUNS=10000000 scripts/fuzz.sh   a fixed number of executions instead
#   FUZZ_BUILD_DIR=...                build directory (default build/fuzz)
#   FUZZ_TARGETS="hex_text ..."       a subset of the targets
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-30}
runs=${FUZZ_RUNS:-}
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=${FUZZ_TARGETS:-command_line text_to_int32 hex_text socket_error_text json_text}

bash scripts/setup.sh  # clang++ and libFuzzer's runtime

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j 2 >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=$root/$build/artifacts
mkdir -p "$artifacts"

# One target: its log, its start and end time and its status in $scratch.
fuzz_one() {
  local t=$1 corpus=$scratch/$1 args
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  args=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  if [ -n "$runs" ]; then
    args+=(-runs="$runs")
  else
    args+=(-max_total_time="$seconds")
  fi
  [ -f fuzz/"$t".dict ] && args+=(-dict=fuzz/"$t".dict)
  date +%s.%N >"$scratch/$t.start"
  if "$build/fuzz_$t" "${args[@]}" "$corpus" >"$scratch/$t.log" 2>&1; then
    echo ok >"$scratch/$t.status"
  else
    echo FAILED >"$scratch/$t.status"
  fi
  date +%s.%N >"$scratch/$t.end"
}

# Two targets at a time, one per core: each gets the same time as alone.
set -- $targets
while [ $# -gt 0 ]; do
  pair=("$1")
  shift
  if [ $# -gt 0 ]; then
    pair+=("$1")
    shift
  fi
  echo "=== fuzz ${pair[*]}"
  pids=()
  for t in "${pair[@]}"; do
    fuzz_one "$t" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
done

failed=()
for t in $targets; do
  log=$scratch/$t.log
  status=$(cat "$scratch/$t.status" 2>/dev/null || echo FAILED)
  if [ "$status" != ok ]; then
    failed+=("$t")
    tail -n 40 "$log"
  fi
  start=$(cat "$scratch/$t.start") end=$(cat "$scratch/$t.end")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1 || true)
  awk -v t="$t" -v s="$status" -v n="${execs:-0}" -v a="$start" -v b="$end" -v c="$cov" \
    'BEGIN { d = b - a; printf "%-18s %-6s %12d execs %8.1f s %10.0f execs/s  %s\n", t, s, n, d, (d > 0 ? n / d : 0), c }'
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
