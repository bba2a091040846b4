#include "fuzz_machine.h"

#include <cstdio>
#include <cstdlib>

#include "zx/verifier.h"

namespace zx::fuzz {

void FailOnViolations(const char* when) {
    auto violations = zx::verifier::Take();
    if (violations.empty()) return;
    for (const auto& v : violations)
        fprintf(stderr, "verifier (%s): %s: %s\n", when, v.rule.c_str(), v.message.c_str());
    abort();
}

}  // namespace zx::fuzz
