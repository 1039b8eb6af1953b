#!/usr/bin/env bash
# Runs Windows programs of the win64 build under Wine, in a Wine prefix of
# the project's own (build/wineprefix unless WINEPREFIX is set).
#
#   scripts/wine.sh setup            create the prefix once; start one
#                                    persistent wineserver for the runs
#   scripts/wine.sh run PROG [ARGS]  run PROG (ctest's emulator; AMBREL_EMULATOR)
#   scripts/wine.sh stop             stop the wineserver of the prefix
#   scripts/wine.sh pid              print the pid of that wineserver, if any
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

# One persistent wineserver for all runs (a Wine start that has to bring up
# a server and its session pays about a second), started on first need.
# The session's own processes (services, devices) inherit the descriptors
# of the program that starts them and keep them open long after: the
# session is started here, by wineboot, with nothing of the caller's.
# Runs that start together (ctest -j2) take turns here, so that none starts
# its program while another brings up the server and its session.
ensure_server() {
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX/.ambrel-lock"
  flock 9
  # (The lock stays with this shell: the server would hold it for ever.)
  if "$server" -p </dev/null >/dev/null 2>&1 9>&-; then
    # A new server (a running one makes this fail): start its session.
    "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
  exec 9>&-
}

setup() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$ready" ]; then
    "$server" -p </dev/null >/dev/null 2>&1 || true
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    touch "$ready"
  fi
  ensure_server
}

case "${1:-}" in
  setup)
    setup
    ;;
  run)
    shift
    if [ -f "$ready" ]; then ensure_server; else setup; fi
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
    # Until it is gone: a setup right after must not meet the old one.
    "$server" -w </dev/null >/dev/null 2>&1 || true
    ;;
  pid)
    for p in $(pgrep -x "$(basename "$server")" || true); do
      if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        echo "$p"
      fi
    done
    ;;
  *)
    echo "usage: $0 setup | run PROGRAM [ARGS...] | stop | pid" >&2
    exit 2
    ;;
esac
