// Drives the real settings program under Wine as a user would: starts it as
// the ASIO driver's control panel does ("DrvConfig 0"), waits for its window,
// saves a picture of it, starts it a second time (that start must end at once
// and raise the first window, leaving one), then closes the window with OK
// and waits for the program to end.
//
//   settings_probe.exe <program> <expected texts> <picture>
//
// The expected texts are a UTF-8 file (the user-interface language's texts
// need not be expressible in the command line's code page): the caption on
// the first line, the no-device message in the rest. Exit code 0 when every
// check passed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "resource.h"
#include "window_picture.h"

namespace {

int g_failures = 0;

void Check(bool passed, const char* what) {
    std::printf("%s %s\n", passed ? "ok  " : "FAIL", what);
    if (!passed) ++g_failures;
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(GetWindowTextW(window, text.data(), static_cast<int>(text.size())));
    return text;
}

struct Search {
    const std::wstring* caption;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectByCaption(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    if (IsWindowVisible(window) && WindowText(window) == *search->caption) search->found.push_back(window);
    return TRUE;
}

std::vector<HWND> TopLevelWindows(const std::wstring& caption) {
    Search search{&caption, {}};
    EnumWindows(CollectByCaption, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The caption and the message from the expectations file; false when it
// cannot be read.
bool ReadExpectations(const std::wstring& path, std::wstring& caption, std::wstring& message) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return false;
    std::string bytes;
    char chunk[512];
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), file)) > 0;) bytes.append(chunk, got);
    fclose(file);
    int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(size > 0 ? size : 0, L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
    size_t lineEnd = text.find(L'\n');
    if (lineEnd == std::wstring::npos) return false;
    caption = text.substr(0, lineEnd);
    message = text.substr(lineEnd + 1);
    if (!message.empty() && message.back() == L'\n') message.pop_back();
    return !caption.empty() && !message.empty();
}

template <typename Condition>
bool WaitFor(Condition condition, DWORD milliseconds) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        if (condition()) return true;
        if (GetTickCount() - start >= milliseconds) return false;
        Sleep(50);
    }
}

bool Start(const std::wstring& program, PROCESS_INFORMATION& process) {
    std::wstring commandLine = L"\"" + program + L"\" DrvConfig 0";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    return CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process) != 0;
}

// A plain window of the probe's own, made the foreground window before the
// second start so that raising the first instance is seen to happen.
HWND CreateBystander() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"SettingsProbeBystander";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Bystander", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400,
                                  300, 300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    SetForegroundWindow(window);
    return window;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring caption, message;
    if (argc != 4 || !ReadExpectations(argv[2], caption, message)) {
        std::fprintf(stderr, "usage: settings_probe.exe <program> <expected texts> <picture>\n");
        return 2;
    }
    std::wstring program = argv[1], picture = argv[3];

    PROCESS_INFORMATION first = {};
    Check(Start(program, first), "the program starts with \"DrvConfig 0\"");
    if (g_failures) return 1;
    HWND dialog = nullptr;
    bool shown = WaitFor(
        [&] {
            for (HWND window : TopLevelWindows(caption)) {
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                if (owner == first.dwProcessId) dialog = window;
            }
            return dialog != nullptr;
        },
        30000);
    Check(shown, "with no unit it shows a window with the program title as caption");
    if (!shown) {
        TerminateProcess(first.hProcess, 1);
        return 1;
    }
    wchar_t className[32] = {};
    GetClassNameW(dialog, className, 32);
    Check(lstrcmpW(className, L"#32770") == 0, "the window is a dialog");
    HWND text = GetDlgItem(dialog, IDC_MSG_NODEV);
    Check(text && WindowText(text) == message, "it is the no-device dialog with its message");
    HWND readme = GetDlgItem(dialog, IDC_README);
    Check(readme && !IsWindowEnabled(readme), "its README button is disabled (no README folder is installed)");
    Check(!(GetWindowLongW(dialog, GWL_STYLE) & WS_SYSMENU), "it has no system menu");

    WaitForInputIdle(first.hProcess, 5000);
    WaitFor([] { return false; }, 500);  // let it finish painting
    Check(WritePng(CaptureWindow(dialog), picture), "its picture is saved");

    HWND bystander = CreateBystander();
    Check(WaitFor([&] { return GetForegroundWindow() == bystander; }, 3000),
          "another window is made the foreground window");
    PROCESS_INFORMATION second = {};
    Check(Start(program, second), "a second copy starts");
    bool ended = second.hProcess && WaitForSingleObject(second.hProcess, 15000) == WAIT_OBJECT_0;
    Check(ended, "the second copy ends at once");
    if (!ended && second.hProcess) TerminateProcess(second.hProcess, 1);
    Check(TopLevelWindows(caption).size() == 1, "one window with the title remains");
    Check(WaitFor([&] { return GetForegroundWindow() == dialog; }, 5000),
          "the first copy's window is raised to the foreground");
    DestroyWindow(bystander);

    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    bool closed = WaitForSingleObject(first.hProcess, 15000) == WAIT_OBJECT_0;
    Check(closed, "OK closes the dialog and the program ends");
    if (!closed) TerminateProcess(first.hProcess, 1);
    Check(TopLevelWindows(caption).empty(), "no window with the title is left");
    for (PROCESS_INFORMATION* process : {&first, &second}) {
        if (process->hProcess) CloseHandle(process->hProcess);
        if (process->hThread) CloseHandle(process->hThread);
    }
    return g_failures ? 1 : 0;
}
