// Events and waits of user mode, and user events that the kernel references.
#include <atomic>
#include <cstring>

#include "win32_test_util.h"

namespace zx::test {
namespace {

using Sync = UserModeTest;

// Starts a native thread of the test process that waits on h for ever.
std::thread Waiter(zx::win32::Process& process, HANDLE h, std::atomic<int>& woken, DWORD* result = nullptr) {
    return std::thread([&process, h, &woken, result] {
        auto scope = process.Enter();
        DWORD r = WaitForSingleObject(h, INFINITE);
        if (result) *result = r;
        ++woken;
    });
}

TEST_F(Sync, AutoResetEventWakesOneWaiterAndResets) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    std::atomic<int> woken{0};
    std::thread a = Waiter(*process, e, woken), b = Waiter(*process, e, woken);
    ASSERT_TRUE(WaitersReach(e, 2));
    EXPECT_TRUE(SetEvent(e));
    ASSERT_TRUE(EventuallyTrue([&] { return woken == 1; }));
    EXPECT_TRUE(WaitersReach(e, 1));
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(SetEvent(e));
    a.join();
    b.join();
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
    // Set twice with nobody waiting: handled once.
    SetEvent(e);
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(Sync, ManualResetEventReleasesEveryoneAndStaysSet) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::thread a = Waiter(*process, e, woken), b = Waiter(*process, e, woken);
    ASSERT_TRUE(WaitersReach(e, 2));
    EXPECT_TRUE(SetEvent(e));
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
    // A pulse releases the waiters of the moment and leaves it reset.
    std::thread c = Waiter(*process, e, woken);
    ASSERT_TRUE(WaitersReach(e, 1));
    EXPECT_TRUE(PulseEvent(e));
    c.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(Sync, WaitForMultipleObjects) {
    HANDLE events[8];
    for (HANDLE& h : events) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(events[6]);
    SetEvent(events[2]);
    EXPECT_EQ(WaitForMultipleObjects(8, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(8, events, FALSE, INFINITE), WAIT_OBJECT_0 + 6);
    EXPECT_EQ(WaitForMultipleObjects(8, events, FALSE, 0), DWORD(WAIT_TIMEOUT));
    // Wait-all takes them only together.
    SetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), DWORD(WAIT_TIMEOUT));

    struct Case {
        DWORD count;
        HANDLE second;
        BOOL all;
        DWORD error;
    } failures[] = {
        {2, reinterpret_cast<HANDLE>(0x7FF0), FALSE, ERROR_INVALID_HANDLE},
        {2, events[0], TRUE, ERROR_INVALID_PARAMETER},  // one object twice
        {0, events[1], FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, events[1], FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : failures) {
        HANDLE pair[MAXIMUM_WAIT_OBJECTS + 1] = {events[0], c.second};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, pair, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error) << "case " << (&c - failures);
    }
    for (HANDLE h : events) CloseHandle(h);
}

TEST_F(Sync, NamedEventsAreOneObject) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"Global\\ZxWin32Shared");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "ZxWin32Shared");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The existing event keeps its type and state: manual, unset.
    EXPECT_EQ(WaitForSingleObject(second, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"ZxWin32Shared");
    ASSERT_NE(opened, nullptr);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(opened));  // opened without EVENT_MODIFY_STATE
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    for (HANDLE h : {first, second, opened}) CloseHandle(h);
    // The name goes with the last reference.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"ZxWin32Shared"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Sync, KernelReferenceKeepsAClosedEventAndWakesItsWaiter) {
    HANDLE dev = OpenDevice();
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes;
    // The driver resolves the handle in the caller's process, in user mode.
    ASSERT_TRUE(DeviceIoControl(dev, kReferenceEvent, &e, sizeof e, nullptr, 0, &bytes, nullptr));
    PKEVENT referenced = device->ReferencedEvent();
    ASSERT_NE(referenced, nullptr);
    std::atomic<int> woken{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter = Waiter(*process, e, woken, &result);
    ASSERT_TRUE(WaitersReach(e, 1));
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_TRUE(zx::ob::IsObject(referenced));
    // Set from DISPATCH_LEVEL after the user's handle is gone.
    ASSERT_TRUE(DeviceIoControl(dev, kSignalEvent, nullptr, 0, nullptr, 0, &bytes, nullptr));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(zx::ob::IsObject(referenced));
    // A kernel-mode lookup of a user handle in user mode needs the right.
    HANDLE limited = CreateEventW(nullptr, TRUE, FALSE, L"ZxWin32Limited");
    HANDLE queryOnly = OpenEventW(SYNCHRONIZE, FALSE, L"ZxWin32Limited");
    EXPECT_FALSE(DeviceIoControl(dev, kReferenceEvent, &queryOnly, sizeof queryOnly, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    for (HANDLE h : {limited, queryOnly, dev}) CloseHandle(h);
}

}  // namespace
}  // namespace zx::test
