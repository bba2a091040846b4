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

// Plugs `count` units with their outputs looped to their inputs after the
// unit's own delay: the first on the machine's first host controller, each
// further one on a full-speed controller of its own, so that the ASIO
// driver's admission rule joins them all.
void PlugLoopedUnits(zx::machine::Machine& machine, int count);

// 0 when the driver streamed with every channel bit-exact through the loop.
int RunAsioLoopback(const AsioRunOptions& options);
