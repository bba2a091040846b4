// Messages: each thread that makes a window or asks for a message has a
// queue of posted messages and of messages other threads sent it. A message
// sent to a window of the calling thread is a call of its procedure; one
// sent to another thread's window waits in that thread's queue until the
// thread retrieves messages (GetMessageW, PeekMessageW, a modal loop, or its
// own wait for a message it sent), which handles it before anything else,
// while the sender waits for the result and handles what is sent to it in
// the meantime. Retrieval follows the documented order: sent messages,
// posted messages, WM_QUIT, WM_PAINT, WM_TIMER. The wait for a message is
// the rule of zx/windows_ui.h: a kernel wait on the queue until its next
// timer is due on the machine clock.
#include <algorithm>
#include <cstring>

#include "win32_private.h"
#include "window_system.h"
#include "zx/clock.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

bool InRange(UINT message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

// Waits for the objects and the thread's termination; a timeout of
// UINT64_MAX waits without one. A terminated process's thread ends here.
void WaitFor(PVOID object, PVOID second, uint64_t due) {
    PVOID objects[3];
    ULONG count = 0;
    objects[count++] = object;
    if (second) objects[count++] = second;
    PKEVENT terminating = zx::win32::detail::TerminationEventOfCurrentThread();
    if (terminating) objects[count++] = terminating;
    KWAIT_BLOCK blocks[3];
    LARGE_INTEGER timeout;
    PLARGE_INTEGER timeoutPointer = nullptr;
    if (due != UINT64_MAX) {
        // Absolute, so that a clock moving meanwhile cannot shift it.
        timeout.QuadPart = static_cast<LONGLONG>(zx::clock::kBootSystemTime + due);
        timeoutPointer = &timeout;
    }
    const NTSTATUS status =
        KeWaitForMultipleObjects(count, objects, WaitAny, UserRequest, UserMode, FALSE, timeoutPointer, blocks);
    if (terminating && status == STATUS_WAIT_0 + NTSTATUS(count - 1)) zx::win32::detail::EndTerminatedThread();
}

LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(window);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(window, message, wParam, lParam) : 0;
}

// Handles the messages other threads sent to the calling thread.
void DeliverSent(Queue* queue) {
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard<std::mutex> guard(Lock());
            if (queue->sent.empty()) return;
            sent = queue->sent.front();
            queue->sent.pop_front();
            ++queue->sendDepth;
        }
        sent->result = CallProcedure(sent->window, sent->message, sent->wParam, sent->lParam);
        std::lock_guard<std::mutex> guard(Lock());
        --queue->sendDepth;
        KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    }
}

bool PostedMessage(Queue* queue, HWND filter, UINT first, UINT last, bool remove, MSG* message) {
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
        if (!InRange(it->message, first, last) || !MatchesWindow(it->hwnd, filter)) continue;
        *message = *it;
        if (remove) queue->posted.erase(it);
        return true;
    }
    return false;
}

bool PaintMessage(Queue* queue, HWND filter, UINT first, UINT last, MSG* message) {
    if (!InRange(WM_PAINT, first, last)) return false;
    for (HWND handle : TopLevelLocked()) {
        std::vector<HWND> pending{handle};
        while (!pending.empty()) {
            Window* w = Find(pending.back());
            pending.pop_back();
            if (!w || !(w->style & WS_VISIBLE)) continue;
            if (w->queue == queue && w->needsPaint && MatchesWindow(w->handle, filter)) {
                *message = MSG{w->handle, WM_PAINT, 0, 0, DWORD(zx::clock::Now() / 10000), {}};
                return true;
            }
            pending.insert(pending.end(), w->children.begin(), w->children.end());
        }
    }
    return false;
}

}  // namespace

namespace zx::win32::ui {

void Wake(Queue* queue) { KeSetEvent(&queue->ready, IO_NO_INCREMENT, FALSE); }

void PostLocked(Queue* queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    queue->posted.push_back(MSG{window, message, wParam, lParam, DWORD(zx::clock::Now() / 10000), {}});
    Wake(queue);
}

void AbandonQueue(Queue* queue) {
    for (auto& sent : queue->sent) KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    queue->sent.clear();
    queue->posted.clear();
    queue->timers.clear();
}

bool MatchesWindow(HWND window, HWND filter) {
    if (!filter) return true;
    if (filter == reinterpret_cast<HWND>(-1)) return window == nullptr;
    for (Window* w = Find(window); w; w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr)
        if (w->handle == filter) return true;
    return false;
}

bool RetrieveMessage(MSG* message, HWND filter, UINT first, UINT last, UINT remove, bool wait) {
    Queue* queue;
    {
        std::lock_guard<std::mutex> guard(Lock());
        queue = CurrentQueue();
    }
    const bool removing = (remove & PM_REMOVE) != 0;
    for (;;) {
        DeliverSent(queue);
        uint64_t due;
        {
            std::lock_guard<std::mutex> guard(Lock());
            if (!queue->sent.empty()) continue;
            if (PostedMessage(queue, filter, first, last, removing, message)) return true;
            if (queue->quit && InRange(WM_QUIT, first, last)) {
                *message = MSG{nullptr, WM_QUIT, WPARAM(queue->quitCode), 0, DWORD(zx::clock::Now() / 10000), {}};
                if (removing) queue->quit = false;
                return true;
            }
            if (PaintMessage(queue, filter, first, last, message)) return true;
            if (DueTimerMessage(queue, filter, first, last, removing, message)) return true;
            if (!wait) return false;
            due = NextTimerDue(queue);
            KeResetEvent(&queue->ready);
        }
        WaitFor(&queue->ready, nullptr, due);
    }
}

}  // namespace zx::win32::ui

// ---------------------------------------------------------------------------

EXTERN_C LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<SentMessage> sent;
    Queue* own;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return 0;
        if (!w->queue || w->queue->threadId == GetCurrentThreadId()) {
            own = nullptr;
        } else {
            own = CurrentQueue();
            sent = std::make_shared<SentMessage>();
            sent->window = hWnd;
            sent->message = Msg;
            sent->wParam = wParam;
            sent->lParam = lParam;
            w->queue->sent.push_back(sent);
            Wake(w->queue);
        }
    }
    if (!sent) return CallProcedure(hWnd, Msg, wParam, lParam);
    for (;;) {
        DeliverSent(own);
        {
            std::lock_guard<std::mutex> guard(Lock());
            if (KeReadStateEvent(&sent->done)) return sent->result;
            if (!own->sent.empty()) continue;
            KeResetEvent(&own->ready);
        }
        WaitFor(&sent->done, &own->ready, UINT64_MAX);
    }
}

EXTERN_C BOOL WINAPI InSendMessage(void) {
    std::lock_guard<std::mutex> guard(Lock());
    Queue* queue = QueueOf(GetCurrentThreadId());
    return queue && queue->sendDepth > 0;
}

EXTERN_C BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(Lock());
    if (!hWnd) {
        PostLocked(CurrentQueue(), nullptr, Msg, wParam, lParam);
        return TRUE;
    }
    Window* w = FindOrFail(hWnd);
    if (!w) return FALSE;
    if (!w->queue) return FailWithError(ERROR_ACCESS_DENIED);
    PostLocked(w->queue, hWnd, Msg, wParam, lParam);
    return TRUE;
}

EXTERN_C BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(Lock());
    Queue* queue = QueueOf(idThread);
    if (!queue) return FailWithError(ERROR_INVALID_THREAD_ID);
    PostLocked(queue, nullptr, Msg, wParam, lParam);
    return TRUE;
}

EXTERN_C void WINAPI PostQuitMessage(int nExitCode) {
    std::lock_guard<std::mutex> guard(Lock());
    Queue* queue = CurrentQueue();
    queue->quit = true;
    queue->quitCode = nExitCode;
    Wake(queue);
}

EXTERN_C BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd && hWnd != reinterpret_cast<HWND>(-1) && !IsWindow(hWnd)) {
        FailWithError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

EXTERN_C BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) return FailWithError(ERROR_INVALID_PARAMETER);
    return RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, false) ? TRUE : FALSE;
}

EXTERN_C BOOL WINAPI WaitMessage(void) {
    MSG message;
    RetrieveMessage(&message, nullptr, 0, 0, PM_NOREMOVE, true);
    return TRUE;
}

EXTERN_C BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    if (!lpMsg || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN)) return FALSE;
    const WPARAM key = lpMsg->wParam;
    WCHAR c = 0;
    if (key == VK_RETURN || key == VK_ESCAPE || key == VK_TAB || key == VK_BACK || key == VK_SPACE) c = WCHAR(key);
    else if (key >= '0' && key <= '9') c = WCHAR(key);
    else if (key >= 'A' && key <= 'Z') c = WCHAR(key - 'A' + 'a');
    if (!c) return FALSE;
    const UINT charMessage = lpMsg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    std::lock_guard<std::mutex> guard(Lock());
    PostLocked(CurrentQueue(), lpMsg->hwnd, charMessage, c, lpMsg->lParam);
    return TRUE;
}

EXTERN_C LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg) return 0;
    // A timer with a procedure calls it, a thread timer's (no window) too;
    // only a procedure the thread's own SetTimer gave is called, never an
    // address a posted WM_TIMER carries, as on Windows.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        const auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        bool registered;
        {
            std::lock_guard<std::mutex> guard(Lock());
            const auto& timers = CurrentQueue()->timers;
            registered = std::any_of(timers.begin(), timers.end(), [&](const Timer& timer) {
                return timer.window == lpMsg->hwnd && timer.id == lpMsg->wParam && timer.proc == proc;
            });
        }
        if (registered) proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
        return 0;
    }
    if (!lpMsg->hwnd) return 0;
    return CallProcedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

EXTERN_C LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (!lpPrevWndFunc) return CallProcedure(hWnd, Msg, wParam, lParam);
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The default handling of every window.

namespace {

LRESULT CopyText(const std::u16string& text, WPARAM capacity, LPARAM buffer) {
    auto* out = reinterpret_cast<char16_t*>(buffer);
    if (!out || capacity == 0) return 0;
    const size_t length = std::min<size_t>(text.size(), capacity - 1);
    std::copy_n(text.begin(), length, out);
    out[length] = 0;
    return LRESULT(length);
}

}  // namespace

EXTERN_C LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        w->text = Text(reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        return w ? CopyText(w->text, wParam, lParam) : 0;
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        return w ? LRESULT(w->text.size()) : 0;
    }
    case WM_SETICON: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return 0;
        HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
        HICON previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return 0;
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->bigIcon : w->smallIcon);
    }
    case WM_SETFONT: {
        std::lock_guard<std::mutex> guard(Lock());
        if (Window* w = FindOrFail(hWnd)) w->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    }
    case WM_GETFONT: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        return w ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(hWnd, &paint);
        EndPaint(hWnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND:
    case WM_ICONERASEBKGND:
        return 1;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
            break;
        case SC_MINIMIZE:
            ShowWindow(hWnd, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(hWnd, SW_MAXIMIZE);
            break;
        case SC_RESTORE:
            ShowWindow(hWnd, SW_RESTORE);
            break;
        default:
            break;
        }
        return 0;
    case WM_HELP:
    case WM_CONTEXTMENU: {
        // Passed to the parent, as documented.
        HWND parent = nullptr;
        {
            std::lock_guard<std::mutex> guard(Lock());
            Window* w = Find(hWnd);
            if (w && (w->style & WS_CHILD)) parent = w->parent;
        }
        return parent ? SendMessageW(parent, Msg, wParam, lParam) : 0;
    }
    default:
        return 0;
    }
}
