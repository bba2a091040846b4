// How the run plugs its units: each with its output looped to its input
// after the unit's own delay; the first on the machine's first host
// controller, each further one on a full-speed controller of its own, so
// that the ASIO driver's admission rule joins them all.
#pragma once

#include <wdm.h>

namespace zx::machine {
class Machine;
}

// Plugs unit `index` (0 for the first) running at `rate` and returns its
// index in the machine. The driver configures every unit for 44,100 Hz as
// its USB configuration ends; a unit that runs at another rate gets it right
// after that step, before the start installs the subdevices whose data
// ranges carry the rate (as the driver's tests set it).
int PlugLoopedUnit(zx::machine::Machine& machine, int index, ULONG rate);
