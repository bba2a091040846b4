#!/usr/bin/env bash
# Installs what is missing, builds the package and runs it on a simulated
# machine (zxrun): each unit plays audio through its WaveOut1-1 with the
# instrument looped back, records it on WaveIn1-1, and the run says whether
# the recording matches sample for sample; then a short MIDI sequence goes out
# through each unit's MIDI subdevice (Midi1-1), as a Windows MIDI client sends
# it, comes back through the instrument's MIDI loopback on the same subdevice,
# and the run says whether every byte arrived in order; then the reference ASIO
# host streams through all units via COM and the ASIO driver and the run prints
# the reported and measured round trip, whether the loopback was bit-exact and
# the bufferSwitch lateness. Pass zxrun's options after this script's name
# (tools/run.sh --help lists them):
#   --units N, --bits 16|24|32, --pcm, --seconds S, --rate HZ, --play F.wav, --record F.wav,
#   --asio-seconds S, --asio32
# It builds in build-run, a folder of its own (the "run" preset).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh >&2
echo "building zxrun in build-run ..." >&2
cmake --preset run >/dev/null
cmake --build --preset run >&2
exec build-run/tools/zxrun "$@"
