#!/usr/bin/env bash
# Static analysis of src/: clang-tidy (checks in .clang-tidy) and cppcheck
# (suppressions in .cppcheck-suppressions), both through the compile
# database of a build of the tool alone: the Linux build, the portable one
# for the plain POSIX files it picks instead of the Linux fast paths, and
# the MinGW-w64 build for the Windows files. Exits non-zero on any finding.
#
#   LINT_BUILD_DIR=...   build directory for the database (default build/lint,
#                        and the same with -portable and -win64 for the
#                        other two)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LINT_BUILD_DIR:-build/lint}

bash scripts/setup.sh lint windows

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DAMBREL_BUILD_TESTS=OFF >/dev/null
cmake -S . -B "$build-portable" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DAMBREL_BUILD_TESTS=OFF -DAMBREL_PORTABLE=ON >/dev/null
cmake -S . -B "$build-win64" --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DAMBREL_BUILD_TESTS=OFF >/dev/null

# The Windows files are compiled only by the MinGW-w64 build; clang-tidy
# reads them as that target, with the cross compiler's C++ library.
mapfile -t win_files < <(find src/platform -path '*win32*' -name '*.cpp' | sort)
mapfile -t files < <(find src -name '*.cpp' | grep -v -x -F "${win_files[@]/#/-e}" | sort)
# The POSIX files only the portable build compiles (the fallbacks of the
# Linux fast paths): read through its database, and checked by cppcheck
# there too.
in_db() { grep -q -F "\"file\": \"$PWD/$2\"" "$1/compile_commands.json"; }
plain_files=()
for f in "${files[@]}"; do
  if ! in_db "$build" "$f" && in_db "$build-portable" "$f"; then plain_files+=("$f"); fi
done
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
  elif [[ " ${plain_files[*]} " == *" $f "* ]]; then
    args=(-p "$build-portable")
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
if [ "${#plain_files[@]}" -gt 0 ]; then
  cppcheck --project="$build-portable/compile_commands.json" \
    "${plain_files[@]/#/--file-filter=}" "${cppcheck_args[@]}" || status=1
fi
cppcheck --project="$build-win64/compile_commands.json" --platform=win64 \
  "${cppcheck_args[@]}" || status=1

echo "=== clang-format"
# The layout of .clang-format, in every C++ file of the project's own.
mapfile -t laid_out < <(git ls-files '*.cpp' '*.h' | grep -E '^(src|tests|fuzz|bench)/')
clang-format --dry-run --Werror "${laid_out[@]}" || status=1

if [ "$status" -ne 0 ]; then
  echo "lint: findings above"
  exit 1
fi
echo "lint: clean"
