#!/usr/bin/env bash
# Builds and runs every test: the suite in a plain build, under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# Windows build under Wine, then static analysis and a short run of every
# fuzz target.
#
#   bash scripts/test.sh              everything
#   bash scripts/test.sh release ...  only the named steps: suite presets,
#                                     and windows
#   FUZZ_SECONDS=N                    fuzz time per target (default 30)
#   AMBREL_TIME_SCALE=N               allowance for the Windows tool's speed
#                                     under Wine (default 4)
#
# Every step runs, also after one has failed; each ends with one line
# ("step release: passed (95 s)"), the run ends with all of them again, and
# the exit status is non-zero when any step failed. A step is one run_step
# call: a name and the command (a function below or any program) to run.
set -uo pipefail
cd "$(dirname "$0")/.."

summary=()
failures=0

# run_step NAME COMMAND [ARGS...]: runs the command as one step, in a
# subshell that stops at its first failing command.
run_step() {
  local name=$1
  shift
  echo "=== step $name"
  local start=$SECONDS status line
  (
    set -e
    "$@"
  )
  status=$?
  if [ "$status" -eq 0 ]; then
    line="step $name: passed ($((SECONDS - start)) s)"
  else
    line="step $name: failed, status $status ($((SECONDS - start)) s)"
    failures=$((failures + 1))
  fi
  echo "$line"
  summary+=("$line")
}

# A suite preset: configure, build, run its tests.
suite() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}

# The Windows build: ambrel.exe cross-built with MinGW-w64, its unit tests
# run under Wine, then the Linux end-to-end suites (of the release preset)
# drive ambrel.exe under Wine, in one Wine server for the whole step.
windows() {
  local root=$PWD
  bash scripts/setup.sh windows
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
  cmake --preset release >/dev/null
  cmake --build --preset release
  bash scripts/wine.sh setup
  trap 'bash "$root/scripts/wine.sh" stop' EXIT
  echo "--- unit tests of ambrel.exe under Wine"
  ctest --preset win64
  echo "--- end-to-end suites against ambrel.exe under Wine"
  AMBREL_BIN=$root/build/win64/ambrel.exe \
  AMBREL_EMULATOR="bash $root/scripts/wine.sh run" \
  AMBREL_LINE_END=crlf \
  AMBREL_TIME_SCALE=${AMBREL_TIME_SCALE:-4} \
    ctest --preset release -L e2e
}

presets=(release asan tsan)
extras=1
with_windows=1
if [ $# -gt 0 ]; then
  presets=()
  extras=0
  with_windows=0
  for a in "$@"; do
    if [ "$a" = windows ]; then with_windows=1; else presets+=("$a"); fi
  done
fi

run_step setup bash scripts/setup.sh
for p in "${presets[@]}"; do
  run_step "$p" suite "$p"
done
if [ "$with_windows" -eq 1 ]; then
  run_step windows windows
fi
if [ "$extras" -eq 1 ]; then
  run_step lint bash scripts/lint.sh
  run_step fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ "$failures" -gt 0 ]; then
  echo "$failures of ${#summary[@]} steps failed"
  exit 1
fi
echo "all ${#summary[@]} steps passed"
