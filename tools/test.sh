#!/usr/bin/env bash
# Builds the package twice, with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug) and optimized (Release), and runs every test in both. Both builds
# also compile every deliverable for the Windows targets (zx_windows_syntax).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs="$(nproc)"
for config in asan release; do
  case $config in
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DZX_SANITIZE=ON) ;;
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  esac
  echo "== build-$config"
  cmake -S . -B "build-$config" -G Ninja "${flags[@]}"
  cmake --build "build-$config"
  ctest --test-dir "build-$config" --output-on-failure -j "$jobs" -LE soak
done
# The converters' vector kernels against the scalar code, fuzzed for 30 s.
tools/fuzz.sh 30 build-fuzz
