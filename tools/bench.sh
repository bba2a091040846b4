#!/usr/bin/env bash
# Builds the Release configuration and runs the driver's benchmarks pinned
# to one core: the sample converters, the channel bus's cycle and the
# four-unit simulation. Ratios taken within one run are what count: the
# machine is shared and absolute figures move between runs.
# Usage: tools/bench.sh [build directory] [core]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-rel}"
core="${2:-2}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zxbench zxbench_bus -j 8
taskset -c "$core" "$build/bench/zxbench"
taskset -c "$core" "$build/bench/zxbench_bus" --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
