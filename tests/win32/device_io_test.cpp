// DeviceIoControl synchronous and overlapped: byte counts, failure statuses
// as Win32 errors, pending requests and their OVERLAPPED, GetOverlappedResult.
#include <atomic>
#include <cstring>

#include "win32_test_util.h"

namespace zx::test {
namespace {

using DeviceIo = UserModeTest;

BOOL Control(HANDLE h, ULONG code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* bytes,
             OVERLAPPED* overlapped = nullptr) {
    return DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength, bytes, overlapped);
}

BOOL CompleteOldest(HANDLE h, NTSTATUS status, ULONG information, UCHAR fill) {
    CompleteHeld order{status, information, fill};
    DWORD bytes;
    return Control(h, kCompleteHeld, &order, sizeof order, nullptr, 0, &bytes);
}

TEST_F(DeviceIo, SynchronousRequestReportsTheBytesReturned) {
    for (DWORD flags : {DWORD(0), DWORD(FILE_FLAG_OVERLAPPED)}) {
        HANDLE h = OpenDevice(flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const char text[] = "sample";
        char out[16] = {};
        DWORD bytes = 0;
        EXPECT_TRUE(Control(h, kEcho, text, sizeof text, out, sizeof out, &bytes));
        EXPECT_EQ(bytes, sizeof text);
        EXPECT_STREQ(out, text);
        EXPECT_EQ(device->lastRequestorMode, UserMode);
        // Part of the data: a failure with the part that fitted.
        char small[3] = {};
        SetLastError(0);
        EXPECT_FALSE(Control(h, kEcho, text, sizeof text, small, sizeof small, &bytes));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        EXPECT_EQ(bytes, sizeof small);
        EXPECT_EQ(memcmp(small, "sam", 3), 0);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(DeviceIo, FailureStatusesBecomeWin32ErrorsAndLeaveTheOutputAlone) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
        {ZX_STATUS(0xC0000999L), ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case& c : cases) {
        BYTE out[8];
        memset(out, 0x11, sizeof out);
        DWORD bytes = 1234;
        SetLastError(0);
        EXPECT_FALSE(Control(h, kFailWith, &c.status, sizeof c.status, out, sizeof out, &bytes));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        EXPECT_EQ(out[0], 0x11) << "output copied back for status " << std::hex << c.status;
        EXPECT_EQ(bytes, 1234u);
    }
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIo, RefusedRequests) {
    HANDLE readOnly = OpenDevice(0, GENERIC_READ);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    DWORD bytes;
    EXPECT_FALSE(Control(readOnly, kNeedsWrite, nullptr, 0, nullptr, 0, &bytes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Control(nullptr, kEcho, nullptr, 0, nullptr, 0, &bytes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(Control(event, kEcho, nullptr, 0, nullptr, 0, &bytes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(readOnly));
}

TEST_F(DeviceIo, PendingOverlappedRequestCompletesThroughItsEvent) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: the issue resets it
    BYTE out[8] = {};
    DWORD bytes = 0;
    SetLastError(0);
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, out, sizeof out, &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

    ASSERT_TRUE(CompleteOldest(h, STATUS_SUCCESS, 5, 0x5A));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_SUCCESS));
    EXPECT_EQ(overlapped.InternalHigh, 5u);
    EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(out[4], 0x5A);
    EXPECT_EQ(out[5], 0);  // Information bytes only

    // One that completes before the call returns succeeds at once.
    const char text[] = "abc";
    char echo[4] = {};
    EXPECT_TRUE(Control(h, kEcho, text, sizeof text, echo, sizeof echo, &bytes, &overlapped));
    EXPECT_EQ(bytes, sizeof text);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    EXPECT_TRUE(CloseHandle(h));
}

// On Windows the issuing thread sees a request's status block and its event
// change in one step (both are written by the completion's APC in that
// thread): once GetOverlappedResult reports completion, the event is set, so
// the caller may reset it and issue its next request with it. A completion
// on another thread that is slow between the two steps must not show the
// status alone.
std::atomic<bool> g_betweenStatusAndEvent{false};
void SlowBetweenStatusAndEvent() {
    g_betweenStatusAndEvent = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_betweenStatusAndEvent = false;
}

TEST_F(DeviceIo, ACompletionIsNeverSeenBeforeItsEventIsSet) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Poll {
        HANDLE h;
        OVERLAPPED overlapped{};
        std::atomic<bool> sawCompletion{false}, eventWasSet{false};
    } poll;
    poll.h = h;
    poll.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE out[8];
    DWORD bytes = 0;
    ASSERT_FALSE(Control(h, kHold, nullptr, 0, out, sizeof out, &bytes, &poll.overlapped));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    HANDLE poller = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Poll*>(p);
            DWORD n = 0;
            while (!GetOverlappedResult(s->h, &s->overlapped, &n, FALSE)) std::this_thread::yield();
            s->eventWasSet = WaitForSingleObject(s->overlapped.hEvent, 0) == WAIT_OBJECT_0;
            s->sawCompletion = true;
            return 0;
        },
        &poll, 0, nullptr);
    zx::io::SetFinalCompletionHookForTest(SlowBetweenStatusAndEvent);
    ASSERT_TRUE(CompleteOldest(h, STATUS_SUCCESS, 4, 0x11));
    zx::io::SetFinalCompletionHookForTest(nullptr);
    EXPECT_EQ(WaitForSingleObject(poller, INFINITE), WAIT_OBJECT_0);
    CloseHandle(poller);
    EXPECT_TRUE(poll.sawCompletion);
    EXPECT_TRUE(poll.eventWasSet) << "the status was seen before the event was set";
    CloseHandle(poll.overlapped.hEvent);
    CloseHandle(h);
}

TEST_F(DeviceIo, FailedPendingRequestReportsThroughGetOverlappedResult) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Without an event of its own the request signals the file.
    OVERLAPPED overlapped{};
    BYTE out[4] = {0x11, 0x11, 0x11, 0x11};
    DWORD bytes = 0;
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, out, sizeof out, &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    std::thread completer([&] {
        auto scope = process->Enter();
        EXPECT_TRUE(CompleteOldest(h, STATUS_INVALID_PARAMETER, 4, 0x77));
    });
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
    completer.join();
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(out[0], 0x11);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIo, SynchronousCallOnAnOverlappedHandleWaitsForAPendedRequest) {
    HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread completer([&] {
        auto scope = process->Enter();
        ASSERT_TRUE(EventuallyTrue([&] { return device->Held() == 1; }));
        EXPECT_TRUE(CompleteOldest(h, STATUS_SUCCESS, 2, 0x42));
    });
    BYTE out[2] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(Control(h, kHold, nullptr, 0, out, sizeof out, &bytes));
    completer.join();
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(out[1], 0x42);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIo, EventClosedWhilePendingStaysUntilTheRequestSetsIt) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes;
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, nullptr, 0, &bytes, &overlapped));
    EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    // Completing sets an event that no handle names any more; the sanitizer
    // would see it if the event had gone with its handle.
    EXPECT_TRUE(CompleteOldest(h, STATUS_SUCCESS, 0, 0));
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_SUCCESS));
    // Closing the file while a request pends: the request keeps the file,
    // whose close follows the request's completion.
    OVERLAPPED second{};
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, nullptr, 0, &bytes, &second));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(device->cleanups, 1);
    EXPECT_EQ(device->closes, 0);
    HANDLE other = OpenDevice();
    EXPECT_TRUE(CompleteOldest(other, STATUS_SUCCESS, 0, 0));
    zx::io::FlushDeferredWork();
    EXPECT_EQ(device->closes, 1);
    EXPECT_TRUE(CloseHandle(other));
}

// CancelIo cancels the calling thread's pending requests on the handle and
// succeeds with none; CancelIoEx cancels any thread's, or only the one with
// the OVERLAPPED given, and fails with ERROR_NOT_FOUND when nothing is
// pending. Neither waits: the driver's cancel routine completes the request.
TEST_F(DeviceIo, CancelIoAndCancelIoExEndPendingRequests) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    OVERLAPPED first{}, second{};
    first.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    second.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CancelIo(h)) << "nothing pending is no failure for CancelIo";
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    EXPECT_FALSE(Control(h, kHold, nullptr, 0, nullptr, 0, &bytes, &first));
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, nullptr, 0, &bytes, &second));
    ASSERT_EQ(device->Held(), 2u);
    // Only the one with this OVERLAPPED.
    EXPECT_TRUE(CancelIoEx(h, &second));
    EXPECT_EQ(WaitForSingleObject(second.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(h, &second, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(device->Held(), 1u);
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(h, &second)) << "already completed";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    // Another thread's CancelIo leaves this thread's request alone; its
    // CancelIoEx does not.
    struct Args {
        HANDLE h;
        BOOL cancelIo, cancelIoEx;
    } args{h, FALSE, FALSE};
    HANDLE worker = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            a->cancelIo = CancelIo(a->h);
            return 0;
        },
        &args, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    CloseHandle(worker);
    EXPECT_TRUE(args.cancelIo);
    EXPECT_EQ(device->Held(), 1u);
    worker = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            a->cancelIoEx = CancelIoEx(a->h, nullptr);
            return 0;
        },
        &args, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    CloseHandle(worker);
    EXPECT_TRUE(args.cancelIoEx);
    EXPECT_EQ(WaitForSingleObject(first.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(NTSTATUS(first.Internal), STATUS_CANCELLED);
    EXPECT_EQ(device->Held(), 0u);
    EXPECT_EQ(device->cancels, 2);

    // The calling thread's own CancelIo.
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, nullptr, 0, &bytes, &first));
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(WaitForSingleObject(first.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(NTSTATUS(first.Internal), STATUS_CANCELLED);
    for (HANDLE x : {first.hEvent, second.hEvent, h}) CloseHandle(x);
}

// A request left pending keeps its file object: closing the last handle
// sends the cleanup at once, the close only once the request completes.
TEST_F(DeviceIo, PendingRequestDefersTheCloseButNotTheCleanup) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    EXPECT_FALSE(Control(h, kHold, nullptr, 0, nullptr, 0, &bytes, &overlapped));
    HANDLE other = OpenDevice();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(device->cleanups, 1);
    EXPECT_EQ(device->closes, 0);
    CompleteHeld order{STATUS_SUCCESS, 0, 0};
    EXPECT_TRUE(Control(other, kCompleteHeld, &order, sizeof order, nullptr, 0, &bytes));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    zx::io::FlushDeferredWork();
    EXPECT_EQ(device->closes, 1);
    CloseHandle(other);
    CloseHandle(overlapped.hEvent);
}

}  // namespace
}  // namespace zx::test
