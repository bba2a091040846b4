// Windows of the headless window system: classes, creation and destruction,
// text, styles, geometry, visibility, enabled state, Z order, focus and the
// foreground window. Windows of every process share one table and one
// desktop; each belongs to the thread that made it, whose queue receives its
// messages.
//
// Geometry is in pixels of a 1024 by 768 screen at 96 DPI. A window's
// client area lies inside its frame: a caption (WS_CAPTION) is
// SM_CYCAPTION high; a dialog frame (WS_DLGFRAME, DS_MODALFRAME,
// WS_EX_DLGMODALFRAME) is SM_CXDLGFRAME wide on each side, a sizing frame
// SM_CXFRAME, a plain border one pixel; WS_EX_CLIENTEDGE adds SM_CXEDGE.
// Child windows are kept in creation order, front to back, which is also
// the dialog manager's tab order; a new top-level window comes to the front.
//
// Checks of the kind the system makes: a handle of a destroyed window (or
// of an ended process's window) fails with ERROR_INVALID_WINDOW_HANDLE;
// DestroyWindow, SetTimer and SetFocus of another thread's window fail with
// ERROR_ACCESS_DENIED; a child window needs a parent.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "win32_private.h"
#include "window_system.h"
#include "zx/windows_ui.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

// Carries out the window calls on one shared table of windows, queues and classes, reached through
// State() and guarded by the single mutex of Lock(). A typical call takes the lock, turns the
// handle into a Window with Find or FindOrFail, changes or copies what it needs, releases the lock
// and only then sends messages. That order matters because the mutex is not recursive and a window
// procedure may call straight back into these functions. Since the table can change while a
// procedure runs, code that continues afterwards works from copied handles and looks them up
// again. Creation links a window into its class count, its queue and its parent's or the top-level
// list; destruction undoes each of those links.
constexpr int kScreenWidth = 1024;
// The screen size also gives the default window size: CW_USEDEFAULT makes a top-level window 512
// by 384, half of each dimension.
constexpr int kScreenHeight = 768;

// All the shared state, to be touched only under Lock(). Windows, queues and classes sit behind
// unique_ptr so that the raw pointers between them (Window::queue, Window::windowClass) stay valid
// when a container grows or rehashes.
struct Table {
    std::unordered_map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // front to back
    std::map<DWORD, std::unique_ptr<Queue>> queues;
    std::vector<std::unique_ptr<WindowClass>> classes;
    // Grows by one for each class a process registers, so the first gets 0xC000 and the next
    // 0xC001. System classes bring their own atoms and do not use this counter.
    ATOM nextAtom = 0xC000;
    uintptr_t nextHandle = 0x10020;
    HWND foreground = nullptr;
    HWND desktop = nullptr;
    // A log, not the set of windows visible now: entries are added when a top-level window becomes
    // visible and stay until ClearShownWindows, even after the window is hidden or destroyed.
    std::vector<zx::win32::ShownWindow> shown;
};

// Built on first use, so code that runs during static initialisation can already reach it. It
// takes no lock itself; the caller must hold Lock().
Table& State() {
    static Table table;
    return table;
}

DWORD CurrentThreadId() { return GetCurrentThreadId(); }

// Handles step by 4 from 0x10020 and are not reused, so a handle kept after its window is
// destroyed does not come to mean a newer window.
HWND NewHandle() {
    Table& t = State();
    HWND handle = reinterpret_cast<HWND>(t.nextHandle);
    t.nextHandle += 4;
    return handle;
}

// Climbs from a child through its parents to the first window without WS_CHILD; a top-level window
// is its own root. Ownership is not followed, and the result is null when the handle or a parent
// on the way is not in the table.
HWND RootOf(HWND handle) {
    Window* w = Find(handle);
    while (w && (w->style & WS_CHILD) && w->parent) w = Find(w->parent);
    return w ? w->handle : nullptr;
}

// Removes every occurrence and does nothing when the handle is absent, so callers need not know
// whether the window is in that list.
void RemoveFrom(std::vector<HWND>& list, HWND handle) {
    list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

// The list that holds this window's place in the Z order: the parent's children for a child, the
// top-level list otherwise. It is a reference into the table, so it may be used only while the
// lock is held, and a child's parent must be live.
std::vector<HWND>& SiblingsOf(Window* w) {
    if ((w->style & WS_CHILD) && w->parent) return Find(w->parent)->children;
    return State().topLevel;
}

// Must be called with the lock released, since the window's procedure may run inside it and call
// functions that take the lock.
LRESULT Call(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(handle, message, wParam, lParam);
}

// A class of the process wins over a system class of the same name or atom, whatever their order
// in the list: a process match returns at once, while a system match is only remembered until the
// loop ends. Another process's classes are passed over.
WindowClass* FindClass(const ClassName& name, zx::win32::Process* process) {
    WindowClass* system = nullptr;
    for (auto& c : State().classes) {
        const bool match = name.atom ? c->atom == name.atom : SameTextIgnoringCase(c->name, name.name);
        if (!match) continue;
        if (c->process == process && process) return c.get();
        if (!c->process) system = c.get();
    }
    return system;
}

// The window's client area, in its own window coordinates.
RECT ClientInWindow(const Window* w) {
    // The right and bottom edges are held at or beyond the left and top ones, so a window smaller
    // than its frame has an empty client area, not a negative one. A captioned window of 200 by
    // 100 gives {3, 26, 197, 97}, a client area of 194 by 71.
    const RECT insets = NonClientInsets(w->style, w->exStyle);
    RECT r;
    r.left = insets.left;
    r.top = insets.top;
    r.right = std::max<LONG>(r.left, (w->rect.right - w->rect.left) - insets.right);
    r.bottom = std::max<LONG>(r.top, (w->rect.bottom - w->rect.top) - insets.bottom);
    return r;
}

// A child's rectangle is relative to its parent's client area, so its screen position needs the
// parent's ClientOrigin, which in turn calls this function for the parent; the recursion ends at a
// top-level window. With a captioned parent at (100, 50), the parent's client origin is (103, 76)
// and a child at (10, 20) starts at (113, 96).
POINT WindowOrigin(const Window* w) {
    POINT origin{w->rect.left, w->rect.top};
    if ((w->style & WS_CHILD) && w->parent) {
        if (const Window* parent = Find(w->parent)) {
            const POINT p = ClientOrigin(parent);
            origin.x += p.x;
            origin.y += p.y;
        }
    }
    return origin;
}

// The desktop window has no queue, so it belongs to no caller and cannot be destroyed, focused or
// activated through the calls that check this.
bool OwnedByCaller(const Window* w) { return w->queue && w->queue->threadId == CurrentThreadId(); }

bool SameProcess(const Window* w) { return w->process == zx::win32::CurrentProcess(); }

// Snapshot of a window's subtree, parents before children.
void CollectTree(HWND handle, std::vector<HWND>* out) {
    // The starting window comes first, then each child followed by its own descendants.
    // DestroyWindow relies on this order for its messages and EnumChildWindows relies on the root
    // being at index 0.
    Window* w = Find(handle);
    if (!w) return;
    out->push_back(handle);
    for (HWND child : w->children) CollectTree(child, out);
}

// Sets the style bit under the lock and sends WM_SHOWWINDOW after releasing it, so the procedure
// already sees the new state. Asking for the state the window has sends nothing and records
// nothing.
void ChangeVisibility(HWND handle, bool visible) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = Find(handle);
        if (!w) return;
        const bool was = (w->style & WS_VISIBLE) != 0;
        if (was == visible) return;
        if (visible) {
            w->style |= WS_VISIBLE;
            // A newly visible window needs painting, and waking its queue lets a thread blocked in
            // message retrieval notice that.
            w->needsPaint = true;
            if (!(w->style & WS_CHILD)) NoteShown(w);
            if (w->queue) Wake(w->queue);
        } else {
            w->style &= ~WS_VISIBLE;
        }
        changed = true;
    }
    if (changed) Call(handle, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
}

// Moves the window to the front among its siblings only; the active and foreground windows are
// left to the caller.
void BringToFront(Window* w) {
    std::vector<HWND>& siblings = SiblingsOf(w);
    RemoveFrom(siblings, w->handle);
    siblings.insert(siblings.begin(), w->handle);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared parts

namespace zx::win32::ui {

// One mutex for every process and thread of the window system. It is not recursive: a function
// that holds it must not call an exported function that takes it again, such as GetClientRect.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// Null and unknown handles both give null, without touching the last error. The pointer is good
// only while the lock is held, because another thread may destroy the window once it is released.
Window* Find(HWND handle) {
    if (!handle) return nullptr;
    auto it = State().windows.find(handle);
    return it == State().windows.end() ? nullptr : it->second.get();
}

Window* FindOrFail(HWND handle) {
    Window* w = Find(handle);
    if (!w) FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Creates the queue the first time a thread needs one. The Queue stays at one address for its
// whole life, which the windows pointing to it and the kernel event inside it depend on. Calls
// that only ask a question use QueueOf instead, so that asking does not create a queue.
Queue* CurrentQueue() {
    const DWORD id = CurrentThreadId();
    auto& slot = State().queues[id];
    if (!slot) {
        slot = std::make_unique<Queue>();
        slot->threadId = id;
        slot->process = zx::win32::CurrentProcess();
        KeInitializeEvent(&slot->ready, NotificationEvent, FALSE);
    }
    return slot.get();
}

Queue* QueueOf(DWORD threadId) {
    auto it = State().queues.find(threadId);
    return it == State().queues.end() ? nullptr : it->second.get();
}

// Only the first matching frame style counts, the sizing frame before the dialog frame before the
// plain border; a client edge is added on top. WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME,
// hence the comparison with the whole mask. A plain captioned window therefore gets a frame of 3
// and insets of 3, 26, 3 and 3; with WS_THICKFRAME they are 4, 27, 4 and 4.
RECT NonClientInsets(DWORD style, DWORD exStyle) {
    int frame = 0;
    if (style & WS_THICKFRAME) frame = GetSystemMetrics(SM_CXFRAME);
    else if ((style & WS_DLGFRAME) || (style & DS_MODALFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        frame = GetSystemMetrics(SM_CXDLGFRAME);
    else if (style & WS_BORDER) frame = GetSystemMetrics(SM_CXBORDER);
    if (exStyle & WS_EX_CLIENTEDGE) frame += GetSystemMetrics(SM_CXEDGE);
    const int caption = (style & WS_CAPTION) == WS_CAPTION ? GetSystemMetrics(SM_CYCAPTION) : 0;
    return RECT{frame, frame + caption, frame, frame};
}

POINT ClientOrigin(const Window* window) {
    POINT origin = WindowOrigin(window);
    const RECT client = ClientInWindow(window);
    origin.x += client.left;
    origin.y += client.top;
    return origin;
}

const std::vector<HWND>& TopLevelLocked() { return State().topLevel; }

// Copies the class name and title as they are at this moment, so later changes of the text do not
// alter the record. The caller holds the lock.
void NoteShown(const Window* window) {
    State().shown.push_back({window->handle, Utf8(window->windowClass ? window->windowClass->name : u""),
                             Utf8(window->text)});
}

// Under Lock(): removes the windows and queues that `gone` picks, without
// calling the windows' procedures; messages sent to them complete with 0.
template <typename Pick>
void RemoveWindowsAndQueues(Pick gone) {
    // Handles are collected first because erasing from the map would upset the loop over it.
    // Windows go before queues, since each window points to its queue. The desktop has no queue
    // and is left alone.
    Table& t = State();
    std::vector<HWND> windows;
    for (auto& [handle, w] : t.windows)
        if (handle != t.desktop && w->queue && gone(w->queue)) windows.push_back(handle);
    for (HWND handle : windows) {
        Window* w = Find(handle);
        RemoveFrom(t.topLevel, handle);
        // A parent may belong to a thread or process that lives on, so the handle has to leave its
        // list of children.
        if (Window* parent = Find(w->parent)) RemoveFrom(parent->children, handle);
        if (w->windowClass) --w->windowClass->windows;
        if (t.foreground == handle) t.foreground = nullptr;
    }
    for (HWND handle : windows) t.windows.erase(handle);
    for (auto it = t.queues.begin(); it != t.queues.end();) {
        if (gone(it->second.get())) {
            // Completes the messages still waiting in the queue before it is freed; otherwise
            // their senders would go on waiting for a result.
            AbandonQueue(it->second.get());
            it = t.queues.erase(it);
        } else {
            ++it;
        }
    }
}

// Registered to run when a process ends. Windows are removed before classes because only that
// brings the class counts down to 0, and a class still counted by a window has to stay.
void ForgetProcessWindows(zx::win32::Process* process) {
    std::lock_guard<std::mutex> guard(Lock());
    RemoveWindowsAndQueues([process](const Queue* queue) { return queue->process == process; });
    Table& t = State();
    t.classes.erase(std::remove_if(t.classes.begin(), t.classes.end(),
                                   [process](const auto& c) { return c->process == process && c->windows == 0; }),
                    t.classes.end());
}

// Classes stay, because they belong to the process and its other threads may still use them.
void ForgetThreadWindows(DWORD threadId) {
    std::lock_guard<std::mutex> guard(Lock());
    RemoveWindowsAndQueues([threadId](const Queue* queue) { return queue->threadId == threadId; });
}

// Names must be unique within one process, ignoring case; the same name in another process or
// among the system classes is no collision, which lets a program replace a system class for
// itself. Returns 0 when the name is taken.
ATOM AddClass(const WNDCLASSEXW& info, zx::win32::Process* process) {
    const ClassName name = ClassNameOf(info.lpszClassName);
    for (auto& c : State().classes)
        if (c->process == process && SameTextIgnoringCase(c->name, name.name)) {
            FailWithError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    auto c = std::make_unique<WindowClass>();
    c->name = name.name;
    c->atom = State().nextAtom++;
    c->info = info;
    // The caller's name string may not outlive the call, so the stored copy drops the pointer and
    // the text lives in c->name.
    c->info.lpszClassName = nullptr;
    c->process = process;
    const ATOM atom = c->atom;
    State().classes.push_back(std::move(c));
    return atom;
}

// The system's classes carry the documented atoms.
void AddSystemClass(const char16_t* name, ATOM atom, WNDPROC proc, int extra) {
    // Adding the same system class again does nothing, so repeated registration is harmless. A
    // process's class of that name does not count as a duplicate.
    for (auto& c : State().classes)
        if (!c->process && c->name == name) return;
    auto c = std::make_unique<WindowClass>();
    c->name = name;
    c->atom = atom;
    c->info.cbSize = sizeof(WNDCLASSEXW);
    c->info.lpfnWndProc = proc;
    c->info.cbWndExtra = extra;
    State().classes.push_back(std::move(c));
}

}  // namespace zx::win32::ui

namespace zx::win32 {

// Returns a copy made under the lock, so the caller can walk it while windows keep being shown.
std::vector<ShownWindow> ShownWindows() {
    std::lock_guard<std::mutex> guard(ui::Lock());
    return State().shown;
}

void ClearShownWindows() {
    std::lock_guard<std::mutex> guard(ui::Lock());
    State().shown.clear();
}

// A snapshot, front to back. Handles in it may be dead by the time they are used, which is why
// EnumWindows tests each one again.
std::vector<HWND> TopLevelWindows() {
    std::lock_guard<std::mutex> guard(ui::Lock());
    return State().topLevel;
}

}  // namespace zx::win32

namespace {
// The variable exists only for its initialiser, which registers ForgetProcessWindows as a
// process-end callback before any window call is made.
const bool g_forgetsWindows = (zx::win32::AtProcessEnd(ForgetProcessWindows), true);
}

// ---------------------------------------------------------------------------
// Classes

EXTERN_C ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass) {
    // A procedure is required here because CreateWindowExW copies it from the class into each
    // window it makes.
    if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXW) || !lpWndClass->lpszClassName ||
        !lpWndClass->lpfnWndProc) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    RegisterSystemClasses();
    std::lock_guard<std::mutex> guard(Lock());
    return AddClass(*lpWndClass, zx::win32::CurrentProcess());
}

EXTERN_C ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (!lpWndClass) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The fields follow the declaration order of WNDCLASSEXW. The last one, the small icon, has no
    // counterpart in WNDCLASSW and stays null. A missing name or procedure is caught by
    // RegisterClassExW.
    WNDCLASSEXW ex{sizeof(WNDCLASSEXW), lpWndClass->style, lpWndClass->lpfnWndProc, lpWndClass->cbClsExtra,
                   lpWndClass->cbWndExtra, lpWndClass->hInstance, lpWndClass->hIcon, lpWndClass->hCursor,
                   lpWndClass->hbrBackground, lpWndClass->lpszMenuName, lpWndClass->lpszClassName, nullptr};
    return RegisterClassExW(&ex);
}

EXTERN_C BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    std::lock_guard<std::mutex> guard(Lock());
    const ClassName name = ClassNameOf(lpClassName);
    auto& classes = State().classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        WindowClass* c = it->get();
        const bool match = name.atom ? c->atom == name.atom : SameTextIgnoringCase(c->name, name.name);
        // Only the caller's own classes can be removed: system classes have a null process, and
        // those of other processes are skipped as if they did not exist.
        if (!match || !c->process || c->process != zx::win32::CurrentProcess()) continue;
        // Each window keeps a raw pointer to its class, so the class may go only after the last
        // window made from it has been removed.
        if (c->windows > 0) return FailWithError(ERROR_CLASS_HAS_WINDOWS);
        classes.erase(it);
        return TRUE;
    }
    return FailWithError(ERROR_CLASS_DOES_NOT_EXIST);
}

EXTERN_C BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    if (!lpwcx) return FailWithError(ERROR_INVALID_PARAMETER);
    RegisterSystemClasses();
    std::lock_guard<std::mutex> guard(Lock());
    // Finds what CreateWindowExW would use for the same name: the process's own class first, then
    // the system's.
    WindowClass* c = FindClass(ClassNameOf(lpszClass), zx::win32::CurrentProcess());
    if (!c) return FailWithError(ERROR_CLASS_DOES_NOT_EXIST);
    *lpwcx = c->info;
    lpwcx->cbSize = sizeof(WNDCLASSEXW);
    // The stored structure has no name pointer, so the caller gets back the name or atom it passed
    // in.
    lpwcx->lpszClassName = lpszClass;
    return TRUE;
}

EXTERN_C BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
    if (!lpWndClass) return FailWithError(ERROR_INVALID_PARAMETER);
    // The structure needs no preparation, because GetClassInfoExW overwrites it completely on
    // success and does not read its size field.
    WNDCLASSEXW ex;
    if (!GetClassInfoExW(hInstance, lpClassName, &ex)) return FALSE;
    *lpWndClass = WNDCLASSW{ex.style,         ex.lpfnWndProc, ex.cbClsExtra,    ex.cbWndExtra,   ex.hInstance,
                            ex.hIcon,         ex.hCursor,     ex.hbrBackground, ex.lpszMenuName, lpClassName};
    return TRUE;
}

EXTERN_C int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return 0;
    if (!lpClassName || nMaxCount <= 0) {
        FailWithError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& name = w->windowClass->name;
    // One place is kept for the terminator, and a longer name is cut without an error: "Static"
    // with room for 4 characters yields "Sta" and returns 3.
    const int length = std::min<int>(int(name.size()), nMaxCount - 1);
    std::copy_n(name.begin(), length, reinterpret_cast<char16_t*>(lpClassName));
    lpClassName[length] = 0;
    return length;
}

// ---------------------------------------------------------------------------
// Creation and destruction

EXTERN_C HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                     LPVOID lpParam) {
    RegisterSystemClasses();
    HWND handle;
    WNDPROC proc;
    // Remembered here because the stored style leaves WS_VISIBLE out until creation has succeeded.
    const bool visible = (dwStyle & WS_VISIBLE) != 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        WindowClass* c = FindClass(ClassNameOf(lpClassName), zx::win32::CurrentProcess());
        if (!c) {
            FailWithError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window* parent = nullptr;
        // HWND_MESSAGE is not a real window, so it is not looked up and counts as having no
        // parent; combined with WS_CHILD it therefore fails just below.
        if (hWndParent && hWndParent != HWND_MESSAGE) {
            parent = FindOrFail(hWndParent);
            if (!parent) return nullptr;
        }
        const bool child = (dwStyle & WS_CHILD) != 0;
        if (child && !parent) {
            FailWithError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        auto w = std::make_unique<Window>();
        handle = NewHandle();
        w->handle = handle;
        w->windowClass = c;
        w->proc = proc = c->info.lpfnWndProc;
        w->text = Text(lpWindowName);
        // The window starts hidden even when WS_VISIBLE was asked for. ChangeVisibility sets the
        // bit after WM_CREATE; if it were set here, that call would see no change and would skip
        // WM_SHOWWINDOW and the record of shown windows.
        w->style = dwStyle & ~WS_VISIBLE;
        if (!child) w->style |= WS_CLIPSIBLINGS;
        w->exStyle = dwExStyle;
        w->instance = hInstance;
        // Zero-filled bytes that GetWindowLongPtrW and SetWindowLongPtrW reach with indexes from 0
        // up. A negative size in the class counts as none.
        w->extra.assign(size_t(std::max(0, c->info.cbWndExtra)), 0);
        w->queue = CurrentQueue();
        w->process = zx::win32::CurrentProcess();
        w->smallIcon = nullptr;
        if (child) {
            w->parent = hWndParent;
            // For a child the menu argument carries the control identifier, which GetDlgItem
            // searches for.
            w->id = reinterpret_cast<LONG_PTR>(hMenu);
        } else if (parent) {
            // An owner is always a top-level window: passing a button of a dialog as the parent
            // makes the dialog itself the owner.
            w->owner = RootOf(hWndParent);
        }
        // A default X replaces Y too, whatever Y was. With both position and size left to default,
        // a top-level window gets the rectangle {64, 64, 576, 448}.
        if (X == CW_USEDEFAULT) X = Y = child ? 0 : 64;
        if (nWidth == CW_USEDEFAULT) {
            nWidth = child ? 0 : kScreenWidth / 2;
            nHeight = child ? 0 : kScreenHeight / 2;
        }
        w->rect = RECT{X, Y, X + std::max(0, nWidth), Y + std::max(0, nHeight)};
        // Balanced by the decrement in DestroyWindow or RemoveWindowsAndQueues. A missed one would
        // keep the class from ever being unregistered.
        ++c->windows;
        if (child) parent->children.push_back(handle);
        else State().topLevel.insert(State().topLevel.begin(), handle);
        // Ownership moves into the table last, once every link is set. The lock has been held
        // throughout, so no other thread sees a half-built window.
        State().windows[handle] = std::move(w);
    }
    // Position and size are the values after defaults were filled in, while the style is the one
    // the caller passed, WS_VISIBLE included.
    CREATESTRUCTW create{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X, LONG(dwStyle), lpWindowName,
                         lpClassName, dwExStyle};
    // WM_NCCREATE refuses with 0 and WM_CREATE with -1. After a refusal of the first, the second
    // is not sent. Both run unlocked, so the procedure may create child windows from inside them.
    if (!Call(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
        Call(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        // The window's procedure refused it.
        DestroyWindow(handle);
        return nullptr;
    }
    if (visible) ChangeVisibility(handle, true);
    return handle;
}

// Works in stages: destroy owned windows, mark the subtree and clear its focus, send the messages
// unlocked, then unlink and free. Only the thread that made the window may do it. A window already
// being destroyed returns TRUE at once, so a procedure that calls this again from WM_DESTROY does
// not start a second round.
EXTERN_C BOOL WINAPI DestroyWindow(HWND hWnd) {
    std::vector<HWND> tree;
    std::vector<HWND> owned;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        if (!OwnedByCaller(w)) return FailWithError(ERROR_ACCESS_DENIED);
        if (w->destroying) return TRUE;
        // The owned windows are only collected here, because destroying them takes the lock again
        // and erases from the map being walked.
        for (auto& [handle, other] : State().windows)
            if (other->owner == hWnd && !other->destroying) owned.push_back(handle);
    }
    // Windows it owns go first.
    for (HWND handle : owned) DestroyWindow(handle);
    {
        std::lock_guard<std::mutex> guard(Lock());
        CollectTree(hWnd, &tree);
        // Marking the whole subtree before any message goes out also stops a child's procedure
        // from starting its own destruction in between.
        for (HWND handle : tree) Find(handle)->destroying = true;
        Window* w = Find(hWnd);
        if (w->style & WS_VISIBLE) w->style &= ~WS_VISIBLE;
        Table& t = State();
        if (t.foreground == hWnd) t.foreground = nullptr;
        for (HWND handle : tree) {
            Window* each = Find(handle);
            // Focus and activation are dropped before the procedures run, and no WM_KILLFOCUS is
            // sent for it.
            if (each->queue && each->queue->focus == handle) each->queue->focus = nullptr;
            if (each->queue && each->queue->active == handle) each->queue->active = nullptr;
        }
    }
    // WM_DESTROY goes from parents to children, WM_NCDESTROY in reverse. For a window P with
    // children A and B the order is P, A, B and then B, A, P, so a parent gets its last message
    // after all its descendants.
    for (HWND handle : tree) CallWindowProcW(nullptr, handle, WM_DESTROY, 0, 0);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) CallWindowProcW(nullptr, *it, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(Lock());
    Table& t = State();
    for (HWND handle : tree) {
        // The lock was released while the procedures ran, so each window is looked up again and
        // skipped if it has gone meanwhile.
        Window* each = Find(handle);
        if (!each) continue;
        RemoveFrom(t.topLevel, handle);
        // Parents come first in the tree, so a child's parent may already be erased; the lookup
        // then gives null and there is no list left to clean.
        if (Window* parent = Find(each->parent)) RemoveFrom(parent->children, handle);
        if (each->queue) {
            // The timers live in the thread's queue, not in the window. Left there, they would
            // keep producing WM_TIMER for a handle that no longer exists.
            auto& timers = each->queue->timers;
            timers.erase(std::remove_if(timers.begin(), timers.end(), [handle](const Timer& timer) {
                             return timer.window == handle;
                         }),
                         timers.end());
        }
        --each->windowClass->windows;
        t.windows.erase(handle);
    }
    return TRUE;
}

EXTERN_C BOOL WINAPI IsWindow(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    // A window stays valid until DestroyWindow erases it, so this still answers TRUE while
    // WM_DESTROY and WM_NCDESTROY are being handled.
    return Find(hWnd) != nullptr;
}

EXTERN_C DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return 0;
    if (lpdwProcessId) {
        // Process identifiers are handed out in order of first use.
        static std::map<zx::win32::Process*, DWORD> ids;
        auto it = ids.find(w->process);
        // Identifiers are multiples of 4: the first process asked about gets 4, the second 8. The
        // static map has no lock of its own and relies on the one held here.
        if (it == ids.end()) it = ids.emplace(w->process, DWORD(4 * (ids.size() + 1))).first;
        *lpdwProcessId = it->second;
    }
    // The desktop window has no queue and so reports thread 0.
    return w->queue ? w->queue->threadId : 0;
}

// ---------------------------------------------------------------------------
// Visibility, position and Z order

EXTERN_C BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    bool wasVisible;
    bool activate = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        switch (nCmdShow) {
        case SW_HIDE:
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE:
            // Minimising and maximising change only these style bits, which exclude each other.
            // The stored rectangle stays as it was, so restoring has nothing to recover.
            w->style = (w->style & ~WS_MAXIMIZE) | WS_MINIMIZE;
            break;
        case SW_SHOWMAXIMIZED:
            w->style = (w->style & ~WS_MINIMIZE) | WS_MAXIMIZE;
            activate = true;
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
        case SW_SHOWDEFAULT:
            w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
            activate = true;
            break;
        case SW_SHOW:
            activate = true;
            break;
        // The remaining commands show the window without activating it or changing its minimised
        // or maximised state.
        default:
            break;
        }
        // This happens even when the window is already visible, so SW_SHOW also serves to bring a
        // window forward. Children are not raised or made active.
        if (activate && !(w->style & WS_CHILD)) {
            BringToFront(w);
            if (w->queue) w->queue->active = hWnd;
            State().foreground = hWnd;
        }
    }
    ChangeVisibility(hWnd, nCmdShow != SW_HIDE);
    return wasVisible ? TRUE : FALSE;
}

// Each part can be switched off by its flag. The new state is stored under the lock and the
// messages follow: visibility first, then WM_MOVE and WM_SIZE, the last two only when the
// requested position or size differs from the old one.
EXTERN_C BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    bool moved = false;
    bool sized = false;
    RECT client{};
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        RECT r = w->rect;
        if (!(uFlags & SWP_NOMOVE)) {
            moved = X != r.left || Y != r.top;
            // Moving keeps the size: {10, 10, 110, 60} moved to (20, 30) becomes {20, 30, 120,
            // 80}. The resize below then works from this new corner.
            r = RECT{X, Y, X + (r.right - r.left), Y + (r.bottom - r.top)};
        }
        if (!(uFlags & SWP_NOSIZE)) {
            sized = cx != r.right - r.left || cy != r.bottom - r.top;
            r.right = r.left + std::max(0, cx);
            r.bottom = r.top + std::max(0, cy);
        }
        w->rect = r;
        if (!(uFlags & SWP_NOZORDER)) {
            std::vector<HWND>& siblings = SiblingsOf(w);
            if (hWndInsertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
            if (hWndInsertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
            RemoveFrom(siblings, hWnd);
            if (hWndInsertAfter == HWND_BOTTOM) {
                siblings.push_back(hWnd);
            } else {
                // HWND_TOP, HWND_TOPMOST and HWND_NOTOPMOST are not in the list, so the search
                // fails and the window goes to the front, as it does for an unknown handle.
                // Otherwise it lands right behind the one named: in A, B, C, putting C after A
                // gives A, C, B. The window must be taken out first, or it would be listed twice.
                auto after = std::find(siblings.begin(), siblings.end(), hWndInsertAfter);
                siblings.insert(after == siblings.end() ? siblings.begin() : after + 1, hWnd);
            }
        }
        // Computed while the lock is held, because WM_SIZE reports the client size and is sent
        // after the window pointer has stopped being usable.
        client = ClientInWindow(w);
    }
    if (uFlags & SWP_SHOWWINDOW) ChangeVisibility(hWnd, true);
    if (uFlags & SWP_HIDEWINDOW) ChangeVisibility(hWnd, false);
    if (moved) Call(hWnd, WM_MOVE, 0, MAKELPARAM(X, Y));
    if (sized) Call(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right - client.left, client.bottom - client.top));
    return TRUE;
}

EXTERN_C BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

EXTERN_C BOOL WINAPI BringWindowToTop(HWND hWnd) {
    // Changes only the Z order; unlike SetForegroundWindow, it leaves the active and foreground
    // windows alone.
    return SetWindowPos(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

namespace {

// Runs op on the live window under the lock, for the calls that fill the
// caller's rectangle or point.
template <typename Out, typename Op>
BOOL WithWindow(HWND handle, Out* out, Op op) {
    // The output pointer is checked before the handle, so a call with both wrong reports
    // ERROR_INVALID_PARAMETER. The operation runs with the lock held and must use only helpers
    // that do not take it.
    if (!out) return FailWithError(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(handle);
    if (!w) return FALSE;
    op(w, out);
    return TRUE;
}

}  // namespace

EXTERN_C BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    return WithWindow(hWnd, lpRect, [](Window* w, RECT* r) {
        // The stored rectangle may be relative to a parent, so the corner is recomputed in screen
        // coordinates and the size added to it.
        const POINT origin = WindowOrigin(w);
        *r = RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left),
                  origin.y + (w->rect.bottom - w->rect.top)};
    });
}

EXTERN_C BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    return WithWindow(hWnd, lpRect, [](Window* w, RECT* r) {
        // The result starts at (0, 0) because client coordinates are relative to the client area
        // itself; only its width and height carry information.
        const RECT client = ClientInWindow(w);
        *r = RECT{0, 0, client.right - client.left, client.bottom - client.top};
    });
}

EXTERN_C int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
    std::lock_guard<std::mutex> guard(Lock());
    POINT from{0, 0};
    POINT to{0, 0};
    // A null handle or the desktop stands for the screen, whose origin is (0, 0). Mapping from a
    // client area at (103, 76) to the screen therefore adds 103 and 76 to each point.
    if (hWndFrom && hWndFrom != State().desktop) {
        Window* w = FindOrFail(hWndFrom);
        if (!w) return 0;
        from = ClientOrigin(w);
    }
    if (hWndTo && hWndTo != State().desktop) {
        Window* w = FindOrFail(hWndTo);
        if (!w) return 0;
        to = ClientOrigin(w);
    }
    const LONG dx = from.x - to.x;
    const LONG dy = from.y - to.y;
    for (UINT i = 0; lpPoints && i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    // Two windows with the same client origin give a valid result of 0, so the last error is
    // cleared to let the caller tell that from a failure.
    SetLastError(ERROR_SUCCESS);
    return MAKELONG(WORD(SHORT(dx)), WORD(SHORT(dy)));
}

EXTERN_C BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    return WithWindow(hWnd, lpPoint, [](Window* w, POINT* p) {
        const POINT origin = ClientOrigin(w);
        *p = POINT{p->x - origin.x, p->y - origin.y};
    });
}

EXTERN_C BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    return WithWindow(hWnd, lpPoint, [](Window* w, POINT* p) {
        const POINT origin = ClientOrigin(w);
        *p = POINT{p->x + origin.x, p->y + origin.y};
    });
}

EXTERN_C BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    // A child is visible only if all its ancestors up to the top-level window are too; an owner is
    // not considered. For a dead handle the loop does not run, and the lookup after it gives
    // FALSE.
    for (Window* w = Find(hWnd); w; w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE)) return FALSE;
    return Find(hWnd) ? TRUE : FALSE;
}

EXTERN_C BOOL WINAPI IsIconic(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    // An unknown handle just answers FALSE; the last error is left as it was.
    Window* w = Find(hWnd);
    return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

EXTERN_C BOOL WINAPI IsZoomed(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = Find(hWnd);
    return w && (w->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

EXTERN_C BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    // Matches a parent at any depth. A window is not its own child, and the walk stops at a
    // top-level window, so owned windows do not count.
    for (Window* w = Find(hWnd); w && (w->style & WS_CHILD); w = Find(w->parent))
        if (w->parent == hWndParent) return TRUE;
    return FALSE;
}

// ---------------------------------------------------------------------------
// Enabled state

EXTERN_C BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (wasDisabled == !bEnable) return wasDisabled;
        if (bEnable) w->style &= ~WS_DISABLED;
        else w->style |= WS_DISABLED;
        // A disabled window may not keep the focus, which is cleared here without a WM_KILLFOCUS.
        if (!bEnable && w->queue && w->queue->focus == hWnd) w->queue->focus = nullptr;
    }
    Call(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return wasDisabled;
}

EXTERN_C BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = Find(hWnd);
    // Looks at the window's own bit only; a child of a disabled window can still answer TRUE.
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Window longs

namespace {

// The negative indexes name fixed fields and ignore the size; indexes from 0 up are byte offsets
// into the extra bytes. Returns false, leaving the value alone, when the index fits neither.
bool ReadLong(Window* w, int index, LONG_PTR* value, size_t size) {
    switch (index) {
    case GWL_STYLE:
        *value = LONG_PTR(LONG(w->style));
        return true;
    case GWL_EXSTYLE:
        *value = LONG_PTR(LONG(w->exStyle));
        return true;
    case GWLP_WNDPROC:
        *value = reinterpret_cast<LONG_PTR>(w->proc);
        return true;
    case GWLP_HINSTANCE:
        *value = reinterpret_cast<LONG_PTR>(w->instance);
        return true;
    case GWLP_HWNDPARENT:
        *value = reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
        return true;
    case GWLP_ID:
        *value = w->id;
        return true;
    case GWLP_USERDATA:
        *value = w->userData;
        return true;
    default:
        // The whole value must fit: with 8 extra bytes, an 8-byte read works only at index 0 and a
        // 4-byte read at 0 to 4.
        if (index < 0 || size_t(index) + size > w->extra.size()) return false;
        *value = 0;
        std::memcpy(value, w->extra.data() + index, size);
        // The copy fills only the low four bytes, so the sign is extended afterwards: stored bytes
        // FF FF FF FF read back as -1, not 4294967295.
        if (size == sizeof(LONG)) *value = LONG_PTR(LONG(*value));
        return true;
    }
}

// Accepts the same indexes as ReadLong. Values are stored as they are and no message is sent, so
// changing WS_VISIBLE here bypasses ChangeVisibility and its WM_SHOWWINDOW.
bool WriteLong(Window* w, int index, LONG_PTR value, size_t size) {
    switch (index) {
    case GWL_STYLE:
        w->style = DWORD(value);
        return true;
    case GWL_EXSTYLE:
        w->exStyle = DWORD(value);
        return true;
    case GWLP_WNDPROC:
        w->proc = reinterpret_cast<WNDPROC>(value);
        return true;
    case GWLP_HINSTANCE:
        w->instance = reinterpret_cast<HINSTANCE>(value);
        return true;
    case GWLP_HWNDPARENT:
        // Only a top-level window gets a new owner; for a child the call succeeds and the parent
        // stays.
        if (!(w->style & WS_CHILD)) w->owner = reinterpret_cast<HWND>(value);
        return true;
    case GWLP_ID:
        w->id = value;
        return true;
    case GWLP_USERDATA:
        w->userData = value;
        return true;
    default:
        if (index < 0 || size_t(index) + size > w->extra.size()) return false;
        std::memcpy(w->extra.data() + index, &value, size);
        return true;
    }
}

LONG_PTR GetLong(HWND hWnd, int nIndex, size_t size) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return 0;
    LONG_PTR value = 0;
    // A stored value may itself be 0, so success clears the last error and a bad index sets it;
    // the return value alone cannot tell the two apart. Reading another process's window is
    // allowed.
    if (!ReadLong(w, nIndex, &value, size)) FailWithError(ERROR_INVALID_INDEX);
    else SetLastError(ERROR_SUCCESS);
    return value;
}

LONG_PTR SetLong(HWND hWnd, int nIndex, LONG_PTR value, size_t size) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return 0;
    // Another process's window cannot be changed this way.
    if (!SameProcess(w)) {
        FailWithError(ERROR_ACCESS_DENIED);
        return 0;
    }
    LONG_PTR previous = 0;
    // Reading first supplies the previous value and also tests the index, so a bad index changes
    // nothing.
    if (!ReadLong(w, nIndex, &previous, size) || !WriteLong(w, nIndex, value, size)) {
        FailWithError(ERROR_INVALID_INDEX);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return previous;
}

}  // namespace

EXTERN_C LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) { return GetLong(hWnd, nIndex, sizeof(LONG_PTR)); }
EXTERN_C LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return SetLong(hWnd, nIndex, dwNewLong, sizeof(LONG_PTR));
}
// Both 32-bit forms cut the value to a LONG, so pointer-sized fields such as the procedure need
// the LongPtr calls in a 64-bit build.
EXTERN_C LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) { return LONG(GetLong(hWnd, nIndex, sizeof(LONG))); }
EXTERN_C LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    return LONG(SetLong(hWnd, nIndex, dwNewLong, sizeof(LONG)));
}

// ---------------------------------------------------------------------------
// Text. A window of the calling process gets WM_SETTEXT and WM_GETTEXT; for
// another process's window the text stored with it is read without sending,
// and, as documented, only a window with a caption shows it (a control of
// another program reads as empty: ask it with WM_GETTEXT instead).

EXTERN_C int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (!lpString || nMaxCount <= 0) return 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) {
            lpString[0] = 0;
            return 0;
        }
        if (!SameProcess(w)) {
            // The title is cut to leave room for the terminator, as in GetClassNameW, and the
            // return value counts the characters copied.
            const std::u16string text = (w->style & WS_CAPTION) == WS_CAPTION ? w->text : u"";
            const int length = std::min<int>(int(text.size()), nMaxCount - 1);
            std::copy_n(text.begin(), length, reinterpret_cast<char16_t*>(lpString));
            lpString[length] = 0;
            return length;
        }
    }
    // Leaves an empty string in the buffer should the window's procedure answer without writing
    // one. The lock has been released by now, as sending requires.
    lpString[0] = 0;
    return int(SendMessageW(hWnd, WM_GETTEXT, WPARAM(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

EXTERN_C int WINAPI GetWindowTextLengthW(HWND hWnd) {
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return 0;
        if (!SameProcess(w)) return (w->style & WS_CAPTION) == WS_CAPTION ? int(w->text.size()) : 0;
    }
    return int(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

EXTERN_C BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindOrFail(hWnd);
        if (!w) return FALSE;
        if (!SameProcess(w)) {
            // For another process, a top-level window has its stored text replaced without
            // WM_SETTEXT, so its procedure is not told; a child is refused.
            if (w->style & WS_CHILD) return FailWithError(ERROR_ACCESS_DENIED);
            w->text = Text(lpString);
            return TRUE;
        }
    }
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Relations and enumeration

EXTERN_C HWND WINAPI GetParent(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return nullptr;
    if (w->style & WS_CHILD) return w->parent;
    // An owner is reported only for WS_POPUP windows; an overlapped window with an owner gives
    // null here, while GetWindow with GW_OWNER still finds it.
    return (w->style & WS_POPUP) ? w->owner : nullptr;
}

EXTERN_C HWND WINAPI GetAncestor(HWND hwnd, UINT gaFlags) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hwnd);
    if (!w) return nullptr;
    switch (gaFlags) {
    case GA_PARENT:
        return (w->style & WS_CHILD) ? w->parent : State().desktop;
    case GA_ROOT:
        return RootOf(hwnd);
    case GA_ROOTOWNER: {
        HWND root = RootOf(hwnd);
        // Alternates between climbing to the root and stepping to its owner until a root has none.
        // From a button in a dialog owned by a main window, the steps are the dialog and then the
        // main window.
        while (Window* r = Find(root)) {
            if (!r->owner) break;
            root = RootOf(r->owner);
        }
        return root;
    }
    default:
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

EXTERN_C HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return nullptr;
    // These two commands are answered before the sibling list is looked up, as they need only the
    // window itself.
    if (uCmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (uCmd == GW_OWNER) return (w->style & WS_CHILD) ? nullptr : w->owner;
    const std::vector<HWND>& siblings = SiblingsOf(w);
    auto at = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_HWNDFIRST:
        return siblings.empty() ? nullptr : siblings.front();
    case GW_HWNDLAST:
        return siblings.empty() ? nullptr : siblings.back();
    case GW_HWNDNEXT:
        // Siblings run front to back, so "next" means further back and "previous" nearer the
        // front. Either end gives null, as does a window that is in no list, such as the desktop.
        return at == siblings.end() || at + 1 == siblings.end() ? nullptr : *(at + 1);
    case GW_HWNDPREV:
        return at == siblings.begin() || at == siblings.end() ? nullptr : *(at - 1);
    default:
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

EXTERN_C HWND WINAPI GetDesktopWindow(void) {
    std::lock_guard<std::mutex> guard(Lock());
    Table& t = State();
    // Made on the first request. The desktop has no queue and no process and is not in the
    // top-level list, so enumeration does not report it and the clean-up of threads and processes
    // leaves it in place.
    if (!t.desktop) {
        // Kept outside the table's classes, so a program cannot create a window from it by name.
        static WindowClass desktopClass{u"#32769", 0x8001, {}, nullptr, 1};
        auto w = std::make_unique<Window>();
        w->handle = t.desktop = NewHandle();
        w->windowClass = &desktopClass;
        w->style = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN;
        w->rect = RECT{0, 0, kScreenWidth, kScreenHeight};
        t.windows[t.desktop] = std::move(w);
    }
    return t.desktop;
}

EXTERN_C BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) return FailWithError(ERROR_INVALID_PARAMETER);
    // The callback runs without the lock and may create or destroy windows, so the walk uses a
    // snapshot. Windows destroyed meanwhile are skipped and new ones are not reported. A callback
    // returning FALSE ends the walk and becomes the result.
    const std::vector<HWND> windows = zx::win32::TopLevelWindows();
    for (HWND handle : windows) {
        if (!IsWindow(handle)) continue;
        if (!lpEnumFunc(handle, lParam)) return FALSE;
    }
    return TRUE;
}

EXTERN_C BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) return FailWithError(ERROR_INVALID_PARAMETER);
    if (!hWndParent) return EnumWindows(lpEnumFunc, lParam);
    std::vector<HWND> tree;
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (!FindOrFail(hWndParent)) return FALSE;
        CollectTree(hWndParent, &tree);
    }
    // Starts at 1 because the tree begins with the parent itself. Descendants of every depth are
    // reported, each parent before its children.
    for (size_t i = 1; i < tree.size(); ++i) {
        if (!IsWindow(tree[i])) continue;
        if (!lpEnumFunc(tree[i], lParam)) return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Activation, foreground and focus

EXTERN_C HWND WINAPI GetForegroundWindow(void) {
    std::lock_guard<std::mutex> guard(Lock());
    // The stored handle is checked against the table, so a window that has gone is reported as
    // null.
    return Find(State().foreground) ? State().foreground : nullptr;
}

// Any process may bring a window forward: the machine has no user input
// that the foreground rules would protect.
EXTERN_C BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    // A child handle brings its top-level window forward. Front position, foreground and the
    // active window of its thread change together, and no message is sent.
    HWND root = RootOf(hWnd);
    Window* w = Find(root);
    if (!w) return FALSE;
    BringToFront(w);
    State().foreground = root;
    if (w->queue) w->queue->active = root;
    return TRUE;
}

EXTERN_C HWND WINAPI GetActiveWindow(void) {
    std::lock_guard<std::mutex> guard(Lock());
    // A thread without a queue has no active window; QueueOf answers that without creating one.
    Queue* queue = QueueOf(CurrentThreadId());
    return queue && Find(queue->active) ? queue->active : nullptr;
}

EXTERN_C HWND WINAPI SetActiveWindow(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    if (!w) return nullptr;
    if (!OwnedByCaller(w)) {
        FailWithError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HWND previous = w->queue->active;
    // The root becomes active even when a child was passed. Null is returned both on failure and
    // when nothing was active before, and the Z order is not changed.
    w->queue->active = RootOf(hWnd);
    return Find(previous) ? previous : nullptr;
}

EXTERN_C HWND WINAPI SetFocus(HWND hWnd) {
    HWND previous;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Queue* queue = CurrentQueue();
        // A handle whose window has gone counts as no previous focus, so no message is sent to it.
        // A null argument skips the checks below and just takes the focus away.
        previous = Find(queue->focus) ? queue->focus : nullptr;
        if (hWnd) {
            Window* w = FindOrFail(hWnd);
            if (!w) return nullptr;
            if (!OwnedByCaller(w)) {
                FailWithError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // A disabled window is refused without setting an error, and the focus stays where it
            // was.
            if (w->style & WS_DISABLED) return nullptr;
            queue->active = RootOf(hWnd);
        }
        // Setting the focus where it already is sends no messages, though the active window has
        // been updated by then.
        if (previous == hWnd) return previous;
        queue->focus = hWnd;
    }
    // The new focus is stored before either message goes out, so GetFocus called from these
    // procedures already reports the new window. Each message carries the other window: the one
    // gaining the focus here, the one losing it below.
    if (previous) Call(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (hWnd) Call(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

EXTERN_C HWND WINAPI GetFocus(void) {
    std::lock_guard<std::mutex> guard(Lock());
    Queue* queue = QueueOf(CurrentThreadId());
    return queue && Find(queue->focus) ? queue->focus : nullptr;
}

// No key is ever down on the machine.
EXTERN_C SHORT WINAPI GetKeyState(int nVirtKey) { return 0; }

// ---------------------------------------------------------------------------
// Controls of dialogs by identifier

EXTERN_C HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hDlg);
    if (!w) return nullptr;
    // Searches direct children only, in their front-to-back order, so when two share an identifier
    // the one nearer the front is found.
    for (HWND child : w->children)
        if (Find(child)->id == nIDDlgItem) return child;
    FailWithError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

EXTERN_C int WINAPI GetDlgCtrlID(HWND hWnd) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindOrFail(hWnd);
    // The identifier has this meaning only for children; a top-level window answers 0, as a bad
    // handle does.
    return w && (w->style & WS_CHILD) ? int(w->id) : 0;
}

// ---------------------------------------------------------------------------
// System metrics: a 96-DPI display with the frame sizes of the standard
// theme.

EXTERN_C int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN:
        return kScreenWidth;
    case SM_CYSCREEN:
        return kScreenHeight;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return 17;
    case SM_CYCAPTION:
        return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return 3;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return 4;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR:
        return 32;
    case SM_CYMENU:
        return 20;
    case SM_CXEDGE:
    case SM_CYEDGE:
        return 2;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        // An index not listed answers 0 and sets no error.
        return 0;
    }
}
