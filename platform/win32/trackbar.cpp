// The trackbar control ("msctls_trackbar32"), registered for a process by
// InitCommonControlsEx with ICC_BAR_CLASSES (a dialog that names it before
// that fails to be made, as on Windows).
//
// Range, position and ticks. The range starts at 0 to 100 and the position
// at 0; TBM_SETPOS and every range change keep the position inside the
// range, and neither notifies the parent. The control always has its own
// first and last tick, at the range's ends. TBM_SETTIC adds a tick at a
// position inside the range, the ends included (a position outside it is
// refused with FALSE, one already set is kept once); the set ticks are kept
// in ascending order of position and are the ones TBM_GETTIC, TBM_GETTICPOS
// and TBM_GETPTICS index: index k is the k-th set tick, so after ticks were
// set at every position from the minimum to the maximum, index k is the tick
// at position minimum + k. TBM_GETNUMTICS counts the set ticks plus the
// control's own two (0 with TBS_NOTICKS). With TBS_AUTOTICKS a range change
// sets a tick every TBM_SETTICFREQ positions (1 by default) strictly inside
// the range. TBM_CLEARTICS removes the set ticks, never the own two.
//
// Geometry, in client pixels along the control's axis (x for a horizontal
// trackbar, y for a vertical one) of length L: the channel runs from 8 to
// L - 8; the thumb is 11 pixels wide and its centre stands over the
// position, so position p of the range [min, max] lies at
//   8 + 5 + (p - min) * (L - 16 - 11) / (max - min)   (truncated)
// (at 13 for an empty range). TBM_GETTICPOS answers that coordinate for a
// set tick, -1 for an index without one; TBM_GETCHANNELRECT and
// TBM_GETTHUMBRECT give the rectangles on that axis, 4 pixels thick for the
// channel, centred across the control.
//
// Keys (WM_KEYDOWN): the arrows move by the line size (1), Page Up and Page
// Down by the page size (a fifth of the range), Home and End to the ends;
// each move sends the parent WM_HSCROLL (WM_VSCROLL when vertical) with the
// matching TB_ code, and the key's release TB_ENDTRACK.
#include <algorithm>
#include <optional>
#include <utility>

#include "win32_private.h"
#include "window_system.h"

using namespace zx::win32::ui;

namespace {

constexpr int kChannelInset = 8;
constexpr int kThumbWidth = 11;
constexpr int kThumbLength = 21;
constexpr int kChannelThickness = 4;

struct TrackbarState : ControlState {
    LONG min = 0;
    LONG max = 100;
    LONG pos = 0;
    LONG lineSize = 1;
    LONG pageSize = 20;
    LONG frequency = 1;
    std::vector<DWORD> ticks;  // ascending
};

struct Geometry {
    bool vertical;
    int length;   // along the axis
    int breadth;  // across it
};

TrackbarState* StateOf(Window* w) {
    if (!w->control) w->control = std::make_unique<TrackbarState>();
    return static_cast<TrackbarState*>(w->control.get());
}

Geometry GeometryOf(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    const bool vertical = (GetWindowLongW(window, GWL_STYLE) & TBS_VERT) != 0;
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    return Geometry{vertical, vertical ? height : width, vertical ? width : height};
}

LONG CoordinateOf(const TrackbarState& s, const Geometry& g, LONG position) {
    const LONG first = kChannelInset + kThumbWidth / 2;
    const LONG span = std::max(0, g.length - 2 * kChannelInset - kThumbWidth);
    if (s.max <= s.min) return first;
    return first + LONG(int64_t(position - s.min) * span / (s.max - s.min));
}

void KeepInside(TrackbarState* s) {
    if (s->max < s->min) s->max = s->min;
    s->pos = std::clamp(s->pos, s->min, s->max);
    s->pageSize = std::max<LONG>(1, (s->max - s->min) / 5);
    s->ticks.erase(std::remove_if(s->ticks.begin(), s->ticks.end(),
                                  [s](DWORD tick) { return LONG(tick) < s->min || LONG(tick) > s->max; }),
                   s->ticks.end());
}

void AutoTicks(TrackbarState* s, DWORD style) {
    if (!(style & TBS_AUTOTICKS)) return;
    s->ticks.clear();
    for (LONG p = s->min + s->frequency; p < s->max; p += std::max<LONG>(1, s->frequency)) s->ticks.push_back(DWORD(p));
}

RECT Across(const Geometry& g, LONG along0, LONG along1, int thickness) {
    const LONG across0 = (g.breadth - thickness) / 2;
    const LONG across1 = across0 + thickness;
    return g.vertical ? RECT{across0, along0, across1, along1} : RECT{along0, across0, along1, across1};
}

void Notify(HWND window, WORD code, LONG position, bool vertical) {
    HWND parent = GetParent(window);
    if (parent)
        SendMessageW(parent, vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, WORD(position)),
                     reinterpret_cast<LPARAM>(window));
}

std::optional<LRESULT> Answer(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const Geometry& g);

}  // namespace

namespace zx::win32::ui {

LRESULT CALLBACK TrackbarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_GETDLGCODE) return DLGC_WANTARROWS;
    if (message == WM_KEYDOWN || message == WM_KEYUP) {
        const bool vertical = (GetWindowLongW(window, GWL_STYLE) & TBS_VERT) != 0;
        if (message == WM_KEYUP) {
            Notify(window, TB_ENDTRACK, 0, vertical);
            return 0;
        }
        LONG position;
        WORD code;
        {
            std::lock_guard<std::mutex> guard(Lock());
            Window* w = Find(window);
            if (!w) return 0;
            TrackbarState* s = StateOf(w);
            LONG target = s->pos;
            switch (wParam) {
            case VK_LEFT:
            case VK_UP:
                target -= s->lineSize, code = TB_LINEUP;
                break;
            case VK_RIGHT:
            case VK_DOWN:
                target += s->lineSize, code = TB_LINEDOWN;
                break;
            case VK_PRIOR:
                target -= s->pageSize, code = TB_PAGEUP;
                break;
            case VK_NEXT:
                target += s->pageSize, code = TB_PAGEDOWN;
                break;
            case VK_HOME:
                target = s->min, code = TB_TOP;
                break;
            case VK_END:
                target = s->max, code = TB_BOTTOM;
                break;
            default:
                return 0;
            }
            s->pos = position = std::clamp(target, s->min, s->max);
        }
        Notify(window, code, position, vertical);
        return 0;
    }
    const Geometry g = (message == TBM_GETTICPOS || message == TBM_GETCHANNELRECT || message == TBM_GETTHUMBRECT)
                           ? GeometryOf(window)
                           : Geometry{};
    const std::optional<LRESULT> answer = Answer(window, message, wParam, lParam, g);
    return answer ? *answer : DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace zx::win32::ui

namespace {

// The trackbar's own messages, under the lock; nothing for the others.
std::optional<LRESULT> Answer(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const Geometry& g) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = Find(window);
    if (!w) return 0;
    TrackbarState* s = StateOf(w);
    switch (message) {
    case TBM_GETPOS:
        return s->pos;
    case TBM_GETRANGEMIN:
        return s->min;
    case TBM_GETRANGEMAX:
        return s->max;
    case TBM_SETPOS:
        s->pos = std::clamp(LONG(lParam), s->min, s->max);
        return 0;
    case TBM_SETRANGE:
        s->min = SHORT(LOWORD(lParam));
        s->max = SHORT(HIWORD(lParam));
        KeepInside(s);
        AutoTicks(s, w->style);
        return 0;
    case TBM_SETRANGEMIN:
        s->min = LONG(lParam);
        KeepInside(s);
        AutoTicks(s, w->style);
        return 0;
    case TBM_SETRANGEMAX:
        s->max = LONG(lParam);
        KeepInside(s);
        AutoTicks(s, w->style);
        return 0;
    case TBM_SETTICFREQ:
        s->frequency = std::max<LONG>(1, LONG(wParam));
        AutoTicks(s, w->style);
        return 0;
    case TBM_CLEARTICS:
        s->ticks.clear();
        return 0;
    case TBM_SETTIC: {
        const LONG position = LONG(lParam);
        if (position < s->min || position > s->max) return FALSE;
        auto at = std::lower_bound(s->ticks.begin(), s->ticks.end(), DWORD(position),
                                   [](DWORD a, DWORD b) { return LONG(a) < LONG(b); });
        if (at == s->ticks.end() || LONG(*at) != position) s->ticks.insert(at, DWORD(position));
        return TRUE;
    }
    case TBM_GETTIC:
        return wParam < s->ticks.size() ? LRESULT(LONG(s->ticks[wParam])) : -1;
    case TBM_GETTICPOS:
        return wParam < s->ticks.size() ? CoordinateOf(*s, g, LONG(s->ticks[wParam])) : -1;
    case TBM_GETPTICS:
        return s->ticks.empty() ? 0 : reinterpret_cast<LRESULT>(s->ticks.data());
    case TBM_GETNUMTICS:
        return (w->style & TBS_NOTICKS) ? 0 : LRESULT(s->ticks.size() + 2);
    case TBM_SETLINESIZE:
        return std::exchange(s->lineSize, LONG(lParam));
    case TBM_GETLINESIZE:
        return s->lineSize;
    case TBM_SETPAGESIZE:
        return std::exchange(s->pageSize, LONG(lParam));
    case TBM_GETPAGESIZE:
        return s->pageSize;
    case TBM_GETTHUMBLENGTH:
        return kThumbLength;
    case TBM_GETCHANNELRECT:
        if (lParam)
            *reinterpret_cast<RECT*>(lParam) = Across(g, kChannelInset, g.length - kChannelInset, kChannelThickness);
        return 0;
    case TBM_GETTHUMBRECT:
        if (lParam) {
            const LONG centre = CoordinateOf(*s, g, s->pos);
            *reinterpret_cast<RECT*>(lParam) =
                Across(g, centre - kThumbWidth / 2, centre - kThumbWidth / 2 + kThumbWidth, kThumbLength);
        }
        return 0;
    default:
        return std::nullopt;
    }
}

}  // namespace

namespace zx::win32::ui {

void RegisterTrackbarClass(zx::win32::Process* process) {
    const DWORD error = GetLastError();
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    info.style = CS_GLOBALCLASS;
    info.lpfnWndProc = TrackbarProc;
    info.lpszClassName = TRACKBAR_CLASSW;
    std::lock_guard<std::mutex> guard(Lock());
    // A second registration finds the class there.
    AddClass(info, process);
    SetLastError(error);
}

}  // namespace zx::win32::ui

EXTERN_C BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    if (picce->dwICC & ICC_BAR_CLASSES) RegisterTrackbarClass(zx::win32::CurrentProcess());
    return TRUE;
}

EXTERN_C void WINAPI InitCommonControls(void) {
    const INITCOMMONCONTROLSEX all{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&all);
}
