#!/usr/bin/env bash
# Builds the package twice, with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug, preset "asan") and optimized (Release, preset "release"), and runs
# every test in both but the soak label's. Both builds also compile every
# deliverable for the Windows targets (zx_windows_syntax). Then the format
# check of what changed since the tree took its .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs="$(nproc)"
for preset in asan release; do
  echo "== build-$preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
done
tools/format-check.sh
# The fuzz targets: every corpus replayed, then the converters fuzzed for
# 30 s and each target on the simulated machine for 5 s.
tools/fuzz.sh 30 build-fuzz 5
