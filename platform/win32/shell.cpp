// Directories, program starts and message boxes of user mode. The Windows
// directory is C:\Windows and the system directory C:\Windows\system32 for
// processes of both widths (a 32-bit process reaches SysWOW64 through file
// redirection). WinExec hands the command line to the machine's program
// launcher (without one, the installed programs start: zx/windows_ui.h) and
// message boxes go to a handler a test may set; both are recorded, with the
// width of the calling process. ShellExecuteW is recorded and answered by a
// handler as well; wide texts are recorded as UTF-8.
#include <cstring>
#include <mutex>

#include <shellapi.h>

#include "win32_private.h"
#include "window_system.h"
#include "zx/win32.h"
#include "zx/windows_ui.h"

using namespace zx::win32::detail;

namespace {

std::mutex g_lock;
zx::win32::ProgramLauncher g_launcher;
zx::win32::MessageBoxHandler g_messageBoxHandler;
std::vector<zx::win32::ProgramStart> g_starts;
std::vector<zx::win32::MessageBoxRecord> g_boxes;
zx::win32::ShellExecuteHandler g_shellExecuteHandler;
std::vector<zx::win32::ShellExecuteRecord> g_shellExecutes;

// The shell's answer for a verb carried out.
constexpr INT_PTR kShellExecuted = 42;

bool CallerIsWow64() {
    zx::win32::Process* process = zx::win32::CurrentProcess();
    return process && process->IsWow64();
}

// The documented answer of the directory calls: the length without the NUL
// when the text fits, else the size needed with it.
// The directories are ASCII, so either character set takes them as they are.
template <typename Char>
UINT CopyDirectory(const char* directory, Char* buffer, UINT size) {
    const UINT length = UINT(std::strlen(directory));
    if (!buffer || size <= length) return length + 1;
    for (UINT i = 0; i <= length; ++i) buffer[i] = Char(directory[i]);
    return length;
}

}  // namespace

namespace zx::win32 {

void SetProgramLauncher(ProgramLauncher launcher) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_launcher = std::move(launcher);
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_messageBoxHandler = std::move(handler);
}

std::vector<ProgramStart> ProgramStarts() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_starts;
}

std::vector<MessageBoxRecord> MessageBoxes() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_boxes;
}

void SetShellExecuteHandler(ShellExecuteHandler handler) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_shellExecuteHandler = std::move(handler);
}

std::vector<ShellExecuteRecord> ShellExecutes() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_shellExecutes;
}

void ClearShellRecords() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_starts.clear();
    g_boxes.clear();
    g_shellExecutes.clear();
    g_launcher = nullptr;
    g_messageBoxHandler = nullptr;
    g_shellExecuteHandler = nullptr;
}

}  // namespace zx::win32

EXTERN_C UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return CopyDirectory(zx::win32::kWindowsDirectory, lpBuffer, uSize);
}

EXTERN_C UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return CopyDirectory(zx::win32::kSystemDirectory, lpBuffer, uSize);
}

EXTERN_C UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyDirectory(zx::win32::kWindowsDirectory, lpBuffer, uSize);
}

EXTERN_C UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyDirectory(zx::win32::kSystemDirectory, lpBuffer, uSize);
}

EXTERN_C UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow) {
    if (!lpCmdLine) return ERROR_FILE_NOT_FOUND;
    zx::win32::ProgramLauncher launcher;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_starts.push_back({lpCmdLine, uCmdShow, CallerIsWow64()});
        launcher = g_launcher;
    }
    return launcher ? launcher(lpCmdLine, uCmdShow) : LaunchInstalledProgram(lpCmdLine, uCmdShow);
}

namespace {

int ShowMessageBox(const zx::win32::MessageBoxRecord& record) {
    zx::win32::MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_boxes.push_back(record);
        handler = g_messageBoxHandler;
    }
    return handler ? handler(record) : IDOK;
}

std::string Utf8OrEmpty(LPCWSTR text) { return text ? zx::win32::ui::Utf8(zx::win32::ui::Text(text)) : ""; }

}  // namespace

EXTERN_C int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    return ShowMessageBox({hWnd != nullptr, lpText ? lpText : "", lpCaption != nullptr, lpCaption ? lpCaption : "",
                           uType});
}

EXTERN_C int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    return ShowMessageBox({hWnd != nullptr, Utf8OrEmpty(lpText), lpCaption != nullptr, Utf8OrEmpty(lpCaption), uType});
}

EXTERN_C HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                        LPCWSTR lpDirectory, INT nShowCmd) {
    const zx::win32::ShellExecuteRecord record{hwnd != nullptr,         lpOperation != nullptr,
                                               Utf8OrEmpty(lpOperation), Utf8OrEmpty(lpFile),
                                               lpParameters != nullptr,  Utf8OrEmpty(lpParameters),
                                               lpDirectory != nullptr,   Utf8OrEmpty(lpDirectory),
                                               nShowCmd};
    zx::win32::ShellExecuteHandler handler;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_shellExecutes.push_back(record);
        handler = g_shellExecuteHandler;
    }
    const INT_PTR answer = handler ? handler(record) : kShellExecuted;
    return reinterpret_cast<HINSTANCE>(answer);
}
