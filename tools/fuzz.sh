#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays every target's corpus once
# (the tests labelled "fuzz"), then fuzzes each target for a bounded time:
# the converters' vector kernels against the scalar code for `seconds`
# (30 unless given), each target on the simulated machine for `machine
# seconds` (5 unless given), starting from its corpus. What a run finds is
# written to the build directory; the committed corpus is not touched.
# Usage: tools/fuzz.sh [seconds] [build directory] [machine seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build="${2:-build-fuzz}"
machine_seconds="${3:-5}"
CC=clang CXX=clang++ cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -L fuzz --output-on-failure -j "$(nproc)"
mkdir -p "$build/corpus/converters_fuzz"
"$build/converters_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" \
  "$build/corpus/converters_fuzz"
for seeds in tests/fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  mkdir -p "$build/corpus/$target"
  "$build/$target" -max_total_time="$machine_seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" "$build/corpus/$target" "$seeds"
done
