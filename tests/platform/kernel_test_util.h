// Small helpers for the kernel tests: a virtual clock that starts at zero for
// each test, and a bounded real-time wait for another thread to get somewhere.
#pragma once

#include <gtest/gtest.h>

#include "eventually.h"
#include <wdm.h>

#include <chrono>
#include <thread>

#include "zx/clock.h"
#include "zx/ke.h"

namespace zx::test {


// Whether every one of the n bytes at p is `value`.
inline bool AllBytesAre(const void* p, size_t n, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != value) return false;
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
