#!/usr/bin/env bash
# Installs what is missing, builds the package and runs its whole life on one
# simulated machine (zxrun): the package is installed (device installation
# runs the co-installer, which registers both ASIO builds); the kernel driver
# loads and units are plugged with their outputs looped to their inputs; the
# reference ASIO host streams through all units via COM and the ASIO driver
# and the run prints the reported and measured round trip, whether the
# loopback was bit-exact and the bufferSwitch lateness; each unit plays audio
# through its WaveOut1-1 and records it on WaveIn1-1, and the run says whether
# the recording matches sample for sample; a short MIDI sequence goes out
# through each unit's MIDI subdevice (Midi1-1) and comes back through the
# instrument's MIDI loopback, and the run says whether every byte arrived in
# order; the units are unplugged, the driver unloads, and the device is
# removed (the co-installer unregisters both builds and deletes an earlier
# installation's control-panel file). The run closes with what each step found
# and what the platform's checks found. Pass zxrun's options after this
# script's name (tools/run.sh --help lists them):
#   --units N, --bits 16|24|32, --pcm, --seconds S, --rate HZ, --play F.wav, --record F.wav,
#   --asio-seconds S, --asio32, --only install,asio,wave,midi
# It builds in build-run, a folder of its own (the "run" preset).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh >&2
echo "building zxrun in build-run ..." >&2
cmake --preset run >/dev/null
cmake --build --preset run >&2
exec build-run/tools/zxrun "$@"
