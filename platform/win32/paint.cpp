// Painting on the headless surface: a window that becomes visible or is
// invalidated needs painting, and message retrieval gives it WM_PAINT until
// BeginPaint validates it. The device context is the screen's, on which
// nothing is drawn; drawing calls check their arguments and succeed.
#include "win32_private.h"
#include "window_system.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

// The one device context of the surface.
struct ScreenContext {
} g_screen;

HDC ScreenDc() { return reinterpret_cast<HDC>(&g_screen); }

}  // namespace

EXTERN_C HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    if (!lpPaint) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    RECT client;
    if (!GetClientRect(hWnd, &client)) return nullptr;
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (Window* w = Find(hWnd)) w->needsPaint = false;
    }
    *lpPaint = PAINTSTRUCT{};
    lpPaint->hdc = ScreenDc();
    lpPaint->fErase = FALSE;
    lpPaint->rcPaint = client;
    return ScreenDc();
}

EXTERN_C BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
    return lpPaint && lpPaint->hdc == ScreenDc() && IsWindow(hWnd);
}

EXTERN_C HDC WINAPI GetDC(HWND hWnd) {
    if (hWnd && !IsWindow(hWnd)) {
        FailWithError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return ScreenDc();
}

EXTERN_C int WINAPI ReleaseDC(HWND hWnd, HDC hDC) { return hDC == ScreenDc() ? 1 : 0; }

EXTERN_C BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return FALSE;
    w->needsPaint = true;
    if (w->queue) Wake(w->queue);
    return TRUE;
}

EXTERN_C BOOL WINAPI UpdateWindow(HWND hWnd) {
    bool paint;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        paint = w->needsPaint && (w->style & WS_VISIBLE);
    }
    if (paint) SendMessageW(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

EXTERN_C BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
    if (hDC != ScreenDc()) return FailWithError(ERROR_INVALID_HANDLE);
    if (!IsIcon(hIcon)) return FailWithError(ERROR_INVALID_ICON_HANDLE);
    return TRUE;
}

EXTERN_C int WINAPI GetDeviceCaps(HDC hdc, int index) {
    if (hdc != ScreenDc()) return 0;
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return 96;
    case HORZRES:
        return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES:
        return GetSystemMetrics(SM_CYSCREEN);
    case BITSPIXEL:
        return 32;
    default:
        return 0;
    }
}
