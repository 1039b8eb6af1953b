#!/usr/bin/env bash
# Builds and runs every test: plain, AddressSanitizer+UBSan and
# ThreadSanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=(release asan tsan)
[ $# -gt 0 ] && presets=("$@")
for p in "${presets[@]}"; do
  echo "=== $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  ctest --preset "$p"
done
