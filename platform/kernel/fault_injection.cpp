// Per-kind countdowns for injected failures.
#include "zx/fault_injection.h"

#include <atomic>

namespace zx::faults {
namespace {
constexpr int kKinds = static_cast<int>(Kind::Count);
constexpr int64_t kAlways = -1;
// 0: off; n > 0: the n-th operation from now fails; kAlways: every one fails.
std::atomic<int64_t> g_countdown[kKinds];
}  // namespace

void FailNth(Kind kind, uint32_t n) { g_countdown[static_cast<int>(kind)] = n; }
void FailAll(Kind kind) { g_countdown[static_cast<int>(kind)] = kAlways; }

void Reset() {
    for (auto& c : g_countdown) c = 0;
}

bool Armed(Kind kind) { return g_countdown[static_cast<int>(kind)].load() != 0; }

bool ShouldFail(Kind kind) {
    auto& c = g_countdown[static_cast<int>(kind)];
    int64_t v = c.load();
    while (true) {
        if (v == 0) return false;
        if (v == kAlways) return true;
        if (c.compare_exchange_weak(v, v - 1)) return v == 1;
    }
}

}  // namespace zx::faults
