#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the development build's whole suite,
# then the core tests again under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in dev asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in dev asan tsan; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done
exit $status
