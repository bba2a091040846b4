// The platform's checks, in the manner of Driver Verifier. A rule that is
// broken is recorded as a violation naming the rule; the test that caused it
// fails unless it takes the violation as expected.
#pragma once

#include <string>
#include <vector>

namespace zx::verifier {

struct Violation {
    std::string rule;     // e.g. "IRQL_NOT_LESS_OR_EQUAL"
    std::string message;  // what happened, with the routine and the object
};

// Records a violation (thread-safe) and prints it to standard error.
void Report(const char* rule, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Returns the violations recorded since the last call and forgets them.
std::vector<Violation> Take();

// Number of violations recorded and not yet taken.
size_t Pending();

}  // namespace zx::verifier
