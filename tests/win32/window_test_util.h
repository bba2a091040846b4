// What the window-system tests share: the fixture resources, the trackbar's
// class for the test's process, and user threads that run a message loop or
// a dialog while the test thread drives them with messages.
#pragma once

#include <commctrl.h>

#include <atomic>
#include <functional>

#include "win32_test_util.h"
#include "zx/windows_ui.h"

namespace zx::test {

class WindowSystemTest : public UserModeTest {
protected:
    void SetUp() override {
        UserModeTest::SetUp();
        zx::win32::ClearShownWindows();
        const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
        ASSERT_TRUE(InitCommonControlsEx(&controls));
    }
    void TearDown() override {
        zx::win32::SetUserInterfaceLanguage(zx::win32::kDefaultUserInterfaceLanguage);
        zx::win32::ClearShellRecords();
        UserModeTest::TearDown();
    }

    static HMODULE Resources() {
        static HMODULE module = zx::win32::LoadResourceModule(ZX_FIXTURE_RES);
        return module;
    }

    // Runs body on a new thread of the test's process.
    HANDLE Run(std::function<DWORD()> body) {
        auto* routine = new std::function<DWORD()>(std::move(body));
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                std::unique_ptr<std::function<DWORD()>> own(static_cast<std::function<DWORD()>*>(parameter));
                return (*own)();
            },
            routine, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        return thread;
    }

    // Waits for the thread's end and answers its exit code.
    static DWORD Join(HANDLE thread) {
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        return code;
    }
};

// Runs the thread's messages until WM_QUIT.
inline DWORD MessageLoop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return DWORD(message.wParam);
}

// A window class whose procedure is the given function, registered once.
inline const wchar_t* TestClass(WNDPROC proc, const wchar_t* name) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = proc;
    windowClass.lpszClassName = name;
    RegisterClassExW(&windowClass);
    return name;
}

}  // namespace zx::test
