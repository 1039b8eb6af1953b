#!/usr/bin/env bash
# Builds and runs every test: the suite in a plain build, under
# AddressSanitizer+UndefinedBehaviorSanitizer, under ThreadSanitizer and in
# a build with only the plain POSIX calls (the way other Unix systems go),
# then static analysis, a short run of every fuzz target, the Debian package
# (lintian, unpacked install), the arm64 and armhf builds with their
# packages and the end-to-end suites run against them under qemu
# (scripts/arm.sh says which), the RPMs (rpmlint, installed with rpm), the
# Windows build with its unit tests and the end-to-end suites under Wine,
# its ZIP (with the manual page as HTML) and its installer (installed and
# uninstalled under Wine), the README's examples and recipes as printed, and
# answers of real servers (DNS, HTTP, TFTP, SNMP) shown with -r, each server
# in a network namespace of its own, and discovery (broadcast, multicast,
# IPv6 answers) on a network of 50 devices made of network namespaces.
#
#   bash scripts/test.sh              everything
#   bash scripts/test.sh release ...  only the named suite presets
#   FUZZ_SECONDS=N                    fuzz time per target (default 30)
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

presets=(release asan tsan portable)
extras=1
if [ $# -gt 0 ]; then
  presets=("$@")
  extras=0
fi

run_step setup bash scripts/setup.sh
# What two builds compile alike (the release and the portable build share
# most of it) is compiled once: ccache, its cache in the build tree, so that
# a clean clone starts with an empty one.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=$PWD/build/ccache
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
for p in "${presets[@]}"; do
  run_step "$p" suite "$p"
done
if [ "$extras" -eq 1 ]; then
  run_step lint bash scripts/lint.sh
  run_step fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
  run_step package bash scripts/package.sh release
  run_step arm64 bash scripts/arm64.sh
  run_step armhf bash scripts/armhf.sh
  run_step rpm bash scripts/package-rpm.sh
  run_step windows bash scripts/test-windows.sh
  run_step zip bash scripts/package-windows.sh
  run_step installer bash scripts/installer-windows.sh
  run_step readme bash scripts/readme.sh
  run_step interop bash scripts/interop.sh
  run_step devices bash scripts/devices.sh
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ "$failures" -gt 0 ]; then
  echo "$failures of ${#summary[@]} steps failed"
  exit 1
fi
echo "all ${#summary[@]} steps passed"
