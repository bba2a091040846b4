// What the user-mode tests share: a virtual clock from zero, a 64-bit user
// process the test thread runs in, and the test device.
#pragma once

#include <gtest/gtest.h>

#include "eventually.h"
#include <wdm.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "test_device.h"
#include "zx/clock.h"
#include "zx/io.h"
#include "zx/ke.h"
#include "zx/object.h"
#include "zx/win32.h"

namespace zx::test {


// True once `count` threads block on the object behind a user handle.
inline bool WaitersReach(HANDLE handle, size_t count) {
    void* body;
    if (!NT_SUCCESS(zx::ob::ReferenceByHandle(handle, nullptr, UserMode, &body, nullptr))) return false;
    bool reached = EventuallyTrue([&] { return ke::WaitersOf(static_cast<DISPATCHER_HEADER*>(body)) == count; });
    zx::ob::Dereference(body);
    return reached;
}

class UserModeTest : public testing::Test {
protected:
    void SetUp() override {
        clock::ResetForTest();
        device.emplace();
        scope.emplace(process->Enter());
    }
    void TearDown() override {
        scope.reset();
        process.reset();  // closes what the test left open
        device.reset();
        clock::ResetForTest();
    }

    HANDLE OpenDevice(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileW(L"\\\\.\\ZxWin32Test", access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    std::optional<TestDevice> device;
    std::unique_ptr<zx::win32::Process> process = std::make_unique<zx::win32::Process>();
    std::optional<zx::win32::Process::Scope> scope;
};

}  // namespace zx::test
