#!/usr/bin/env bash
# The tool for 64-bit ARM Linux: cross-built with Debian's
# g++-aarch64-linux-gnu (preset arm64), its Debian package built and checked
# (scripts/package.sh arm64), then the end-to-end suites of the release
# build run against the arm64 binary under qemu-user.
#
#   bash scripts/arm64.sh
#   AMBREL_TIME_SCALE=N   how much slower the emulated tool may be than a
#                         native one (default 4); stretches only the tests'
#                         allowances, never what the tool is asked to do
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh package arm64
bash scripts/package.sh arm64

bin=$PWD/build/arm64/ambrel
emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
file -b "$bin" | grep -q 'ARM aarch64' || { echo "arm64: $bin is not an aarch64 binary" >&2; exit 1; }

# A first look: help, version, and a payload to its own bind port over
# both protocols.
echo "=== arm64: $bin under ${emulator[*]}"
fail=0
"${emulator[@]}" "$bin" -h | grep -qx 'Usage: ambrel \[options\]' || { echo "FAIL: ambrel -h"; fail=1; }
"${emulator[@]}" "$bin" -v | grep -qx 'Target OS: Linux' || { echo "FAIL: ambrel -v"; fail=1; }
for proto in -t -u; do
  out=$("${emulator[@]}" "$bin" "$proto" -a 127.0.0.1 -p 55012 -d hello -w 1000)
  grep -q '^From IP:127.0.0.1 Port:[0-9]* hello 68 65 6c 6c 6f $' <<<"$out" ||
    { echo "FAIL: no answer of its own with $proto:"; echo "$out"; fail=1; }
done
[ "$fail" -eq 0 ] || exit 1

# The end-to-end suites as built for this machine, pointed at the arm64
# binary.
cmake --preset release >/dev/null
cmake --build --preset release
mapfile -t suites < <(find build/release/tests -maxdepth 1 -type f -executable -name 'e2e_*' | sort)
[ ${#suites[@]} -gt 0 ] || { echo "arm64: no e2e suites in build/release/tests" >&2; exit 1; }
for s in "${suites[@]}"; do
  if ! grep -q AMBREL_EMULATOR "$s"; then
    echo "arm64: $s cannot run another binary (no AMBREL_EMULATOR in it)" >&2
    exit 1
  fi
done
export AMBREL_BIN=$bin
export AMBREL_EMULATOR="${emulator[*]}"
export AMBREL_TIME_SCALE=${AMBREL_TIME_SCALE:-4}
status=0
start=$SECONDS
for s in "${suites[@]}"; do
  echo "=== arm64 e2e: $(basename "$s") (AMBREL_TIME_SCALE=$AMBREL_TIME_SCALE)"
  "$s" --gtest_brief=1 || status=1
done
echo "arm64 e2e: $((SECONDS - start)) s"
exit "$status"
