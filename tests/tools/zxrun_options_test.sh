#!/usr/bin/env bash
# zxrun's answers to its command line: --help explains every option, and each
# bad option or value is refused with its reason and exit status 2 before
# anything runs; a file to play is judged before the run too. --only runs the
# steps it names with those they need, and no others.
#   zxrun_options_test.sh ZXRUN
set -u
zxrun=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# steps "STEP; STEP..." ARGS...: the steps a run takes, in order, are these.
# Which steps run is what --only decides; how they went under the machine's
# load is the main job's test, so a step that reports a failure still counts.
steps() {
  local want=$1
  shift
  local out
  out=$("$zxrun" "$@" 2>&1)
  local got
  got=$(sed -n 's/^-- \(.*\): \(passed\|FAILED\)$/\1/p' <<<"$out" | paste -sd ';' | sed 's/;/; /g')
  if [ "$got" != "$want" ]; then
    echo "FAIL: zxrun $* ran \"$got\", expected \"$want\"; output:"
    sed 's/^/    /' <<<"$out" | tail -n 20
    failures=$((failures + 1))
  fi
}

# expect STATUS TEXT ARGS...: the exit status and a text the output holds.
expect() {
  local status=$1 text=$2
  shift 2
  local out
  out=$("$zxrun" "$@" 2>&1)
  local got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: zxrun $* gave $got, expected $status with \"$text\"; output:"
    sed 's/^/    /' <<<"$out" | head -n 20
    failures=$((failures + 1))
  fi
}

# WAV files: 1 s of 24-bit noise, 16-bit at 48 kHz, silence, none at all,
# and a header that promises 3 s before 0.11 s of data.
python3 - "$work" <<'PY'
import random, struct, sys, wave
d = sys.argv[1]
def write(name, rate, width, frames, frame):
    f = wave.open(f"{d}/{name}", "wb")
    f.setnchannels(2); f.setsampwidth(width); f.setframerate(rate)
    f.writeframes(b"".join(frame(i) for i in range(frames))); f.close()
random.seed(1)
write("s24.wav", 44100, 3, 4410, lambda i: struct.pack("<i", random.randrange(-2**23, 2**23) | 1)[:3] * 2)
write("s16-48k.wav", 48000, 2, 4800, lambda i: struct.pack("<hh", random.randrange(-30000, 30000) | 1, 7))
write("empty.wav", 44100, 2, 0, lambda i: b"")
write("short.wav", 44100, 2, 4851, lambda i: b"\x01\x00\x02\x00")
data = bytearray(open(f"{d}/short.wav", "rb").read())
data[40:44] = struct.pack("<I", 132300 * 4)
open(f"{d}/short.wav", "wb").write(data)
PY
mkdir "$work/readonly"
chmod 500 "$work/readonly"

for option in --units --bits --pcm --seconds --rate --play --record --asio-seconds --asio32 --only; do
  expect 0 "$option" --help
done
expect 0 "Exit status" -h
expect 2 "not expected: --foo" --foo
expect 2 "0 is not from 1 to 5" --units 0
expect 2 "9 is not from 1 to 5" --units 9
expect 2 "abc is not a whole number" --units abc
expect 2 "2x is not a whole number" --units 2x
expect 2 "601 is not from 0.01 to 600 seconds" --seconds 601
expect 2 "20 is not 16, 24 or 32" --bits 20
expect 2 "700 is not from 0 to 600 seconds" --asio-seconds 700
expect 2 "22050 is not a rate of the units" --rate 22050
expect 2 "--units" --units
expect 2 "excludes" --play "$work/s24.wav" --seconds 3
expect 2 "File does not exist" --play "$work/missing.wav"
expect 2 "--bits 16 would cut the lowest 8" --bits 16 --play "$work/s24.wav"
expect 2 "holds no audio frames" --play "$work/empty.wav"
expect 2 "its header promises 132300 frames (3.00 s), it holds 4851 (0.11 s)" --play "$work/short.wav"
expect 2 "the file is at 48000 Hz, --rate is 44100 Hz" --play "$work/s16-48k.wav" --rate 44100
expect 2 "the folder $work/missing does not exist" --record "$work/missing/rec.wav"
expect 2 "foo not in {install,asio,wave,midi,settings}" --only install,foo
# The steps named and what they need, nothing else.
steps "install the package; uninstall the package" --only install
steps "plug units; send MIDI round the loop; unplug units" --only midi
steps "install the package; plug units; stream through the ASIO host; unplug units; uninstall the package" \
  --only asio --asio-seconds 0.5
steps "install the package; plug units; change a setting in the settings program; unplug units; uninstall the package" \
  --only settings
steps "plug units; play and record through Windows audio; send MIDI round the loop; unplug units" --only wave,midi
expect 2 "is a folder" --record "$work"
if [ "$(id -u)" -ne 0 ]; then  # root writes anywhere
  expect 2 "cannot write into $work/readonly" --record "$work/readonly/rec.wav"
fi
chmod 700 "$work/readonly"

[ "$failures" -eq 0 ] && echo "every answer as expected"
exit $((failures > 0))
