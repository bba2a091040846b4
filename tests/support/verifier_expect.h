// Test helpers around the platform's checks.
#pragma once

#include <string>

#include "zx/verifier.h"

namespace zx::test {

// Takes the violations recorded so far; true when one of them names the rule.
// The others are reported as failures of the calling test.
bool TookViolation(const char* rule);

// Joins the rules of the pending violations (for messages) and forgets them.
std::string TakeAllRules();

}  // namespace zx::test

#define EXPECT_VIOLATION(rule) EXPECT_TRUE(::zx::test::TookViolation(rule)) << "expected verifier rule " << (rule)
