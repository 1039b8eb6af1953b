#!/usr/bin/env bash
# The tool for ARM Linux, 64-bit (arm64) or 32-bit (armhf): cross-built with
# Debian's g++-aarch64-linux-gnu or g++-arm-linux-gnueabihf (preset of the
# same name), its Debian package built and checked (scripts/package.sh),
# then the end-to-end suites of the release build run against the ARM
# binary under qemu-user, and a file of more than 4 GiB sent with -f.
#
#   bash scripts/arm.sh arm64|armhf
#   AMBREL_TIME_SCALE=N   how much slower the emulated tool may be than a
#                         native one (default 4); stretches only the tests'
#                         allowances, never what the tool is asked to do
#   ARM_E2E=all|some      which end-to-end suites (default: all for armhf,
#                         some for arm64)
#   ARM_E2E_JOBS=N        how many of all run at a time (default 4)
#
# Which suites: armhf runs all of them. It differs most from the native
# build: 32-bit sizes and pointers, 64-bit time_t and off_t by request, and
# the ARM compiler with its unsigned char. arm64 shares the last two with
# armhf and the 64-bit sizes with the native build, and qemu-user passes
# every system call to this machine's kernel and keeps x86's memory order,
# so the suites of sockets, load, faults and timing (receive, reply, load,
# faults) run there as they run for armhf and natively. arm64 runs the
# suites of what the tool makes of its input (send, scripts: help and
# version, payloads as text, hex and files, JSON Lines, exit statuses) and
# the JSON Lines harness.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 magic='ARM aarch64' set=some ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm magic='32-bit LSB.*ARM, EABI5' set=all ;;
  *) echo "usage: $0 arm64|armhf" >&2; exit 2 ;;
esac
set=${ARM_E2E:-$set}

bash scripts/setup.sh package "$arch"
bash scripts/package.sh "$arch"

bin=$PWD/build/$arch/ambrel
emulator=("$qemu" -L "/usr/$triplet")
file -b "$bin" | grep -q "$magic" || { echo "$arch: $bin is not an $arch binary: $(file -b "$bin")" >&2; exit 1; }

# A first look: help, version, and a payload to its own bind port over
# both protocols.
echo "=== $arch: $bin under ${emulator[*]}"
fail=0
"${emulator[@]}" "$bin" -h | grep -qx 'Usage: ambrel \[options\]' || { echo "FAIL: ambrel -h"; fail=1; }
"${emulator[@]}" "$bin" -v | grep -qx 'Target OS: Linux' || { echo "FAIL: ambrel -v"; fail=1; }
for proto in -t -u; do
  out=$("${emulator[@]}" "$bin" "$proto" -a 127.0.0.1 -p 55012 -d hello -w 1000)
  grep -q '^From IP:127.0.0.1 Port:[0-9]* hello 68 65 6c 6c 6f $' <<<"$out" ||
    { echo "FAIL: no answer of its own with $proto:"; echo "$out"; fail=1; }
done
if [ "$arch" = armhf ]; then
  # 64-bit time and file offsets in every part of the binary: it calls
  # glibc's 64-bit entry points (__time64, __localtime64_r, open64, ...) and
  # none of the 32-bit ones, which one file built without the flags would
  # bring back. clock_gettime stays: the C++ runtime linked in (Debian's,
  # built without them) asks it for steady_clock, a count from boot.
  # lseek64, pread64 and sendfile64 are the 64-bit offset calls themselves
  # (no time in them): what lseek, pread and sendfile become.
  imports=$("$triplet-readelf" --dyn-syms -W "$bin" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  grep -qx __time64 <<<"$imports" || { echo "FAIL: the $arch binary does not call __time64"; fail=1; }
  for name in time localtime localtime_r gmtime gmtime_r mktime gettimeofday nanosleep \
              clock_nanosleep stat fstat lstat stat64 fstat64 lstat64 open lseek \
              fcntl ioctl select pselect ppoll recvmmsg recvmsg setsockopt getsockopt \
              pthread_cond_timedwait pthread_cond_clockwait; do
    grep -qx -- "$name" <<<"$imports" && { echo "FAIL: the $arch binary calls the 32-bit $name"; fail=1; }
  done
fi
[ "$fail" -eq 0 ] || exit 1

# ---- a file of more than 4 GiB ---------------------------------------------------
# Sparse (it takes no room on disk), streamed over loopback TCP to a peer
# that counts what arrives: every byte, and the send line says so (a 32-bit
# count would wrap at 4 GiB). The 2 GiB limit of a 32-bit open() without
# 64-bit offsets does not show here: qemu-user opens the file through this
# machine's 64-bit kernel, which has no such limit. The check of the
# binary's calls above (open64, not open) stands in for it.
big_file() {
  local dir size=$(((4 << 30) + 12345)) peer status=0 i
  dir=$(mktemp -d "$PWD/build/$arch-bigfile.XXXXXX")
  truncate -s "$size" "$dir/big.bin"
  python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(60)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
__import__("os").rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
c.settimeout(60)
buf = bytearray(1 << 20)
total = 0
while True:
    n = c.recv_into(buf)
    if not n:
        break
    total += n
print(total)
' "$dir/port" >"$dir/count" 2>"$dir/peer.err" &
  peer=$!
  for ((i = 0; i < 100; i++)); do
    [ -f "$dir/port" ] && break
    sleep 0.1
  done
  if [ -f "$dir/port" ]; then
    "${emulator[@]}" "$bin" -a 127.0.0.1 -p "$(cat "$dir/port")" -b 0 -f "$dir/big.bin" -w 0 \
      >"$dir/out" 2>&1 || status=$?
  else
    echo "FAIL: the counting peer did not listen: $(cat "$dir/peer.err")"
    status=1
  fi
  wait "$peer" || status=1
  if [ "$status" -eq 0 ]; then
    [ "$(cat "$dir/count")" = "$size" ] ||
      { echo "FAIL: the peer counted $(cat "$dir/count") bytes of $size"; status=1; }
    grep -q "big.bin: $size bytes\]$" "$dir/out" ||
      { echo "FAIL: the send line does not count $size bytes:"; cat "$dir/out"; status=1; }
  else
    echo "FAIL: sending a $size-byte file (status $status):"
    head -c 2000 "$dir/out"
  fi
  kill "$peer" 2>/dev/null || true
  rm -rf "$dir"
  [ "$status" -eq 0 ] && echo "$arch: a sparse file of $size bytes went out whole"
  return "$status"
}
start=$SECONDS
big_file
echo "$arch big file: $((SECONDS - start)) s"

# ---- the end-to-end suites, as built for this machine ----------------------------------
cmake --preset release >/dev/null
cmake --build --preset release
export AMBREL_BIN=$bin
export AMBREL_EMULATOR="${emulator[*]}"
export AMBREL_TIME_SCALE=${AMBREL_TIME_SCALE:-4}
start=$SECONDS
status=0
if [ "$set" = all ]; then
  # Four at a time: under the emulator the suites mostly wait (their
  # allowances stretched by AMBREL_TIME_SCALE), on two cores.
  echo "=== $arch e2e: all suites (AMBREL_TIME_SCALE=$AMBREL_TIME_SCALE)"
  ctest --preset release -L e2e -j "${ARM_E2E_JOBS:-4}" || status=1
else
  for s in e2e_send e2e_scripts; do
    s=build/release/tests/$s
    [ -x "$s" ] || { echo "$arch: no $s" >&2; exit 1; }
    grep -q AMBREL_EMULATOR "$s" || { echo "$arch: $s cannot run another binary" >&2; exit 1; }
    echo "=== $arch e2e: $(basename "$s") (AMBREL_TIME_SCALE=$AMBREL_TIME_SCALE)"
    "$s" --gtest_brief=1 || status=1
  done
  echo "=== $arch e2e: json_harness"
  ctest --preset release -R '^json_harness$' || status=1
fi
echo "$arch e2e: $((SECONDS - start)) s"
exit "$status"
