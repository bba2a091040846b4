// Window timers on the machine clock. A timer belongs to the queue of the
// thread that set it; when its time is due, message retrieval of that thread
// produces one WM_TIMER for it (timers that fell due several times over
// still give one), and the next one is due a period after the one retrieved
// was due, or a period after now when that is already past. Periods below
// USER_TIMER_MINIMUM (10 ms) are raised to it.
#include <algorithm>

#include "win32_private.h"
#include "window_system.h"
#include "zx/clock.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

constexpr UINT kMinimumPeriod = 10;           // USER_TIMER_MINIMUM
constexpr UINT kMaximumPeriod = 0x7FFFFFFF;   // USER_TIMER_MAXIMUM
constexpr UINT_PTR kFirstThreadTimer = 0x7FF0;

UINT_PTR g_nextThreadTimer = kFirstThreadTimer;

}  // namespace

namespace zx::win32::ui {

bool DueTimerMessage(Queue* queue, HWND filter, UINT first, UINT last, bool remove, MSG* message) {
    if (!(first == 0 && last == 0) && (WM_TIMER < first || WM_TIMER > last)) return false;
    const uint64_t now = zx::clock::Now();
    Timer* chosen = nullptr;
    for (Timer& timer : queue->timers)
        if (timer.due <= now && MatchesWindow(timer.window, filter) && (!chosen || timer.due < chosen->due))
            chosen = &timer;
    if (!chosen) return false;
    *message = MSG{chosen->window, WM_TIMER, chosen->id, reinterpret_cast<LPARAM>(chosen->proc),
                   DWORD(now / 10000), {}};
    if (remove) {
        chosen->due += chosen->period;
        if (chosen->due <= now) chosen->due = now + chosen->period;
    }
    return true;
}

uint64_t NextTimerDue(const Queue* queue) {
    uint64_t due = UINT64_MAX;
    for (const Timer& timer : queue->timers) due = std::min(due, timer.due);
    return due;
}

}  // namespace zx::win32::ui

EXTERN_C UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    std::lock_guard<std::mutex> guard(Lock());
    Queue* queue = CurrentQueue();
    if (hWnd) {
        Window* w = FindOrFail(hWnd);
        if (!w) return 0;
        if (w->queue != queue) {
            FailWithError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    const UINT period = std::clamp(uElapse, kMinimumPeriod, kMaximumPeriod);
    const uint64_t span = uint64_t(period) * 10000;
    // A window timer is named by its window and identifier; a thread timer
    // gets a new identifier unless an existing one is given.
    UINT_PTR id = nIDEvent;
    if (!hWnd) {
        const bool existing = std::any_of(queue->timers.begin(), queue->timers.end(), [&](const Timer& timer) {
            return !timer.window && timer.id == nIDEvent;
        });
        if (!existing) id = g_nextThreadTimer++;
    }
    for (Timer& timer : queue->timers)
        if (timer.window == hWnd && timer.id == id) {
            timer.period = span;
            timer.due = zx::clock::Now() + span;
            timer.proc = lpTimerFunc;
            Wake(queue);
            return hWnd ? (id ? id : 1) : id;
        }
    queue->timers.push_back(Timer{hWnd, id, span, zx::clock::Now() + span, lpTimerFunc});
    Wake(queue);
    return hWnd ? (id ? id : 1) : id;
}

EXTERN_C BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    std::lock_guard<std::mutex> guard(Lock());
    if (hWnd && !FindOrFail(hWnd)) return FALSE;
    Queue* queue = CurrentQueue();
    auto& timers = queue->timers;
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&](const Timer& timer) { return timer.window == hWnd && timer.id == uIDEvent; });
    if (it == timers.end()) return FailWithError(ERROR_INVALID_PARAMETER);
    timers.erase(it);
    // A WM_TIMER of it already retrieved but not yet dispatched stays; none
    // comes after this.
    return TRUE;
}
