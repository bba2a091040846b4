// The clocks of user mode: the performance counter and the millisecond clocks,
// all the machine clock (the one behind
// KeQueryInterruptTime), in milliseconds since boot, wrapping as a DWORD.
#include <mmsystem.h>

#include "zx/clock.h"

namespace {
ULONGLONG MillisecondsSinceBoot() { return zx::clock::Now() / 10000; }
}  // namespace

EXTERN_C DWORD WINAPI timeGetTime(void) { return static_cast<DWORD>(MillisecondsSinceBoot()); }
EXTERN_C DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MillisecondsSinceBoot()); }
EXTERN_C ULONGLONG WINAPI GetTickCount64(void) { return MillisecondsSinceBoot(); }

EXTERN_C BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) return FALSE;
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(zx::clock::Now());
    return TRUE;
}

EXTERN_C BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) return FALSE;
    lpFrequency->QuadPart = 10000000;
    return TRUE;
}
