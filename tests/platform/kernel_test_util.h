// Small helpers for the kernel tests: a virtual clock that starts at zero for
// each test, and a bounded real-time wait for another thread to get somewhere.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <chrono>
#include <thread>

#include "zx/clock.h"
#include "zx/ke.h"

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

// True once `count` threads are waiting on the dispatcher object.
inline bool WaitersReach(void* object, size_t count) {
    return EventuallyTrue([&] { return ke::WaitersOf(static_cast<DISPATCHER_HEADER*>(object)) == count; });
}

class VirtualClockTest : public testing::Test {
protected:
    void SetUp() override { clock::ResetForTest(); }
    void TearDown() override { clock::ResetForTest(); }
};

inline LARGE_INTEGER Relative(LONGLONG units100ns) {
    LARGE_INTEGER t;
    t.QuadPart = -units100ns;
    return t;
}

// A counted string over a literal.
inline UNICODE_STRING Name(const WCHAR* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

}  // namespace zx::test
