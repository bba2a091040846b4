// Spin-lock order, checked as Driver Verifier's deadlock detection checks
// it: every time a thread takes a lock while it holds others, the pairs
// (held, taken) are remembered; a later acquisition in the opposite order of
// a remembered pair, by any thread, is an AB-BA inversion that can deadlock
// two processors, reported whether or not it deadlocked this time. A lock
// that is initialised again starts without history.
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zx/ke.h"
#include "zx/verifier.h"

namespace {

std::mutex g_lock;
std::unordered_map<PKSPIN_LOCK, std::unordered_set<PKSPIN_LOCK>> g_after;  // lock -> locks taken while it was held
std::set<std::pair<PKSPIN_LOCK, PKSPIN_LOCK>> g_reported;

}  // namespace

namespace zx::ke {

void NoteSpinLockOrder(const std::vector<PKSPIN_LOCK>& held, PKSPIN_LOCK taken) {
    if (held.empty()) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto reverse = g_after.find(taken);
    for (PKSPIN_LOCK h : held) {
        if (h == taken) continue;
        if (reverse != g_after.end() && reverse->second.count(h) &&
            g_reported.insert({std::min(h, taken), std::max(h, taken)}).second)
            zx::verifier::Report("SPIN_LOCK_ORDER_INVERSION",
                                 "spin lock %p taken while %p is held, and %p was taken before while %p was held",
                                 static_cast<void*>(taken), static_cast<void*>(h), static_cast<void*>(h),
                                 static_cast<void*>(taken));
        g_after[h].insert(taken);
    }
}

void ForgetSpinLockOrder(PKSPIN_LOCK lock) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_after.empty()) return;
    g_after.erase(lock);
    for (auto& [held, taken] : g_after) taken.erase(lock);
}

}  // namespace zx::ke
