#!/usr/bin/env bash
# Installs what is missing, builds the package and runs it on a simulated
# machine (zxrun; pass its options after this script's name).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target zxrun
exec build/tools/zxrun "$@"
