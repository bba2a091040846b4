// Test program entry: every test fails when it leaves a verifier violation
// behind that it did not take as expected, and faults injected by a test are
// switched off after it.
#include <gtest/gtest.h>

#include <cstdio>

#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/thread.h"
#include "zx/verifier.h"

namespace {

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        for (const auto& v : zx::verifier::Take())
            fprintf(stderr, "violation left before the test started: %s: %s\n", v.rule.c_str(), v.message.c_str());
    }
    void OnTestEnd(const testing::TestInfo&) override {
        // A test that ends above PASSIVE_LEVEL or holding a spin lock fails,
        // and the test thread is cleaned up for the next one.
        zx::thread::CheckCurrentThreadClean("end of test");
        zx::faults::Reset();
        zx::io::CheckRetiredIrps();
        for (const auto& v : zx::verifier::Take())
            ADD_FAILURE() << "verifier violation " << v.rule << ": " << v.message;
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Ours comes before the result printer, so that a violation found at the
    // end of a test is part of that test's printed result.
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new VerifierListener);
    if (printer) listeners.Append(printer);
    const int result = RUN_ALL_TESTS();
    // A thread a test ended may still be on its last steps; the platform's
    // static state must outlive it.
    if (!zx::thread::WaitForThreadsToFinish(10000)) {
        fprintf(stderr, "system threads still running at the end of the program\n");
        return 1;
    }
    return result;
}
