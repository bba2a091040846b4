#!/usr/bin/env bash
# Builds the Release configuration and runs the driver's benchmarks pinned
# to one core: the sample converters, the driver's clients as the channel
# bus calls them, the bus's cycle and the four-unit simulation; then prints
# every goal with its figure and whether it is met. Ratios taken within one
# run are what count: the machine is shared and absolute figures move
# between runs.
# Usage: tools/bench.sh [--test-time] [build directory] [core]
#   --test-time  also times tools/test.sh on a fresh clone of this
#                checkout's HEAD (both builds, every test, the fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
testTime=0
if [ "${1:-}" = "--test-time" ]; then
  testTime=1
  shift
fi
build="${1:-build-rel}"
core="${2:-2}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zxbench zxbench_bus -j 4
taskset -c "$core" "$build/bench/zxbench"
busJson="$build/bench/zxbench_bus.json"
taskset -c "$core" "$build/bench/zxbench_bus" --benchmark_repetitions=3 --benchmark_display_aggregates_only=true \
  --benchmark_min_time=0.1 --benchmark_out="$busJson" --benchmark_out_format=json
seconds=""
if [ "$testTime" = 1 ]; then
  clone="$(mktemp -d)"
  git clone -q . "$clone/zx"
  start=$(date +%s)
  (cd "$clone/zx" && tools/test.sh >"$clone/test.log" 2>&1) || echo "tools/test.sh failed: $clone/test.log"
  seconds=$(( $(date +%s) - start ))
fi
python3 tools/bench_goals.py "$busJson" "$seconds"
