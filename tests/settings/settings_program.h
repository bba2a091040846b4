// The settings program started on the machine as a user starts it: its
// shared object and resources installed as "Kxdp7394.dat", started with a
// command line through the machine's launcher, driven by Win32 messages
// from the test thread and read back with Win32 calls, as UI automation
// does. The machine clock is virtual: the program's refresh timer fires
// when a test advances the clock.
#pragma once

#include <string>
#include <vector>

#include "settings_machine.h"
#include <commctrl.h>

#include "zx/file_area.h"
#include "zx/windows_ui.h"

#include "../../settings/resource.h"

namespace zx::test {

constexpr const char* kProgramPath = "C:\\Windows\\Kxdp7394.dat";
constexpr const char* kProgramTitle = "Zentora XL Driver Settings";
constexpr unsigned kIdleWaitMs = 20000;

inline std::string Utf8(const wchar_t* text) {
    return zx::registry::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text)));
}

// A window's text as UI automation reads another program's: by asking the
// window (GetWindowTextW reads another process's controls as empty).
inline std::string TextOf(HWND window) {
    wchar_t text[1024] = {};
    SendMessageW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
    return Utf8(text);
}

inline std::string ItemText(HWND dialog, int id) { return TextOf(GetDlgItem(dialog, id)); }

// The install-time key the program reads its product texts from.
inline std::u16string ProductKeyPath() {
    return zx::registry::KernelPath(zx::registry::Root::ClassesRoot,
                                    u"CLSID\\{93F0C5D2-1E7B-4a6d-B548-0D2E7C91A3F6}\\KXID3394",
                                    zx::registry::View::Native64);
}

class SettingsProgram : public SettingsMachine {
protected:
    void SetUp() override {
        SettingsMachine::SetUp();
        zx::win32::InstallProgram(kProgramPath, ZX_SETTINGS_PROGRAM, ZX_SETTINGS_RESOURCES);
        resources = zx::win32::LoadResourceModule(ZX_SETTINGS_RESOURCES);
        ASSERT_NE(resources, nullptr);
    }
    void TearDown() override {
        for (auto& program : programs) {
            program->Terminate(1);
            program->WaitForExit(kIdleWaitMs);
        }
        programs.clear();
        zx::win32::WaitForLaunchedPrograms(kIdleWaitMs);
        zx::win32::UninstallPrograms();
        zx::win32::ClearShownWindows();
        zx::win32::SetShellExecuteHandler(nullptr);
        zx::win32::SetUserInterfaceLanguage(zx::win32::kDefaultUserInterfaceLanguage);
        zx::win32::ResetFileArea();
        SettingsMachine::TearDown();
    }

    void Idle() { ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(kIdleWaitMs)); }

    // Starts the program and waits until it is idle; the program object
    // is kept until the test ends.
    zx::win32::Program& Start(const std::string& arguments = "DrvConfig 0", const std::string& path = kProgramPath) {
        auto program = zx::win32::StartProgram(path + (arguments.empty() ? "" : " " + arguments));
        EXPECT_NE(program, nullptr) << path;
        programs.push_back(program);
        Idle();
        return *program;
    }

    // The visible top-level windows of every process but the desktop, front
    // to back; the test thread makes none.
    std::vector<HWND> VisibleWindows() {
        std::vector<HWND> windows;
        for (HWND window : zx::win32::TopLevelWindows())
            if (IsWindowVisible(window) && window != GetDesktopWindow()) windows.push_back(window);
        return windows;
    }
    // The one visible dialog, or null.
    HWND VisibleDialog() {
        std::vector<HWND> windows = VisibleWindows();
        EXPECT_LE(windows.size(), 1u);
        return windows.empty() ? nullptr : windows.front();
    }
    // The settings dialog opened on a plugged unit.
    HWND OpenSettings(zx::win32::Program*& started, const std::string& arguments = "DrvConfig 0") {
        started = &Start(arguments);
        HWND dialog = VisibleDialog();
        EXPECT_NE(dialog, nullptr);
        if (dialog) {
            EXPECT_NE(GetDlgItem(dialog, IDC_BUF_SIZE_SLIDER), nullptr) << "the settings dialog";
        }
        return dialog;
    }

    // A click as UI automation makes it: posted, so that a modal window the
    // click opens does not hold the test thread.
    void Click(HWND dialog, int id) {
        PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
        Idle();
    }
    // Moves the slider as the user would: the position, then the scroll
    // notification to the dialog.
    void MoveSlider(HWND dialog, int position) {
        HWND slider = GetDlgItem(dialog, IDC_BUF_SIZE_SLIDER);
        SendMessageW(slider, TBM_SETPOS, TRUE, position);
        SendMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), reinterpret_cast<LPARAM>(slider));
        Idle();
    }
    // Closes the dialog as OK or Cancel would, and waits for the end.
    void EndWith(zx::win32::Program& program, HWND dialog, int id) {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
        EXPECT_TRUE(program.WaitForExit(kIdleWaitMs));
    }
    void AdvanceMs(unsigned ms) {
        zx::clock::AdvanceMs(ms);
        Idle();
    }

    // A string of the program's table in the machine's language.
    std::string StringOf(UINT id) {
        wchar_t text[1024] = {};
        LoadStringW(resources, id, text, 1024);
        return Utf8(text);
    }

    // The install-time key's values (none until set).
    void SetProductValue(const std::u16string& name, const std::u16string& text) {
        zx::registry::Key key;
        ASSERT_EQ(zx::registry::CreateKey(ProductKeyPath(), zx::registry::View::Native64, &key), STATUS_SUCCESS);
        ASSERT_EQ(zx::registry::SetString(key, name, text), STATUS_SUCCESS);
    }

    std::vector<std::shared_ptr<zx::win32::Program>> programs;
    HMODULE resources = nullptr;
};

}  // namespace zx::test
