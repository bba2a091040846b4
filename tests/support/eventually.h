// Waiting in wall time for something another thread does.
#pragma once

#include <chrono>
#include <thread>

namespace zx::test {

// Polls `condition` for up to `ms` milliseconds of wall time.
template <typename Condition>
bool EventuallyTrue(Condition condition, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace zx::test
