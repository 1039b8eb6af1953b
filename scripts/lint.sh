#!/usr/bin/env bash
# Static analysis of src/: clang-tidy (checks in .clang-tidy) and cppcheck
# (suppressions in .cppcheck-suppressions), both through the compile
# database of a build of the tool alone: the Linux build, and the MinGW-w64
# build for the Windows file. Exits non-zero on any finding.
#
#   LINT_BUILD_DIR=...   build directory for the database (default build/lint,
#                        and the same with -win64 for the Windows build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LINT_BUILD_DIR:-build/lint}

bash scripts/setup.sh lint windows

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DAMBREL_BUILD_TESTS=OFF >/dev/null
cmake -S . -B "$build-win64" --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DAMBREL_BUILD_TESTS=OFF >/dev/null

# The Windows file is compiled only by the MinGW-w64 build; clang-tidy reads
# it as that target, with the cross compiler's C++ library.
win_files=(src/platform/win32.cpp)
mapfile -t files < <(find src -name '*.cpp' | grep -v -x -F "${win_files[@]/#/-e}" | sort)
cxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ | head -n 1)
win_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-isystem"$cxx"
          --extra-arg=-isystem"$cxx/x86_64-w64-mingw32" --extra-arg=-isystem"$cxx/backward")
status=0

tidy() {
  # --quiet still prints a count of suppressed warnings to stderr.
  clang-tidy --quiet "$@" 2> >(grep -v -e 'warnings generated' \
    -e '^Suppressed' -e 'Use -header-filter' -e 'NOLINT' >&2)
}

# Two files at a time (one per core), each file's messages shown together,
# in the order of the files.
echo "=== clang-tidy"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
jobs=()
for f in "${files[@]}" "${win_files[@]}"; do
  jobs+=("$f")
done
for i in "${!jobs[@]}"; do
  f=${jobs[$i]}
  if printf '%s\n' "${win_files[@]}" | grep -qxF -- "$f"; then
    args=(-p "$build-win64" "${win_args[@]}")
  else
    args=(-p "$build")
  fi
  # At most two running: one has to end before a third starts.
  [ "$i" -lt 2 ] || wait -n || true
  (
    code=0
    tidy "${args[@]}" "$f" >"$scratch/$i.out" 2>&1 || code=$?
    wait $! 2>/dev/null || true  # the filter of its messages
    echo "$code" >"$scratch/$i.status"
  ) &
done
wait
for i in "${!jobs[@]}"; do
  cat "$scratch/$i.out"
  [ "$(cat "$scratch/$i.status")" = 0 ] || status=1
done

echo "=== cppcheck"
cppcheck_args=(--enable=warning,performance,portability --error-exitcode=1
               --inline-suppr --suppressions-list=.cppcheck-suppressions
               --std=c++20 --quiet -j 2)
cppcheck --project="$build/compile_commands.json" "${cppcheck_args[@]}" || status=1
cppcheck --project="$build-win64/compile_commands.json" --platform=win64 \
  "${cppcheck_args[@]}" || status=1

if [ "$status" -ne 0 ]; then
  echo "lint: findings above"
  exit 1
fi
echo "lint: clean"
