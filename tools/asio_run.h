// zxrun's ASIO part: the reference ASIO host streams through every unit in
// real time and reports the latencies, the loopback and the bufferSwitch
// lateness.
#pragma once

struct AsioRunOptions {
    double seconds = 3;
    bool wow64 = false;  // the 32-bit build in a 32-bit process
};

// 0 when the driver streamed with every channel bit-exact through the loop.
int RunAsioLoopback(const AsioRunOptions& options);
