#!/usr/bin/env bash
# Builds the converters' fuzz target with clang and runs it for a bounded
# time (seconds, 30 unless given): the vector kernels against the scalar
# code on random buffers, lengths and cursors.
# Usage: tools/fuzz.sh [seconds] [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build="${2:-build-fuzz}"
CXX=clang++ cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build"
mkdir -p "$build/corpus"
"$build/converters_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" "$build/corpus"
