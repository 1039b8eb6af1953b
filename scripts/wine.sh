#!/usr/bin/env bash
# Runs Windows programs of the win64 build under Wine, in a Wine prefix of
# the project's own (build/wineprefix unless WINEPREFIX is set).
#
#   scripts/wine.sh setup            create the prefix once; start one
#                                    persistent wineserver for the runs
#   scripts/wine.sh run PROG [ARGS]  run PROG (ctest's emulator; AMBREL_EMULATOR)
#   scripts/wine.sh stop             stop the wineserver of the prefix
#
# WINEDLLOVERRIDES given by the caller is added to the project's own
# (e.g. "ws2_32=d" to make the socket library unloadable).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEARCH=win64
export WINEDEBUG=-all
# No menu entries, no debugger that waits for a person after a crash.
overrides="winemenubuilder.exe,winedbg.exe=d"
export WINEDLLOVERRIDES="$overrides${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
# Debian keeps the 64-bit loader off PATH.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINELOADER=$wine
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver)

# Written once the prefix is complete (Wine writes its registry files late).
ready=$WINEPREFIX/.ambrel-ready

# Started by setup, kept until stop: a Wine start without a running server
# pays about a second for a new one.
start_server() {
  "$server" -p </dev/null >/dev/null 2>&1 || true
}

setup() {
  mkdir -p "$WINEPREFIX"
  start_server
  if [ ! -f "$ready" ]; then
    # Wine's system processes inherit the caller's descriptors and keep a
    # pipe open long after; give them nothing to hold.
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    touch "$ready"
  fi
}

case "${1:-}" in
  setup)
    setup
    ;;
  run)
    shift
    [ -f "$ready" ] || setup
    # Wine's console rewrites what a program writes to a terminal; the
    # bytes pass through untouched only to a pipe or a file.
    if [ -t 1 ]; then
      set +e
      "$wine" "$@" </dev/null | cat
      exit "${PIPESTATUS[0]}"
    fi
    [ -t 0 ] && exec </dev/null
    exec "$wine" "$@"
    ;;
  stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 setup | run PROGRAM [ARGS...] | stop" >&2
    exit 2
    ;;
esac
