#!/usr/bin/env bash
# The Windows build and its tests: ambrel.exe cross-built with MinGW-w64
# (preset win64), its unit tests run under Wine, then the Linux end-to-end
# suites of the release preset run against ambrel.exe under Wine, all in one
# Wine server that is stopped at the end. Installs what it needs when missing.
#
#   bash scripts/test-windows.sh
#   AMBREL_TIME_SCALE=N   allowance for the tool's speed under Wine (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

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
export AMBREL_BIN=$root/build/win64/ambrel.exe
export AMBREL_EMULATOR="bash $root/scripts/wine.sh run"
export AMBREL_LINE_END=crlf
export AMBREL_TIME_SCALE=${AMBREL_TIME_SCALE:-4}
server=$(bash scripts/wine.sh pid)
log=build/win64-e2e.log
if ! ctest --preset release -L e2e 2>&1 | tee "$log"; then
  # Wine itself fails now and then, whatever the test: a client that loses
  # its server ("wine client error" on its stderr); a program that ends
  # with status 1 before its first byte of output (twice in some thirty
  # runs of the suite, passing again each time); a server that ends in the
  # middle of the run (Wine 8's did on an assertion) and leaves every
  # program of that moment waiting until its test's time-out. The failed
  # tests run once more, with a new server if the old one is gone; a fault
  # of the tool's own fails again.
  if [ "$(bash scripts/wine.sh pid)" != "$server" ]; then
    echo "--- the Wine server ended during the run"
    tail -n 20 build/wineprefix/wineserver.log 2>/dev/null || true
    bash scripts/wine.sh setup
  fi
  echo "--- the failed tests once more"
  ctest --preset release -L e2e --rerun-failed
fi
