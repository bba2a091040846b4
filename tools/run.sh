#!/usr/bin/env bash
# Installs what is missing, builds the package and runs it on a simulated
# machine (zxrun): each unit plays audio through its WaveOut1-1 with the
# instrument looped back, records it on WaveIn1-1, and the run says whether
# the recording matches sample for sample. Pass zxrun's options after this
# script's name:
#   --units N, --bits 16|24|32, --pcm, --seconds S, --play F.wav, --record F.wav
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target zxrun
exec build/tools/zxrun "$@"
