/*
 * Derives the instance mutex name from the module path and holds the callback that raises the
 * running instance's window.
 */
#include "single_instance.h"

namespace {

// The longest window text the comparison reads.
const int kWindowTextChars = 515;

}  // namespace

CString BuildInstanceMutexName() {
    wchar_t path[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length >= MAX_PATH) length = MAX_PATH - 1;
    CString name;
    for (DWORD i = 0; i < length && path[i] != 0; ++i) {
        const wchar_t c = path[i];
        // In a kernel object name a backslash separates a namespace prefix, so a mutex name must
        // not carry the path's own.
        if (c == L'\\') continue;
        name += c >= L'a' && c <= L'z' ? wchar_t(c - 32) : c;
    }
    return name;
}

BOOL CALLBACK ActivateRunningInstance(HWND window, LPARAM title) {
    const CString prefix(reinterpret_cast<const wchar_t*>(title));
    wchar_t text[kWindowTextChars + 1] = {};
    ::GetWindowTextW(window, text, kWindowTextChars);
    if (CString(text).Left(prefix.GetLength()) != prefix) return TRUE;
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::SetForegroundWindow(window);
    return FALSE;
}
