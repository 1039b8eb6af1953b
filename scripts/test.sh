#!/usr/bin/env bash
# Builds and runs every test: the suite in a plain build, under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then static analysis, a short run of every fuzz target, the Debian
# package and the README's examples and recipes.
#
#   bash scripts/test.sh              everything
#   bash scripts/test.sh release ...  only the named suite presets
#   FUZZ_SECONDS=N                    fuzz time per target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=(release asan tsan)
extras=1
if [ $# -gt 0 ]; then
  presets=("$@")
  extras=0
fi
for p in "${presets[@]}"; do
  echo "=== suite: $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  ctest --preset "$p"
done

if [ "$extras" -eq 1 ]; then
  echo "=== lint"
  bash scripts/lint.sh
  echo "=== fuzz"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
  echo "=== package: .deb, lintian, unpacked install"
  bash scripts/package.sh release
  echo "=== README examples and recipes"
  bash scripts/readme.sh
fi
echo "=== all tests passed"
