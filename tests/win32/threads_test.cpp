// Threads of user mode: their process, their end, priorities, and the
// cancellation of their pending requests when they end.
#include <atomic>

#include "verifier_expect.h"
#include "win32_test_util.h"

namespace zx::test {
namespace {

using Threads = UserModeTest;

struct Shared {
    HANDLE device = nullptr;
    OVERLAPPED overlapped{};
    HANDLE made = nullptr;
    int priority = 0;
    DWORD id = 0;
};

DWORD WINAPI MakeEvent(LPVOID parameter) {
    auto* shared = static_cast<Shared*>(parameter);
    shared->made = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    shared->id = GetCurrentThreadId();
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    shared->priority = GetThreadPriority(GetCurrentThread());
    ExitThread(42);
}

DWORD WINAPI IssueHeldRequest(LPVOID parameter) {
    auto* shared = static_cast<Shared*>(parameter);
    DWORD bytes;
    BOOL accepted = DeviceIoControl(shared->device, kHold, nullptr, 0, nullptr, 0, &bytes, &shared->overlapped);
    return accepted || GetLastError() == ERROR_IO_PENDING ? 0 : 1;
}

TEST_F(Threads, RunInTheCreatorsProcessAndSignalTheirEnd) {
    Shared shared;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, MakeEvent, &shared, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(process->RunningThreads(), 0u);
    EXPECT_EQ(id, shared.id);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(shared.priority, THREAD_PRIORITY_TIME_CRITICAL);
    // Its handle is one of this process.
    EXPECT_EQ(WaitForSingleObject(shared.made, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(shared.made));
    EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(Threads, PriorityRoundTripAndRefusals) {
    const int priorities[] = {THREAD_PRIORITY_IDLE,    THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                              THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                              THREAD_PRIORITY_TIME_CRITICAL};
    for (int p : priorities) {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), p));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p);
    }
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(GetThreadPriority(e), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST_F(Threads, EndOfAThreadCancelsItsPendingRequests) {
    Shared shared;
    shared.device = OpenDevice();
    ASSERT_NE(shared.device, INVALID_HANDLE_VALUE);
    shared.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, IssueHeldRequest, &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(WaitForSingleObject(shared.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(device->cancels, 1);
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(shared.device, &shared.overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    // A request of a thread that is still running is left alone.
    OVERLAPPED mine{};
    EXPECT_FALSE(DeviceIoControl(shared.device, kHold, nullptr, 0, nullptr, 0, &bytes, &mine));
    HANDLE idle = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(idle, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(device->Held(), 1u);
    CompleteHeld order{STATUS_SUCCESS, 0, 0};
    EXPECT_TRUE(DeviceIoControl(shared.device, kCompleteHeld, &order, sizeof order, nullptr, 0, &bytes, nullptr));
    for (HANDLE h : {idle, thread, shared.overlapped.hEvent, shared.device}) CloseHandle(h);
}

// The end of a thread waits for its cancelled requests to complete, so
// whatever a request lent stays the driver's until its completion; a driver
// that does not complete them within the wait is reported, and the request
// is dissociated from the thread.
TEST_F(Threads, EndOfAThreadWaitsForItsCancelledRequests) {
    device->deferCancel = true;
    for (bool completes : {true, false}) {
        SCOPED_TRACE(completes ? "completed late" : "never completed in time");
        unsigned previous = zx::win32::SetCancelledRequestWait(completes ? 60000 : 50);
        Shared shared;
        shared.device = OpenDevice();
        shared.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const int cancels = device->cancels;
        HANDLE thread = CreateThread(nullptr, 0, IssueHeldRequest, &shared, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(EventuallyTrue([&] { return device->cancels == cancels + 1; }));
        DWORD bytes;
        CompleteHeld order{STATUS_CANCELLED, 0, 0};
        if (completes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(WaitForSingleObject(thread, 0), DWORD(WAIT_TIMEOUT)) << "the end waits for the completion";
            EXPECT_TRUE(DeviceIoControl(shared.device, kCompleteHeld, &order, sizeof order, nullptr, 0, &bytes, nullptr));
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        } else {
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            EXPECT_VIOLATION("CANCELLED_IRP_NOT_COMPLETED");
            EXPECT_EQ(WaitForSingleObject(shared.overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));
            EXPECT_TRUE(DeviceIoControl(shared.device, kCompleteHeld, &order, sizeof order, nullptr, 0, &bytes, nullptr));
        }
        EXPECT_EQ(WaitForSingleObject(shared.overlapped.hEvent, 0), WAIT_OBJECT_0);
        EXPECT_EQ(NTSTATUS(shared.overlapped.Internal), STATUS_CANCELLED);
        zx::win32::SetCancelledRequestWait(previous);
        for (HANDLE h : {thread, shared.overlapped.hEvent, shared.device}) CloseHandle(h);
    }
}

}  // namespace
}  // namespace zx::test
