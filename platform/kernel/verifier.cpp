// Recording of broken rules. Every check of the platform reports here.
#include "zx/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace zx::verifier {
namespace {
std::mutex g_lock;
std::vector<Violation> g_violations;
}  // namespace

void Report(const char* rule, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    fprintf(stderr, "*** verifier: %s: %s\n", rule, buffer);
    std::lock_guard<std::mutex> guard(g_lock);
    g_violations.push_back({rule, buffer});
}

std::vector<Violation> Take() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Violation> taken;
    taken.swap(g_violations);
    return taken;
}

size_t Pending() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_violations.size();
}

}  // namespace zx::verifier
