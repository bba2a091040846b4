// Spin-lock order, checked as Driver Verifier's deadlock detection checks
// it: every time a thread takes a lock while it holds others, the pairs
// (held, taken) are remembered; a later acquisition in the opposite order of
// a remembered pair, by any thread, is an AB-BA inversion that can deadlock
// two processors, reported whether or not it deadlocked this time. A lock
// that is initialised again starts without history.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zx/ke.h"
#include "zx/verifier.h"

namespace {

using Pair = std::pair<PKSPIN_LOCK, PKSPIN_LOCK>;  // (held, then taken)

struct PairHash {
    size_t operator()(const Pair& p) const {
        return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
    }
};

std::mutex g_lock;
std::unordered_map<PKSPIN_LOCK, std::unordered_set<PKSPIN_LOCK>> g_after;  // lock -> locks taken while it was held
std::unordered_set<PKSPIN_LOCK> g_involved;                               // every lock of a remembered pair
std::set<Pair> g_reported;
// Bumped whenever remembered pairs are forgotten: the threads' caches of
// pairs already remembered are then stale.
std::atomic<uint64_t> g_generation{0};

// The pairs this thread already remembered, so that a nesting repeated every
// frame costs no global lock; the few nestings of the latest frames sit in
// a small table in front of the set, one slot per hash.
struct ThreadCache {
    static constexpr size_t kRecent = 64;
    uint64_t generation = 0;
    Pair recent[kRecent] = {};
    std::unordered_set<Pair, PairHash> known;

    bool Knows(const Pair& pair) {
        Pair& slot = recent[PairHash()(pair) % kRecent];
        if (slot == pair) return true;
        if (!known.count(pair)) return false;
        slot = pair;
        return true;
    }
    void Forget() {
        known.clear();
        for (Pair& slot : recent) slot = {};
    }
};
thread_local ThreadCache t_cache;

}  // namespace

namespace zx::ke {

void NoteSpinLockOrder(const std::vector<PKSPIN_LOCK>& held, PKSPIN_LOCK taken) {
    if (held.empty()) return;
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (t_cache.generation != generation) {
        t_cache.Forget();
        t_cache.generation = generation;
    }
    bool fresh = false;
    for (PKSPIN_LOCK h : held)
        if (h != taken && !t_cache.Knows({h, taken})) fresh = true;
    if (!fresh) return;
    std::lock_guard<std::mutex> guard(g_lock);
    for (PKSPIN_LOCK h : held) {
        if (h == taken) continue;
        auto reverse = g_after.find(taken);
        if (reverse != g_after.end() && reverse->second.count(h) &&
            g_reported.insert({std::min(h, taken), std::max(h, taken)}).second)
            zx::verifier::Report("SPIN_LOCK_ORDER_INVERSION",
                                 "spin lock %p taken while %p is held, and %p was taken before while %p was held",
                                 static_cast<void*>(taken), static_cast<void*>(h), static_cast<void*>(h),
                                 static_cast<void*>(taken));
        g_after[h].insert(taken);
        g_involved.insert(h);
        g_involved.insert(taken);
        t_cache.known.insert({h, taken});
    }
}

void ForgetSpinLockOrder(PKSPIN_LOCK lock) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_involved.erase(lock)) return;
    g_after.erase(lock);
    for (auto& [held, taken] : g_after) taken.erase(lock);
    g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace zx::ke
