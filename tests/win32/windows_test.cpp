// Windows and messages: sends across threads, posts, the end of a window,
// geometry, visibility, enabled state and Z order.
#include "window_test_util.h"

namespace zx::test {
namespace {

using Windows = WindowSystemTest;

constexpr UINT kDouble = WM_APP;
constexpr UINT kCallBack = WM_APP + 1;
constexpr UINT kAnswer = WM_APP + 2;

std::atomic<DWORD> g_handledOn{0};
std::atomic<DWORD> g_answeredOn{0};
std::atomic<HWND> g_senderWindow{nullptr};

LRESULT CALLBACK WorkerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kDouble:
        g_handledOn = GetCurrentThreadId();
        return LRESULT(wParam * 2);
    case kCallBack:
        // A send back to the sender's thread, which handles it while it waits.
        return SendMessageW(g_senderWindow, kAnswer, 0, 0) + 1;
    case WM_DESTROY:
        PostQuitMessage(3);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT CALLBACK SenderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kAnswer) {
        g_answeredOn = GetCurrentThreadId();
        return 77;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(Windows, SentMessagesRunOnTheWindowsThreadWhileTheSenderWaits) {
    g_senderWindow = CreateWindowExW(0, TestClass(SenderProc, L"Sender"), L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(g_senderWindow.load(), nullptr);
    std::atomic<HWND> worker{nullptr};
    std::atomic<DWORD> workerThread{0};
    HANDLE thread = Run([&] {
        workerThread = GetCurrentThreadId();
        worker = CreateWindowExW(0, TestClass(WorkerProc, L"Worker"), L"worker", WS_POPUP, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
        return MessageLoop();
    });
    ASSERT_TRUE(EventuallyTrue([&] { return worker.load() != nullptr; }));

    EXPECT_EQ(SendMessageW(worker, kDouble, 21, 0), 42);
    EXPECT_EQ(g_handledOn.load(), workerThread.load());
    EXPECT_EQ(SendMessageW(worker, kCallBack, 0, 0), 78);
    EXPECT_EQ(g_answeredOn.load(), GetCurrentThreadId());

    // WM_CLOSE's default destroys the window; its thread's loop then ends.
    EXPECT_TRUE(PostMessageW(worker, WM_CLOSE, 0, 0));
    EXPECT_EQ(Join(thread), 3u);
    EXPECT_FALSE(IsWindow(worker));
    RECT rect;
    WCHAR text[8];
    struct Call {
        const char* name;
        std::function<BOOL()> call;
    };
    const Call calls[] = {
        {"SendMessageW", [&] { return BOOL(SendMessageW(worker, kDouble, 1, 0)); }},
        {"PostMessageW", [&] { return PostMessageW(worker, kDouble, 1, 0); }},
        {"GetWindowRect", [&] { return GetWindowRect(worker, &rect); }},
        {"SetWindowTextW", [&] { return SetWindowTextW(worker, L"x"); }},
        {"GetWindowTextW", [&] { return BOOL(GetWindowTextW(worker, text, 8)); }},
        {"ShowWindow", [&] { return ShowWindow(worker, SW_SHOW); }},
        {"DestroyWindow", [&] { return DestroyWindow(worker); }},
    };
    for (const Call& c : calls) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE)) << c.name;
    }
    EXPECT_TRUE(DestroyWindow(g_senderWindow));
}

TEST_F(Windows, AnotherThreadsWindowIsNotDestroyedOrTimedByTheCaller) {
    std::atomic<HWND> worker{nullptr};
    HANDLE thread = Run([&] {
        worker = CreateWindowExW(0, TestClass(WorkerProc, L"Worker"), L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        return MessageLoop();
    });
    ASSERT_TRUE(EventuallyTrue([&] { return worker.load() != nullptr; }));
    EXPECT_FALSE(DestroyWindow(worker));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SetTimer(worker, 1, 100, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(worker));
    PostMessageW(worker, WM_CLOSE, 0, 0);
    EXPECT_EQ(Join(thread), 3u);
}

TEST_F(Windows, AThreadsWindowsEndWithItAndWhatWasSentToThemReturns) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<HWND> window{nullptr};
    HANDLE owner = Run([&] {
        window = CreateWindowExW(0, TestClass(WorkerProc, L"Worker"), L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        // Never asks for a message: what is sent to it waits.
        WaitForSingleObject(release, INFINITE);
        return DWORD(0);
    });
    ASSERT_TRUE(EventuallyTrue([&] { return window.load() != nullptr; }));
    std::atomic<LRESULT> answer{-1};
    HANDLE sender = Run([&] {
        answer = SendMessageW(window, kDouble, 4, 0);
        return DWORD(0);
    });
    ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
    EXPECT_EQ(answer.load(), -1) << "the sender waits";
    SetEvent(release);
    EXPECT_EQ(Join(owner), 0u);
    EXPECT_EQ(Join(sender), 0u);
    EXPECT_EQ(answer.load(), 0) << "the thread ended without handling it";
    EXPECT_FALSE(IsWindow(window)) << "its window went with it";
    CloseHandle(release);
}

TEST_F(Windows, FramesCaptionsAndChildrenPlaceClientAreas) {
    // A caption (23) over a dialog frame (3 on each side).
    HWND top = CreateWindowExW(0, TestClass(DefWindowProcW, L"Plain"), L"top", WS_POPUP | WS_CAPTION, 100, 50, 200,
                               150, nullptr, nullptr, nullptr, nullptr);
    HWND child = CreateWindowExW(0, L"Plain", L"", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 20, 30, 40, top,
                                 reinterpret_cast<HMENU>(7), nullptr, nullptr);
    ASSERT_TRUE(top && child);
    RECT r;
    ASSERT_TRUE(GetClientRect(top, &r));
    EXPECT_EQ(r.right, 194);
    EXPECT_EQ(r.bottom, 121);
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ(r.left, 113);
    EXPECT_EQ(r.top, 96);
    EXPECT_EQ(r.right, 143);
    EXPECT_EQ(r.bottom, 136);
    POINT p{0, 0};
    MapWindowPoints(child, top, &p, 1);
    EXPECT_EQ(p.x, 11);  // inside the child's one-pixel border
    EXPECT_EQ(p.y, 21);
    p = POINT{113, 96};
    ASSERT_TRUE(ScreenToClient(top, &p));
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    ASSERT_TRUE(SetWindowPos(child, nullptr, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ(r.left, 108);
    EXPECT_EQ(r.right - r.left, 30);
    EXPECT_EQ(GetDlgItem(top, 7), child);
    EXPECT_EQ(GetDlgCtrlID(child), 7);
    EXPECT_EQ(GetDlgItem(top, 8), nullptr);

    // A visible child of a hidden window is not visible.
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_FALSE(ShowWindow(top, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(child));
    EXPECT_TRUE(ShowWindow(top, SW_MINIMIZE));
    EXPECT_TRUE(IsIconic(top));
    ShowWindow(top, SW_RESTORE);
    EXPECT_FALSE(IsIconic(top));

    EXPECT_FALSE(EnableWindow(child, FALSE));
    EXPECT_TRUE(EnableWindow(child, FALSE));
    EXPECT_FALSE(IsWindowEnabled(child));

    const LONG_PTR style = GetWindowLongPtrW(top, GWL_STYLE);
    EXPECT_EQ(SetWindowLongPtrW(top, GWL_STYLE, style & ~WS_CAPTION), style);
    ASSERT_TRUE(GetClientRect(top, &r));
    EXPECT_EQ(r.bottom, 150);
    EXPECT_TRUE(DestroyWindow(top));
    EXPECT_FALSE(IsWindow(child));
}

TEST_F(Windows, ZOrderFollowsCreationPositionAndTheForeground) {
    HWND first = CreateWindowExW(0, TestClass(DefWindowProcW, L"Plain"), L"first", WS_POPUP, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
    HWND second = CreateWindowExW(0, L"Plain", L"second", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    auto order = [] {
        std::vector<HWND> windows;
        EnumWindows(
            [](HWND window, LPARAM list) {
                reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&windows));
        return windows;
    };
    EXPECT_EQ(order(), (std::vector<HWND>{second, first}));
    ASSERT_TRUE(SetWindowPos(first, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(order(), (std::vector<HWND>{first, second}));
    ASSERT_TRUE(SetWindowPos(first, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(order(), (std::vector<HWND>{second, first}));
    ASSERT_TRUE(SetForegroundWindow(first));
    EXPECT_EQ(GetForegroundWindow(), first);
    EXPECT_EQ(order(), (std::vector<HWND>{first, second}));
    DestroyWindow(first);
    DestroyWindow(second);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
}

}  // namespace
}  // namespace zx::test
