#!/usr/bin/env bash
# The Windows ZIP: cross-builds the win64 preset, packs it (cpack --preset
# zip-win64) and checks what is in it: ambrel.exe, README.txt, the
# PowerShell completion and the manual page as ambrel.html, which has an
# entry for every option that `ambrel -h` lists.
# Installs what it needs when missing.
#
#   bash scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows
cmake --preset win64 >/dev/null
cmake --build --preset win64
cpack --preset zip-win64
# The help text of the same source, from the Linux build (no Wine needed).
cmake --preset release >/dev/null
cmake --build --preset release --target ambrel >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win64/CMakeCache.txt)
zip=build/win64/packages/ambrel-$version-win64.zip
[ -f "$zip" ] || { echo "FAIL: no $zip"; exit 1; }
echo "--- $zip"
unzip -l "$zip"

fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
mapfile -t files < <(unzip -Z1 "$zip")
for want in ambrel.exe README.txt ambrel.html ambrel-completion.ps1; do
  printf '%s\n' "${files[@]}" | grep -qE "(^|/)$want\$" || bad "the ZIP has no $want"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unzip -q "$zip" -d "$scratch"
html=$(find "$scratch" -name ambrel.html | head -n 1)
if [ -n "$html" ]; then
  # The page's words without their tags and entities, on one line (groff
  # breaks an entry's line wherever it likes).
  text=$(sed -e 's/<[^>]*>//g' -e 's/&minus;/-/g' -e 's/&amp;/\&/g' "$html" | tr -s '\n ' '  ')
  grep -q "ambrel $version" <<<"$text" || bad "ambrel.html does not name version $version"
  mapfile -t options < <(build/release/ambrel -h |
    sed -n 's/^ -\(.\), --\([A-Za-z-]*\).*/\1 \2/p')
  [ "${#options[@]}" -gt 10 ] || bad "no options parsed from the help text"
  for o in "${options[@]}"; do
    read -r short long <<<"$o"
    # Its entry, as in the manual page's OPTIONS: "-b port, --bind=port".
    grep -qE -- "(^|[^A-Za-z-])-$short( [a-z]+)?, --$long(=[a-z]+)?([^A-Za-z-]|\$)" <<<"$text" ||
      bad "ambrel.html has no entry for -$short, --$long"
  done
fi
readme=$(find "$scratch" -name README.txt | head -n 1)
[ -z "$readme" ] || grep -q 'ambrel.html' "$readme" || bad "README.txt does not point to ambrel.html"

if [ "$fail" -ne 0 ]; then
  echo "package-windows: $zip has the faults above"
  exit 1
fi
echo "package-windows: $zip holds ambrel.exe, README.txt, ambrel-completion.ps1 and ambrel.html with all ${#options[@]} options"
