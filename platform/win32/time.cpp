// The millisecond clocks of user mode: the machine clock (the one behind
// KeQueryInterruptTime), in milliseconds since boot, wrapping as a DWORD.
#include <mmsystem.h>

#include "zx/clock.h"

namespace {
ULONGLONG MillisecondsSinceBoot() { return zx::clock::Now() / 10000; }
}  // namespace

EXTERN_C DWORD WINAPI timeGetTime(void) { return static_cast<DWORD>(MillisecondsSinceBoot()); }
EXTERN_C DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MillisecondsSinceBoot()); }
EXTERN_C ULONGLONG WINAPI GetTickCount64(void) { return MillisecondsSinceBoot(); }
