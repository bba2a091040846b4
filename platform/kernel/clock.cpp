// The machine clock: scheduled callbacks and clock interrupts in order of due
// time, run on the advancing thread at DISPATCH_LEVEL; the timer resolution
// requests behind ExSetTimerResolution; the Ke time queries.
#include "zx/clock.h"

#include <dlfcn.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zx/irql.h"
#include "zx/ke.h"

namespace zx::clock {
namespace {

using Key = std::pair<uint64_t, uint64_t>;  // (due time, id): ties run in order of scheduling

struct Entry {
    Callback callback;
    bool interrupt = false;
};

std::mutex g_lock;  // never held while a callback runs
std::atomic<uint64_t> g_now{0};
std::map<Key, Entry> g_events;
std::unordered_map<uint64_t, uint64_t> g_dueOfId;
uint64_t g_nextId = 1;
uint64_t g_lastInterrupt = 0;
uint64_t g_interruptId = 0;  // the pending clock interrupt, 0 when none is scheduled
std::atomic<uint64_t> g_resolution{kDefaultResolution};
std::map<const void*, uint64_t> g_requests;  // driver image -> desired time
std::vector<ResolutionChange> g_changes;

std::mutex g_advanceLock;  // one advancing thread at a time

std::mutex g_modeLock;
Mode g_mode = Mode::Virtual;
std::thread g_pacer;
std::mutex g_pacerLock;
std::condition_variable g_pacerWake;
bool g_pacerStop = false;

// The nodes of events that ran or were cancelled, kept for the next ones:
// a frame's work and the clock interrupt are scheduled again every
// millisecond, and need no allocation that way.
constexpr size_t kSpareNodes = 64;
std::vector<std::map<Key, Entry>::node_type> g_spareEvents;
std::vector<std::unordered_map<uint64_t, uint64_t>::node_type> g_spareDues;

uint64_t InsertLocked(uint64_t due, Entry entry) {
    const uint64_t id = g_nextId++;
    if (g_spareEvents.empty()) {
        g_events.emplace(Key{due, id}, std::move(entry));
    } else {
        auto node = std::move(g_spareEvents.back());
        g_spareEvents.pop_back();
        node.key() = Key{due, id};
        node.mapped() = std::move(entry);
        g_events.insert(std::move(node));
    }
    if (g_spareDues.empty()) {
        g_dueOfId[id] = due;
    } else {
        auto node = std::move(g_spareDues.back());
        g_spareDues.pop_back();
        node.key() = id;
        node.mapped() = due;
        g_dueOfId.insert(std::move(node));
    }
    return id;
}

// Keeps the nodes for reuse; the event's callback goes at once, with what
// it holds.
void RetireLocked(std::map<Key, Entry>::node_type event, std::unordered_map<uint64_t, uint64_t>::node_type due) {
    event.mapped() = Entry{};
    if (g_spareEvents.size() < kSpareNodes) g_spareEvents.push_back(std::move(event));
    if (g_spareDues.size() < kSpareNodes) g_spareDues.push_back(std::move(due));
}

bool EraseLocked(uint64_t id) {
    auto it = g_dueOfId.find(id);
    if (it == g_dueOfId.end()) return false;
    auto event = g_events.extract(Key{it->second, id});
    RetireLocked(std::move(event), g_dueOfId.extract(it));
    return true;
}

void ScheduleInterruptLocked() {
    const uint64_t due = std::max(g_lastInterrupt + g_resolution.load(), g_now.load());
    g_interruptId = InsertLocked(due, Entry{nullptr, true});
}

void SetResolutionLocked(uint64_t resolution) {
    if (resolution == g_resolution.load()) return;
    g_resolution = resolution;
    g_changes.push_back({g_now.load(), resolution});
    if (g_interruptId != 0) {
        EraseLocked(g_interruptId);
        ScheduleInterruptLocked();
    }
}

void Pace() {
    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t clockStart = Now();
    uint64_t slipped = 0;  // wall time the clock let go after stalls
    std::unique_lock<std::mutex> lock(g_pacerLock);
    while (!g_pacerStop) {
        g_pacerWake.wait_for(lock, std::chrono::milliseconds(1));
        if (g_pacerStop) break;
        lock.unlock();
        const auto elapsed = std::chrono::steady_clock::now() - wallStart;
        const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
        uint64_t target = clockStart + static_cast<uint64_t>(ticks) - slipped;
        const uint64_t now = Now();
        if (target > now + kMaxCatchUp) {
            slipped += target - (now + kMaxCatchUp);
            target = now + kMaxCatchUp;
        }
        if (target > now) AdvanceTo(target);
        lock.lock();
    }
}

}  // namespace

uint64_t Now() { return g_now.load(); }

void Advance(uint64_t delta100ns) { AdvanceTo(Now() + delta100ns); }

void AdvanceTo(uint64_t time100ns) {
    std::lock_guard<std::mutex> advancing(g_advanceLock);
    for (;;) {
        std::unique_lock<std::mutex> lock(g_lock);
        if (g_interruptId == 0) ScheduleInterruptLocked();
        auto first = g_events.begin();
        if (first == g_events.end() || first->first.first > time100ns) {
            if (time100ns > g_now.load()) g_now = time100ns;
            return;
        }
        const uint64_t due = first->first.first;
        const uint64_t id = first->first.second;
        auto node = g_events.extract(first);
        Entry entry = std::move(node.mapped());
        RetireLocked(std::move(node), g_dueOfId.extract(id));
        if (due > g_now.load()) g_now = due;
        if (entry.interrupt) {
            g_lastInterrupt = due;
            ScheduleInterruptLocked();
        }
        lock.unlock();

        // Raise, run, lower: lowering runs the DPCs the event queued here.
        const KIRQL old = KeGetCurrentIrql();
        if (old < DISPATCH_LEVEL) {
            KIRQL ignored;
            KeRaiseIrql(DISPATCH_LEVEL, &ignored);
        }
        if (entry.interrupt)
            ke::ExpireTimers(due);
        else
            entry.callback();
        if (old < DISPATCH_LEVEL) KeLowerIrql(old);
    }
}

void SetMode(Mode mode) {
    std::lock_guard<std::mutex> guard(g_modeLock);
    if (mode == g_mode) return;
    if (mode == Mode::RealTime) {
        g_pacerStop = false;
        g_pacer = std::thread(Pace);
    } else {
        {
            std::lock_guard<std::mutex> pacer(g_pacerLock);
            g_pacerStop = true;
        }
        g_pacerWake.notify_all();
        g_pacer.join();
    }
    g_mode = mode;
}

Mode GetMode() {
    std::lock_guard<std::mutex> guard(g_modeLock);
    return g_mode;
}

uint64_t CurrentResolution() { return g_resolution.load(); }

std::vector<ResolutionChange> ResolutionChanges() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_changes;
}

uint64_t SetTimerResolutionFor(const void* image, uint64_t desiredTime, bool set) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (set)
        g_requests[image] = desiredTime;
    else
        g_requests.erase(image);
    uint64_t resolution = kDefaultResolution;
    for (const auto& [requester, desired] : g_requests) resolution = std::min(resolution, desired);
    SetResolutionLocked(std::max(resolution, kMinimumResolution));
    return g_resolution.load();
}

uint64_t Schedule(uint64_t dueTime, Callback callback) {
    std::lock_guard<std::mutex> guard(g_lock);
    return InsertLocked(dueTime, Entry{std::move(callback), false});
}

bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> guard(g_lock);
    return EraseLocked(id);
}

void ResetForTest() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_events.clear();
        g_dueOfId.clear();
        g_spareEvents.clear();
        g_spareDues.clear();
        g_now = 0;
        g_lastInterrupt = 0;
        g_interruptId = 0;
        g_requests.clear();
        g_resolution = kDefaultResolution;
        g_changes.clear();
    }
    ke::ForgetTimersForTest();
}

}  // namespace zx::clock

EXTERN_C ULONGLONG NTAPI KeQueryInterruptTime(void) { return zx::clock::Now(); }

EXTERN_C VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = static_cast<LONGLONG>(zx::clock::kBootSystemTime + zx::clock::Now());
}

// The largest increment the clock interrupt adds to the system time, which
// Windows fixes at boot; ExSetTimerResolution changes only the interrupt's
// period, not this value.
EXTERN_C ULONG NTAPI KeQueryTimeIncrement(void) { return static_cast<ULONG>(zx::clock::kDefaultResolution); }

// The processor spins in wall time; the machine clock moves only when it is
// advanced, so a stall does not move it.
EXTERN_C VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

EXTERN_C ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    void* caller = __builtin_return_address(0);
    if (!zx::ke::RequireIrqlAtMost(APC_LEVEL, "ExSetTimerResolution"))
        return static_cast<ULONG>(zx::clock::CurrentResolution());
    Dl_info info{};
    const void* image = dladdr(caller, &info) != 0 && info.dli_fbase != nullptr ? info.dli_fbase : caller;
    return static_cast<ULONG>(zx::clock::SetTimerResolutionFor(image, DesiredTime, SetResolution != FALSE));
}
