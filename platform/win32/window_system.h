// What the parts of the window system share: the window table, the
// per-thread message queues, window classes and control state, all under one
// lock. Window procedures are never called with the lock held.
#pragma once

#include <commctrl.h>
#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/win32.h"

namespace zx::win32::ui {

std::mutex& Lock();

// Text conversions of the layer.
std::u16string Text(LPCWSTR text);  // empty for null
std::string Utf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);
bool SameTextIgnoringCase(const std::u16string& a, const std::u16string& b);

// A class name given as a string or as an atom (MAKEINTATOM).
struct ClassName {
    std::u16string name;
    ATOM atom = 0;
};
ClassName ClassNameOf(LPCWSTR nameOrAtom);

struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    WNDCLASSEXW info{};
    zx::win32::Process* process = nullptr;  // null: a class of the system
    int windows = 0;
};

// State a predefined control keeps beside its window.
struct ControlState {
    virtual ~ControlState() = default;
};

// A message sent from another thread, handled by the window's thread inside
// its message retrieval while the sender waits for the result.
struct SentMessage {
    SentMessage() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    KEVENT done;
};

struct Timer {
    HWND window;
    UINT_PTR id;
    uint64_t period;  // 100 ns
    uint64_t due;     // machine time
    TIMERPROC proc;
};

struct Queue {
    DWORD threadId = 0;
    zx::win32::Process* process = nullptr;
    KEVENT ready;  // set while something may be waiting in the queue
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    HWND focus = nullptr;
    HWND active = nullptr;
    int sendDepth = 0;  // sent messages from other threads being handled
};

struct Window {
    HWND handle = nullptr;
    WindowClass* windowClass = nullptr;
    WNDPROC proc = nullptr;
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;  // children: the parent
    HWND owner = nullptr;   // top-level windows: the owner
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    std::vector<BYTE> extra;
    RECT rect{};  // in the parent's client coordinates, or the screen's
    std::vector<HWND> children;  // front to back
    Queue* queue = nullptr;
    zx::win32::Process* process = nullptr;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    HFONT font = nullptr;
    bool needsPaint = false;
    bool destroying = false;
    std::unique_ptr<ControlState> control;
    // Dialogs: the end flag and result, the default button, the font's base
    // units.
    bool isDialog = false;
    bool dialogEnded = false;
    INT_PTR dialogResult = 0;
    int baseX = 0;
    int baseY = 0;
};

// Under Lock(): the live window behind a handle, or null.
Window* Find(HWND handle);
// Under Lock(): the live window, or null with ERROR_INVALID_WINDOW_HANDLE.
Window* FindOrFail(HWND handle);
// The calling thread's queue, made on first use (under Lock()).
Queue* CurrentQueue();
Queue* QueueOf(DWORD threadId);  // null when the thread has none

// Wakes whoever waits on the queue (under Lock()).
void Wake(Queue* queue);
// Posts a message to a window's queue or a thread's (under Lock()).
void PostLocked(Queue* queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Under Lock(): the top-level windows, front to back.
const std::vector<HWND>& TopLevelLocked();

// The client rectangle's insets for a window of these styles: the frame and
// the caption.
RECT NonClientInsets(DWORD style, DWORD exStyle);
// The screen position of a window's client area's origin (under Lock()).
POINT ClientOrigin(const Window* window);

// Under Lock(): adds a class of a process (ERROR_CLASS_ALREADY_EXISTS when
// it has one of that name) or of the system, with its documented atom.
ATOM AddClass(const WNDCLASSEXW& info, zx::win32::Process* process);
void AddSystemClass(const char16_t* name, ATOM atom, WNDPROC proc, int extra);

// Registers the classes of the system (Button, Static, the dialog class)
// once; the trackbar's class for a process once it initialised the common
// controls.
void RegisterSystemClasses();
void RegisterTrackbarClass(zx::win32::Process* process);
LRESULT CALLBACK ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK TrackbarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Retrieves the next message for the calling thread as GetMessageW and
// PeekMessageW do, delivering the messages sent to it from other threads on
// the way; with wait, blocks until one comes (the message-wait rule of
// zx/windows_ui.h). False when !wait and nothing is there.
bool RetrieveMessage(MSG* message, HWND filter, UINT first, UINT last, UINT remove, bool wait);

// Under Lock(): completes the messages waiting in a queue that will never be
// retrieved (result 0) and empties it.
void AbandonQueue(Queue* queue);
// The end of a thread: its windows go without their procedures being called,
// and its queue with them.
void ForgetThreadWindows(DWORD threadId);
// The next due timer of a queue that matches the filter, if any (under
// Lock()); for WM_TIMER.
bool DueTimerMessage(Queue* queue, HWND filter, UINT first, UINT last, bool remove, MSG* message);
// The earliest due time of a queue's timers, or UINT64_MAX (under Lock()).
uint64_t NextTimerDue(const Queue* queue);
// Whether a window matches a retrieval's window filter (under Lock()).
bool MatchesWindow(HWND window, HWND filter);

// Destroys every window of a process (its threads have ended) without
// calling their procedures, and forgets its queues and classes.
void ForgetProcessWindows(zx::win32::Process* process);

// value * numerator / denominator, rounded to the nearest (MulDiv's rule).
int MulDivRounded(int value, int numerator, int denominator);

// The modal loop of dialogs and the default handling of dialog windows.
INT_PTR RunModalLoop(HWND dialog);

// The bytes of a resource of a module in the user-interface language's
// choice, or false with the resource error.
bool FindResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name, const BYTE** data, DWORD* size);
// Whether a handle is an icon that LoadIconW gave.
bool IsIcon(HICON icon);

// Records a window that became visible.
void NoteShown(const Window* window);

}  // namespace zx::win32::ui
