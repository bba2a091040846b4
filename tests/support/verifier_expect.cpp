#include "verifier_expect.h"

#include <gtest/gtest.h>

namespace zx::test {

bool TookViolation(const char* rule) {
    bool found = false;
    for (const auto& v : verifier::Take()) {
        if (!found && v.rule == rule) {
            found = true;
            continue;
        }
        if (v.rule == rule) continue;
        ADD_FAILURE() << "unexpected verifier violation " << v.rule << ": " << v.message;
    }
    return found;
}

std::string TakeAllRules() {
    std::string rules;
    for (const auto& v : verifier::Take()) {
        if (!rules.empty()) rules += ", ";
        rules += v.rule;
    }
    return rules;
}

}  // namespace zx::test
