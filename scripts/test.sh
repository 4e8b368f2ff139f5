#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the development build's whole suite,
# then the tests of the code that does not touch GTK again under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; a short run of each fuzzer (the long
# runs are fuzz/run-long.sh); last the release program's Debian package, built once and checked
# with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# A machine that has built the tree before rebuilds only what changed, wherever the clone is.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache

jobs=$(nproc)
sanitized_targets=(core_tests capture_core_tests capture_pulse_tests echo_cancellation_tests stt_tests)
fuzzers=(bridge_fuzzer menu_tray_fuzzer stt_message_fuzzer)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "${sanitized_targets[@]}"
done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${fuzzers[@]}"

status=0
for preset in dev asan tsan fuzz; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done

# The release program, built once, in the package that users install.
echo "== release package"
if deb=$(PARLEVO_JOBS=$jobs bash scripts/package.sh); then
  echo "$deb: $(stat -c %s "$deb") bytes"
  lintian --fail-on error "$deb" || status=1
else
  status=1
fi
exit $status
