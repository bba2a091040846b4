// The machine clock: one clock in 100-nanosecond units behind
// KeQueryInterruptTime, kernel timers and their DPCs, timed waits and (in
// later layers) USB frames and the user-mode millisecond clock.
//
// Virtual mode (tests): nothing moves until Advance is called; advancing runs
// every due event in order of due time on the advancing thread at
// DISPATCH_LEVEL. Real-time mode: a pacing thread advances the clock with the
// wall clock. When the host keeps the pacing thread from running, the clock
// slips instead of racing to catch up: it moves at most kMaxCatchUp past
// where it stood and lets the rest of the wall time go, as if the machine had
// been paused. A PC's devices never stop and never run fast, so a burst of
// missed milliseconds run at once would starve clients that are on time.
//
// Clock interrupts come every timer-resolution period (15.625 ms by default,
// 1 ms while a driver holds it raised with ExSetTimerResolution); a kernel
// timer expires at the first clock interrupt at or after its due time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zx::clock {

constexpr uint64_t kDefaultResolution = 156250;  // 15.625 ms in 100 ns
constexpr uint64_t kMinimumResolution = 10000;   // 1 ms
constexpr uint64_t kMaxCatchUp = 100000;         // 10 ms: the most the pacer moves in one step
// System time (100 ns since 1601-01-01 UTC) at interrupt time 0, the
// machine's boot: 2024-01-01 00:00:00 UTC. KeQuerySystemTime is this plus Now().
constexpr uint64_t kBootSystemTime = 133485408000000000ull;

enum class Mode { Virtual, RealTime };

uint64_t Now();  // interrupt time, 100 ns units since boot

// Virtual mode: moves the clock forward, running every event that falls due.
// One thread advances at a time; callbacks and DPCs run by an advance must not
// advance the clock themselves.
void Advance(uint64_t delta100ns);
void AdvanceTo(uint64_t time100ns);
inline void AdvanceMs(uint64_t ms) { Advance(ms * 10000); }

void SetMode(Mode mode);  // RealTime starts the pacing thread; Virtual stops it
Mode GetMode();

// The timer resolution in force (100 ns) and how often it was changed.
//
// ExSetTimerResolution is counted per driver image, as documented: the image
// is found from the caller's return address. A TRUE call records (or, from an
// image that already holds a request, replaces) that image's desired time; a
// FALSE call withdraws the image's request, if it holds one. The resolution
// in force is the finest desired time among the images holding a request,
// clamped to [kMinimumResolution, kDefaultResolution], and kDefaultResolution
// when none does. Both calls return the resolution in force after the call.
// A change takes effect from the next clock interrupt: the one after it is
// due one new period after the last interrupt (or at once if that is past).
uint64_t CurrentResolution();
struct ResolutionChange {
    uint64_t at;          // interrupt time of the change
    uint64_t resolution;  // the resolution in force from then on
};
std::vector<ResolutionChange> ResolutionChanges();  // since ResetForTest
// The counting behind ExSetTimerResolution, for an explicit image key (tests
// use it to act as several drivers).
uint64_t SetTimerResolutionFor(const void* image, uint64_t desiredTime, bool set);

// Schedules a callback at an absolute interrupt time; it runs on the advancing
// thread at DISPATCH_LEVEL, in order of due time (ties in order of
// scheduling). Returns an id for Cancel. For later layers (USB frames).
using Callback = std::function<void()>;
uint64_t Schedule(uint64_t dueTime, Callback callback);
bool Cancel(uint64_t id);

// Brings the clock back to time 0 with no timers, events or resolution
// requests; only between tests, with nothing pending.
void ResetForTest();

}  // namespace zx::clock
