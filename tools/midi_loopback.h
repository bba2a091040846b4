// zxrun's MIDI check: a short sequence (notes with running status, a SysEx, a
// real-time byte) sent by a Windows MIDI client through each unit's MIDI
// subdevice comes back through the instrument's MIDI loopback over a MIDI
// cable, read on the same subdevice's capture pin.
#pragma once

#include "zx/machine.h"

// Runs the check on units 1 to `units` that have subdevices and prints the
// outcome of each; returns the number of units that failed it.
int RunMidiLoopbacks(zx::machine::Machine& machine, int units);
