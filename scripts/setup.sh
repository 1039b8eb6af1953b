#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when it
# is missing. Safe to run again.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
# scripts/test.sh compiles what two builds share once.
command -v ccache >/dev/null || need+=(ccache)
[ -f /usr/src/googletest/CMakeLists.txt ] || [ -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] || need+=(googletest libgtest-dev)
command -v socat >/dev/null || need+=(socat)
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
# The manual page and completion test (doc/check.sh).
command -v groff >/dev/null || need+=(groff-base)
[ -f /usr/share/bash-completion/bash_completion ] || need+=(bash-completion)
command -v zsh >/dev/null || need+=(zsh)
command -v fish >/dev/null || need+=(fish)
# The README's recipes with JSON Lines (scripts/readme.sh).
command -v jq >/dev/null || need+=(jq)
for extra in "$@"; do
  case "$extra" in
    bench) command -v nc >/dev/null || need+=(netcat-openbsd)
           command -v callgrind_annotate >/dev/null || need+=(valgrind)
           command -v strace >/dev/null || need+=(strace)
           command -v perf >/dev/null || need+=(linux-perf)
           command -v cc >/dev/null || need+=(gcc) ;;
    lint) command -v clang-tidy >/dev/null || need+=(clang-tidy)
          command -v clang-format >/dev/null || need+=(clang-format)
          command -v cppcheck >/dev/null || need+=(cppcheck) ;;
    # The Windows build: MinGW-w64 with the posix thread model (std::thread)
    # and its resource compiler, and Wine to run what it builds.
    windows) command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
             command -v x86_64-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-x86-64)
             command -v wine >/dev/null || need+=(wine)
             [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
             # The manual page as HTML for the ZIP: groff's HTML device.
             groff -Thtml </dev/null >/dev/null 2>&1 || need+=(groff)
             # scripts/package-windows.sh lists the ZIP.
             command -v unzip >/dev/null || need+=(unzip) ;;
    package) command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
             command -v file >/dev/null || need+=(file)
             command -v lintian >/dev/null || need+=(lintian)
             command -v man >/dev/null || need+=(man-db) ;;
    # The RPMs (scripts/package-rpm.sh): cpack's RPM generator runs rpmbuild.
    rpm) command -v rpmbuild >/dev/null || need+=(rpm)
         command -v rpmlint >/dev/null || need+=(rpmlint) ;;
    # The Windows installer (scripts/installer-windows.sh).
    installer) command -v makensis >/dev/null || need+=(nsis) ;;
    arm64) command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
           command -v qemu-aarch64 >/dev/null || need+=(qemu-user) ;;
    armhf) command -v arm-linux-gnueabihf-g++ >/dev/null || need+=(g++-arm-linux-gnueabihf)
           command -v qemu-arm >/dev/null || need+=(qemu-user) ;;
  esac
done

[ ${#need[@]} -eq 0 ] && exit 0
echo "setup: installing ${need[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 || {
  $sudo apt-get update >/dev/null
  $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
}
