#!/usr/bin/env bash
# The house rules for includes: the source is cut into modules, each in the
# order below, and a module includes only itself and those before it (no
# circles, nothing upward). The OS calls (platform/os.h) belong to the
# modules written directly over them; the ones above see only the shared
# vocabulary (platform/os_types.h). tool_limits.h includes nothing, and the
# OS boundary does not include it: tuning values are passed down.
#
#   bash scripts/check-includes.sh [SOURCE_DIR]   (default: src)
set -uo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src" || exit 2

order=(platform limits sockets console frame services reports settings client front)

# The module of a path relative to src/.
module_of() {
  case "$1" in
    platform/*) echo platform ;;
    tool_limits.h) echo limits ;;
    sockets/*) echo sockets ;;
    console/*) echo console ;;
    frame/*) echo frame ;;
    TCP_UDP_Servers.*) echo services ;;
    reports.* | hex.*) echo reports ;;
    settings.*) echo settings ;;
    client/*) echo client ;;
    *) echo front ;;
  esac
}

rank() {
  local i
  for i in "${!order[@]}"; do
    [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo 99
}

fail=0
while IFS= read -r file; do
  file=${file#./}
  from=$(module_of "$file")
  while IFS= read -r inc; do
    # Quoted includes are the project's own, from src/ or beside the file.
    [ -e "$inc" ] || [ ! -e "$(dirname "$file")/$inc" ] || inc=$(dirname "$file")/$inc
    [ -e "$inc" ] || continue
    to=$(module_of "$inc")
    why=""
    if [ "$from" = limits ]; then
      why="tool_limits.h includes nothing"
    elif [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
      why="$from may not include $to (a module above it)"
    elif [ "$inc" = platform/os.h ] && [[ $from != platform && $from != sockets &&
                                          $from != console && $from != frame ]]; then
      why="only sockets, console and frame make OS calls"
    elif [ "$from" = platform ] && [ "$to" != platform ]; then
      why="the OS boundary includes nothing above it"
    fi
    if [ -n "$why" ]; then
      echo "FAIL: $file includes $inc: $why"
      fail=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ "$fail" -eq 0 ] && echo "includes: every module includes only those before it"
exit "$fail"
