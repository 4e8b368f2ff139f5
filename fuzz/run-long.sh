#!/usr/bin/env bash
# The long fuzzing runs: each fuzzer for RUNS inputs (10 million unless given) under
# AddressSanitizer and UndefinedBehaviorSanitizer, all side by side at the lowest priority, so
# that they take only the CPU time that nothing else wants. Not part of CI, which runs each
# fuzzer for a few seconds (ctest --preset fuzz).
#
#   fuzz/run-long.sh [RUNS] [FUZZER...]
#
# Each fuzzer grows a working corpus of its own in build/fuzz/corpus/<fuzzer>, seeded from
# fuzz/corpus/<fuzzer>, and writes its log to build/fuzz/logs/<fuzzer>.log; a crash, a leak or a
# hang leaves the input that caused it in build/fuzz/findings/<fuzzer>/. The last line of each
# log says how many inputs ran.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10000000}
shift || true
fuzzers=("$@")
[ ${#fuzzers[@]} -gt 0 ] || fuzzers=(bridge_fuzzer menu_tray_fuzzer stt_message_fuzzer)

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${fuzzers[@]}"

out=build/fuzz
mkdir -p "$out/logs"
pids=()
for fuzzer in "${fuzzers[@]}"; do
  mkdir -p "$out/corpus/$fuzzer" "$out/findings/$fuzzer"
  options=(-runs="$runs" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$out/findings/$fuzzer/")
  [ -f "fuzz/$fuzzer.dict" ] && options+=(-dict="fuzz/$fuzzer.dict")
  nice -n 19 "$out/fuzz/$fuzzer" "${options[@]}" "$out/corpus/$fuzzer" "fuzz/corpus/$fuzzer" \
    >"$out/logs/$fuzzer.log" 2>&1 &
  pids+=($!)
  echo "$fuzzer: pid $!, log $out/logs/$fuzzer.log"
done

status=0
for i in "${!pids[@]}"; do
  fuzzer=${fuzzers[$i]}
  if wait "${pids[$i]}"; then
    echo "$fuzzer: $(grep -m1 'stat::number_of_executed_units' "$out/logs/$fuzzer.log")"
  else
    echo "$fuzzer: FAILED, see $out/logs/$fuzzer.log and $out/findings/$fuzzer/"
    status=1
  fi
done
exit $status
