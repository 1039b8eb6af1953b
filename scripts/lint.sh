#!/usr/bin/env bash
# Static analysis of src/: clang-tidy (checks in .clang-tidy) and cppcheck
# (suppressions in .cppcheck-suppressions), both through the compile
# database of a build of the tool alone. Exits non-zero on any finding.
#
#   LINT_BUILD_DIR=...   build directory for the database (default build/lint)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LINT_BUILD_DIR:-build/lint}

bash scripts/setup.sh lint

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DAMBREL_BUILD_TESTS=OFF >/dev/null

mapfile -t files < <(find src -name '*.cpp' | sort)
status=0

echo "=== clang-tidy"
for f in "${files[@]}"; do
  # --quiet still prints a count of suppressed warnings to stderr.
  clang-tidy -p "$build" --quiet "$f" 2> >(grep -v -e 'warnings generated' \
    -e '^Suppressed' -e 'Use -header-filter' -e 'NOLINT' >&2) || status=1
done

echo "=== cppcheck"
cppcheck --project="$build/compile_commands.json" \
  --enable=warning,performance,portability --error-exitcode=1 \
  --inline-suppr --suppressions-list=.cppcheck-suppressions \
  --std=c++20 --quiet -j 2 || status=1

if [ "$status" -ne 0 ]; then
  echo "lint: findings above"
  exit 1
fi
echo "lint: clean"
