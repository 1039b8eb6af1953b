#!/usr/bin/env bash
# Builds and runs every test: the suite in a plain build, under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# Windows build under Wine, then static analysis and a short run of every
# fuzz target.
#
#   bash scripts/test.sh              everything
#   bash scripts/test.sh release ...  only the named suite presets
#   bash scripts/test.sh windows      only the Windows build and its suites
#   FUZZ_SECONDS=N                    fuzz time per target (default 30)
#   AMBREL_TIME_SCALE=N               allowance for the Windows tool's speed
#                                     under Wine (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

# The Windows build: ambrel.exe cross-built with MinGW-w64, its unit tests
# run under Wine, then the Linux end-to-end suites (of the release preset)
# drive ambrel.exe under Wine.
windows() {
  echo "=== windows: build"
  bash scripts/setup.sh windows
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
  cmake --preset release >/dev/null
  cmake --build --preset release
  bash scripts/wine.sh setup
  trap 'bash "$root/scripts/wine.sh" stop' EXIT
  echo "=== windows: unit tests under Wine"
  ctest --preset win64
  echo "=== windows: end-to-end suites against ambrel.exe under Wine"
  AMBREL_BIN=$root/build/win64/ambrel.exe \
  AMBREL_EMULATOR="bash $root/scripts/wine.sh run" \
  AMBREL_LINE_END=crlf \
  AMBREL_TIME_SCALE=${AMBREL_TIME_SCALE:-4} \
    ctest --preset release -L e2e
  bash scripts/wine.sh stop
  trap - EXIT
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
for p in "${presets[@]}"; do
  echo "=== suite: $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  ctest --preset "$p"
done

if [ "$with_windows" -eq 1 ]; then
  windows
fi

if [ "$extras" -eq 1 ]; then
  echo "=== lint"
  bash scripts/lint.sh
  echo "=== fuzz"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
echo "=== all tests passed"
