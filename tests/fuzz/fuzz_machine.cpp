#include "fuzz_machine.h"

#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/registry.h"
#include "zx/verifier.h"

namespace zx::fuzz {

void FailOnViolations(const char* when) {
    auto violations = zx::verifier::Take();
    if (violations.empty()) return;
    for (const auto& v : violations)
        fprintf(stderr, "verifier (%s): %s: %s\n", when, v.rule.c_str(), v.message.c_str());
    abort();
}

void LoadDriver(zx::machine::Machine& machine) {
    zx::clock::ResetForTest();
    zx::registry::ResetForTest();
    if (machine.LoadDriver(L"kxwm7394", DriverEntry) != STATUS_SUCCESS) abort();
}

void WaitOrCancel(HANDLE handle, OVERLAPPED* overlapped) {
    for (int i = 0; i < 32 && WaitForSingleObject(overlapped->hEvent, 0) != WAIT_OBJECT_0; i++) zx::clock::AdvanceMs(1);
    if (WaitForSingleObject(overlapped->hEvent, 0) == WAIT_OBJECT_0) return;
    CancelIoEx(handle, overlapped);
    DWORD returned = 0;
    GetOverlappedResult(handle, overlapped, &returned, TRUE);
}

}  // namespace zx::fuzz
