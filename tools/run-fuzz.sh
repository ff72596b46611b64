#!/usr/bin/env bash
# Fuzzes Model::load with libFuzzer for SECONDS seconds (default 600):
#   tools/run-fuzz.sh [SECONDS]
# Installs clang, libomp-dev and libclang-rt-14-dev with the build's other packages when
# missing (through tools/install-system-deps.sh: as root; otherwise it prints the apt
# command), builds the fuzz targets in build/fuzz with ASan and UBSan, writes a seed
# corpus of valid model files and runs one fuzz worker, starting from the inputs kept in
# tests/data/fuzz-corpus/ as well. Crash inputs land in build/fuzz/artifacts/; once its
# fault is fixed, keep each one in tests/data/fuzz-corpus/, where a GoogleTest replays it.
set -euo pipefail

seconds=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

# The build's packages plus clang's OpenMP and libFuzzer runtimes.
"$root/tools/install-system-deps.sh" clang libomp-dev libclang-rt-14-dev

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DILVAR_FUZZ=ON -DILVAR_BUILD_TESTS=OFF -DILVAR_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$build" -j2 --target fuzz_model_load fuzz_seed_corpus

seeds=$build/seeds
corpus=$build/corpus
artifacts=$build/artifacts
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/tests/fuzz/fuzz_seed_corpus" "$seeds"

log=$build/fuzz.log
echo "fuzzing Model::load for ${seconds}s (log: $log)"
status=0
# One worker: the machine's two cores are shared.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  "$build/tests/fuzz/fuzz_model_load" "$corpus" "$seeds" "$root/tests/data/fuzz-corpus" \
  -dict="$root/tests/fuzz/model.dict" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1 || status=$?

# Summary: last coverage line and the final statistics.
grep -E '^#[0-9]+' "$log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
if [ "$status" -eq 0 ]; then
  echo "result: no crash found"
else
  echo "result: fuzzer stopped with status $status; findings:"
  ls -1 "$artifacts"
  grep -E 'ERROR|SUMMARY|runtime error|deadly signal' "$log" | head -n 20 || true
fi
exit "$status"
