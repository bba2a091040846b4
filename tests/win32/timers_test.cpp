// Window timers on the virtual clock: a thread waiting for messages counts
// as blocked until its timer is due, never moves the clock itself, and gets
// one WM_TIMER for each period the clock passed, however it was advanced.
#include "window_test_util.h"

namespace zx::test {
namespace {

using Timers = WindowSystemTest;

constexpr UINT kStop = WM_APP;
std::atomic<int> g_ticks{0};

LRESULT CALLBACK TimedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == 1) ++g_ticks;
    if (message == kStop) KillTimer(window, 1);
    if (message == WM_CLOSE) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(Timers, ComeFromTheMachineClockOnlyWhenItIsAdvanced) {
    g_ticks = 0;
    std::atomic<HWND> window{nullptr};
    HANDLE thread = Run([&] {
        HWND made = CreateWindowExW(0, TestClass(TimedProc, L"Timed"), L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                    nullptr, nullptr);
        if (SetTimer(made, 1, 330, nullptr) != 1) return DWORD(1);
        window = made;
        return MessageLoop();
    });
    ASSERT_TRUE(EventuallyTrue([&] { return window.load() != nullptr; }));
    const uint64_t start = clock::Now();
    ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000)) << "a message wait counts as blocked";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(clock::Now(), start) << "the wait never moves the clock";

    struct Step {
        uint64_t advanceMs;
        int ticks;
    };
    const Step steps[] = {{329, 0}, {1, 1}, {329, 1}, {1, 2}, {990, 5}, {330, 6}, {100, 6}};
    for (const Step& s : steps) {
        clock::AdvanceMs(s.advanceMs);
        ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
        EXPECT_EQ(g_ticks.load(), s.ticks) << "after " << s.advanceMs << " ms";
    }
    SendMessageW(window, kStop, 0, 0);
    clock::AdvanceMs(1000);
    ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
    EXPECT_EQ(g_ticks.load(), 6) << "killed";
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(Join(thread), 0u);
}

std::atomic<int> g_calls{0};
std::atomic<UINT_PTR> g_threadTimer{0};

void CALLBACK Count(HWND window, UINT message, UINT_PTR id, DWORD time) {
    if (!window && message == WM_TIMER && id == g_threadTimer) ++g_calls;
}

TEST_F(Timers, AThreadTimerCallsItsProcedureThroughDispatch) {
    g_calls = 0;
    std::atomic<DWORD> threadId{0};
    HANDLE thread = Run([&] {
        // A period below the minimum runs at the minimum, 10 ms.
        g_threadTimer = SetTimer(nullptr, 0, 1, Count);
        threadId = GetCurrentThreadId();
        return MessageLoop();
    });
    ASSERT_TRUE(EventuallyTrue([&] { return threadId.load() != 0; }));
    ASSERT_NE(g_threadTimer.load(), 0u);
    clock::AdvanceMs(9);
    ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
    EXPECT_EQ(g_calls.load(), 0);
    clock::AdvanceMs(21);
    ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
    EXPECT_EQ(g_calls.load(), 3);
    // A posted WM_TIMER naming a procedure no timer has is not called.
    static std::atomic<int> forged{0};
    TIMERPROC notATimer = [](HWND, UINT, UINT_PTR, DWORD) { ++forged; };
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_TIMER, g_threadTimer, reinterpret_cast<LPARAM>(notATimer)));
    ASSERT_TRUE(EventuallyTrue([] { return zx::win32::WaitUntilUserThreadsBlocked(0); }));
    EXPECT_EQ(forged.load(), 0);
    EXPECT_EQ(g_calls.load(), 3);
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_QUIT, 0, 0));
    EXPECT_EQ(Join(thread), 0u);
}

}  // namespace
}  // namespace zx::test
