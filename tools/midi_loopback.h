// zxrun's MIDI check: a short sequence sent through each unit's control-device
// MIDI requests comes back through the instrument's MIDI loopback over a MIDI
// cable, read as a registered MIDI-in client.
#pragma once

#include "zx/machine.h"

// Runs the check on units 1 to `units` (those with a control device) and
// prints the outcome of each; returns the number of units that failed it.
int RunMidiLoopbacks(zx::machine::Machine& machine, int units);
