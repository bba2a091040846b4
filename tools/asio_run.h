// zxrun's ASIO part: the reference ASIO host streams through every unit in
// real time and reports the latencies, the loopback and the bufferSwitch
// lateness.
#pragma once

struct AsioRunOptions {
    double seconds = 3;
    bool wow64 = false;  // the 32-bit build in a 32-bit process
};

namespace zx::machine {
class Machine;
}

// Plugs `count` units at 44,100 Hz as PlugLoopedUnit does (unit_plugging.h)
// and prints their statuses.
void PlugLoopedUnits(zx::machine::Machine& machine, int count);

// 0 when the driver streamed with every channel bit-exact through the loop.
// The package must be installed (package_install.h): the host finds the
// driver through what the co-installer registered.
int RunAsioLoopback(const AsioRunOptions& options);
