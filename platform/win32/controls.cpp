// The predefined controls: buttons (push, default push, check boxes, radio
// buttons, group boxes) and statics (left, centred, right, icons, frames).
// A click (BM_CLICK, or Space on a focused button) on an enabled button
// toggles an automatic check box (an automatic three-state one cycles
// through its three states, an automatic radio button checks itself and
// clears the automatic radio buttons of its group) and then sends
// WM_COMMAND with BN_CLICKED to the parent; a disabled button ignores it.
#include "win32_private.h"
#include "window_system.h"

using namespace zx::win32::ui;

namespace {

// Implements the window procedures of the button and static classes and registers them along with
// the dialog class. A button's type is read from its window style on each message, while its check
// and pushed state, like a static's icon, sit in a control object hung on the window and created
// on first use. That object is touched under the global Lock(), which is not recursive, so the
// helpers that take it must be called without it. BM_CLICK and the release of Space both go
// through Click, which updates the check state before it notifies the parent.
struct ButtonState : ControlState {
    UINT check = BST_UNCHECKED;
    bool pushed = false;
};

// The handle is only stored and handed back; nothing here destroys the icon.
struct StaticState : ControlState {
    HICON icon = nullptr;
};

// The caller must hold Lock() for the call and for as long as it uses the pointer. The cast is
// unchecked, so one window must always be asked for the same State type. Null means the window was
// not found.
template <typename State>
State* StateOf(HWND window) {
    Window* w = Find(window);
    if (!w) return nullptr;
    if (!w->control) w->control = std::make_unique<State>();
    return static_cast<State*>(w->control.get());
}

// Read afresh each time, so a BM_SETSTYLE takes effect from the next message on.
DWORD TypeOf(HWND window) { return DWORD(GetWindowLongW(window, GWL_STYLE)) & BS_TYPEMASK; }

bool IsCheckType(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
           type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

void SetCheck(HWND window, UINT check) {
    std::lock_guard<std::mutex> guard(Lock());
    if (ButtonState* state = StateOf<ButtonState>(window)) state->check = check;
}

// A window that no longer exists reads as unchecked.
UINT GetCheck(HWND window) {
    std::lock_guard<std::mutex> guard(Lock());
    ButtonState* state = StateOf<ButtonState>(window);
    return state ? state->check : BST_UNCHECKED;
}

// The automatic radio buttons of the window's group: from the group's first
// control (WS_GROUP) to the next group's.
void CheckRadioInGroup(HWND window) {
    HWND parent = GetParent(window);
    if (!parent) return;
    std::vector<HWND> group;
    bool inGroup = false;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const DWORD style = DWORD(GetWindowLongW(child, GWL_STYLE));
        if (style & WS_GROUP) {
            if (inGroup) break;
            group.clear();
        }
        group.push_back(child);
        if (child == window) inGroup = true;
    }
    for (HWND child : group) {
        // Other kinds of control may sit in the group, and their check state must stay as it is.
        if (TypeOf(child) == BS_AUTORADIOBUTTON) SetCheck(child, child == window ? BST_CHECKED : BST_UNCHECKED);
    }
}

void Click(HWND window) {
    if (!IsWindowEnabled(window)) return;
    switch (TypeOf(window)) {
    case BS_AUTOCHECKBOX:
        // An indeterminate state, like an unchecked one, becomes checked here.
        SetCheck(window, GetCheck(window) == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
        break;
    case BS_AUTO3STATE:
        // Steps 0 (unchecked), 1 (checked), 2 (indeterminate) and back to 0.
        SetCheck(window, (GetCheck(window) + 1) % 3);
        break;
    case BS_AUTORADIOBUTTON:
        CheckRadioInGroup(window);
        break;
    // Push buttons and the non-automatic check types keep their state; the parent decides on a
    // change when it gets the notification.
    default:
        break;
    }
    HWND parent = GetParent(window);
    // Lock() is not held here, so the parent's handler can query or set this button from within
    // WM_COMMAND.
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), BN_CLICKED),
                     reinterpret_cast<LPARAM>(window));
}

}  // namespace

namespace zx::win32::ui {

LRESULT CALLBACK ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const DWORD type = TypeOf(window);
    switch (message) {
    case BM_GETCHECK:
        return IsCheckType(type) ? GetCheck(window) : BST_UNCHECKED;
    case BM_SETCHECK:
        if (IsCheckType(type)) {
            UINT check = UINT(wParam);
            // Only three-state types can hold indeterminate: a value of 2 sent to a
            // BS_AUTOCHECKBOX is stored as 1. A value above 2 is stored as unchecked for any type.
            if (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) check = BST_CHECKED;
            SetCheck(window, check > BST_INDETERMINATE ? BST_UNCHECKED : check);
        }
        return 0;
    case BM_GETSTATE: {
        std::lock_guard<std::mutex> guard(Lock());
        ButtonState* state = StateOf<ButtonState>(window);
        if (!state) return 0;
        // The pushed flag is a separate bit beside the check value, so a checked and pushed button
        // returns both combined.
        return state->check | (state->pushed ? BST_PUSHED : 0);
    }
    case BM_SETSTATE: {
        std::lock_guard<std::mutex> guard(Lock());
        if (ButtonState* state = StateOf<ButtonState>(window)) state->pushed = wParam != 0;
        return 0;
    }
    case BM_SETSTYLE: {
        const DWORD style = DWORD(GetWindowLongW(window, GWL_STYLE));
        // Only the low 16 bits, which hold the button styles, are replaced: 0x50010002 with wParam
        // 3 becomes 0x50010003, so the window styles in the upper half survive.
        SetWindowLongW(window, GWL_STYLE, LONG((style & ~0xFFFFu) | (DWORD(wParam) & 0xFFFF)));
        return 0;
    }
    case BM_CLICK:
        Click(window);
        return 0;
    case WM_KEYUP:
        // Acts on the release of the key, so a held Space that repeats its key-down clicks once.
        if (wParam == VK_SPACE) Click(window);
        return 0;
    case WM_GETDLGCODE:
        switch (type) {
        case BS_DEFPUSHBUTTON:
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_PUSHBUTTON:
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX:
            return DLGC_STATIC;
        default:
            return DLGC_BUTTON;
        }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT CALLBACK StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case STM_SETICON: {
        std::lock_guard<std::mutex> guard(Lock());
        StaticState* state = StateOf<StaticState>(window);
        if (!state) return 0;
        // Reading the old icon and storing the new one happen under one lock, so two concurrent
        // setters cannot both get the same previous handle back.
        HICON previous = state->icon;
        state->icon = reinterpret_cast<HICON>(wParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETICON: {
        std::lock_guard<std::mutex> guard(Lock());
        StaticState* state = StateOf<StaticState>(window);
        return state ? reinterpret_cast<LRESULT>(state->icon) : 0;
    }
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Takes Lock() itself and holds it across all three registrations, so the caller must not hold it.
// The two control classes pass 0 where the dialog class passes DLGWINDOWEXTRA, as their state
// lives in the window's control object.
void RegisterSystemClasses() {
    std::lock_guard<std::mutex> guard(Lock());
    AddSystemClass(u"Button", 0x0080, ButtonProc, 0);
    AddSystemClass(u"Static", 0x0082, StaticProc, 0);
    AddSystemClass(u"#32770", 0x8002, DefDlgProcW, DLGWINDOWEXTRA);
}

}  // namespace zx::win32::ui
