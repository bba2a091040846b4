// Dialogs from templates: the DLGTEMPLATE and DLGTEMPLATEEX formats (from a
// module's RT_DIALOG resource or from memory), the dialog window and its
// controls (by class name or by the atoms of the predefined classes),
// WM_INITDIALOG, the modal loop, EndDialog, the dialog manager's keys and
// the default dialog procedure.
//
// Dialog units. The base units come from the template's font: any face at
// 8 points has 6 by 13 pixels, the units of "MS Shell Dlg" 8 at 96 DPI;
// other sizes scale in proportion (MulDiv(6, points, 8) by MulDiv(13, points,
// 8)); a template without a font uses the system font's 8 by 16, which is
// also what GetDialogBaseUnits answers. x and widths convert as
// MulDiv(x, baseX, 4), y and heights as MulDiv(y, baseY, 8). The template's
// size is the client area's; the window adds its frame and caption. A
// top-level dialog stands at its template position from the owner's client
// origin (the screen's with DS_ABSALIGN or without an owner), or centred on
// its owner (or the screen) with DS_CENTER.
//
// Creation runs as documented: the dialog window is made hidden, then its
// controls in template order (a control that cannot be made fails the
// dialog unless DS_NOFAILCREATE), then WM_INITDIALOG; a TRUE answer puts the
// focus on the first tab stop. A dialog ended during WM_INITDIALOG is never
// shown. A modeless dialog is shown afterwards when its template says
// WS_VISIBLE; a modal one (DialogBox*) always, its owner disabled while its
// loop runs. The modal loop handles sent and posted messages and timers; a
// WM_QUIT ends it and is posted again for the loop outside. EndDialog hides
// the dialog and ends its modal loop; DialogBox* destroys it and returns the
// result.
//
// Templates are read with their size when they come from a resource: one
// that runs past its end is refused (ERROR_INVALID_DATA), never read beyond.
#include <algorithm>
#include <cstring>
#include <optional>

#include "win32_private.h"
#include "window_system.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

// Turns a dialog template into a window with controls and drives it until it ends. The Create and
// DialogBox entry points share Parse and CreateFromTemplate; the modal ones go on to RunModal and
// its loop, which offers messages to IsDialogMessageW before dispatching them itself. The state
// they share is the dialog's Window record: EndDialog writes the end flag and result there under
// Lock(), and the loop and RunModal read them back. Lock() is released before any call that sends
// messages, since the dialog procedure may call back into these functions.
constexpr int kSystemBaseX = 8;
constexpr int kSystemBaseY = 16;

struct Item {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    ClassName windowClass;
    std::u16string title;
    WORD titleOrdinal = 0;  // a resource id given instead of a title
    // Points into the template's own bytes, not a copy, so the template must stay in memory until
    // the controls are made. Null when the item has no creation data.
    const BYTE* creationData = nullptr;
};

// Both formats are parsed into this one form, so the code after Parse needn't know which one it
// was given.
struct Template {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    ClassName windowClass;
    std::u16string title;
    bool hasFont = false;
    WORD points = 0;
    std::u16string face;
    std::vector<Item> items;
};

// Reads the template's fields in order; fails past `size` bytes.
class Reader {
public:
    Reader(const BYTE* base, size_t size) : base_(base), size_(size) {}
    bool Take(void* out, size_t n) {
        // Written as a subtraction because offset_ + n could overflow; n > size_ is tested first
        // so that size_ - n can't wrap. With size 10 and offset 8, a read of 4 fails because 8 >
        // 6. A failed read leaves the offset and the output untouched.
        if (n > size_ || offset_ > size_ - n) return false;
        std::memcpy(out, base_ + offset_, n);
        offset_ += n;
        return true;
    }
    template <typename T>
    bool Read(T* value) {
        // Copies raw bytes, so T must be a plain integer type. Fields are read one by one because
        // the formats are packed and a field may be unaligned.
        return Take(value, sizeof(T));
    }
    // Consumes the terminating zero without storing it. Text that reaches the end of the template
    // without one is a failure.
    bool String(std::u16string* text) {
        text->clear();
        for (;;) {
            WORD c;
            if (!Read(&c)) return false;
            if (!c) return true;
            text->push_back(char16_t(c));
        }
    }
    // A name or an ordinal (0xFFFF and a WORD), or nothing (0x0000).
    bool NameOrOrdinal(std::u16string* name, WORD* ordinal) {
        // The first WORD is either a marker or already the first character of the name, so it has
        // to be kept in the latter case and put before the rest.
        WORD first;
        if (!Read(&first)) return false;
        *ordinal = 0;
        name->clear();
        if (first == 0) return true;
        if (first == 0xFFFF) return Read(ordinal);
        name->push_back(char16_t(first));
        std::u16string rest;
        if (!String(&rest)) return false;
        *name += rest;
        return true;
    }
    // Rounds up relative to the template's start, not the memory address: with 4, offset 18
    // becomes 20 and 20 stays. The result may pass the end; the next read then fails.
    void Align(size_t to) { offset_ = (offset_ + to - 1) / to * to; }
    const BYTE* Here() const { return base_ + offset_; }
    bool Skip(size_t n) {
        if (n > size_ || offset_ > size_ - n) return false;
        offset_ += n;
        return true;
    }

private:
    const BYTE* base_;
    size_t size_;
    size_t offset_ = 0;
};

// Leaves at most one of atom and name set. Both stay empty for a 0x0000 field, which
// CreateFromTemplate takes as the standard dialog class for the dialog itself.
bool ReadClass(Reader& r, ClassName* out) {
    WORD ordinal;
    if (!r.NameOrOrdinal(&out->name, &ordinal)) return false;
    out->atom = ordinal;
    return true;
}

// Gives up with nullopt at the first field that doesn't fit, so a partly read template is never
// used.
std::optional<Template> Parse(const BYTE* bytes, size_t size) {
    Reader r(bytes, size);
    Template t;
    WORD version = 0, signature = 0;
    if (!r.Read(&version) || !r.Read(&signature)) return std::nullopt;
    // An extended template starts with the WORDs 1 and 0xFFFF. In the older format the same four
    // bytes are the style, which would have to be 0xFFFF0001 to be mistaken for it.
    const bool extended = version == 1 && signature == 0xFFFF;
    WORD count = 0;
    if (extended) {
        DWORD helpId;
        // The extended format stores exStyle before style, the older one style before exStyle; the
        // items follow the same pattern.
        if (!r.Read(&helpId) || !r.Read(&t.exStyle) || !r.Read(&t.style)) return std::nullopt;
    } else {
        // Starts again from the first byte, because the two WORDs just read were the style.
        r = Reader(bytes, size);
        if (!r.Read(&t.style) || !r.Read(&t.exStyle)) return std::nullopt;
    }
    if (!r.Read(&count) || !r.Read(&t.x) || !r.Read(&t.y) || !r.Read(&t.cx) || !r.Read(&t.cy)) return std::nullopt;
    std::u16string menu;
    WORD menuOrdinal;
    // The menu is read only to get past it: its length varies, and the class and title come after
    // it.
    if (!r.NameOrOrdinal(&menu, &menuOrdinal) || !ReadClass(r, &t.windowClass) || !r.String(&t.title))
        return std::nullopt;
    t.hasFont = (t.style & DS_SETFONT) != 0;
    if (t.hasFont) {
        if (!r.Read(&t.points)) return std::nullopt;
        // Only the extended format has these fields between the size and the face name. They
        // aren't kept, but without reading them the face would start at the wrong place.
        if (extended) {
            WORD weight;
            BYTE italic, charset;
            if (!r.Read(&weight) || !r.Read(&italic) || !r.Read(&charset)) return std::nullopt;
        }
        if (!r.String(&t.face)) return std::nullopt;
    }
    for (WORD i = 0; i < count; ++i) {
        // Each item starts on a DWORD boundary, including the first, since the strings before it
        // may end anywhere.
        r.Align(4);
        Item item;
        if (extended) {
            DWORD helpId;
            if (!r.Read(&helpId) || !r.Read(&item.exStyle) || !r.Read(&item.style)) return std::nullopt;
        } else {
            if (!r.Read(&item.style) || !r.Read(&item.exStyle)) return std::nullopt;
        }
        if (!r.Read(&item.x) || !r.Read(&item.y) || !r.Read(&item.cx) || !r.Read(&item.cy)) return std::nullopt;
        if (extended) {
            if (!r.Read(&item.id)) return std::nullopt;
        } else {
            WORD id;
            if (!r.Read(&id)) return std::nullopt;
            // The older format has 16-bit ids, widened here without sign extension.
            item.id = id;
        }
        if (!ReadClass(r, &item.windowClass) || !r.NameOrOrdinal(&item.title, &item.titleOrdinal))
            return std::nullopt;
        WORD extra;
        if (!r.Read(&extra)) return std::nullopt;
        if (extra) {
            // Taken before Skip moves the offset on. If Skip then fails, the whole parse is
            // dropped and the pointer with it.
            item.creationData = r.Here();
            if (!r.Skip(extra)) return std::nullopt;
        }
        t.items.push_back(std::move(item));
    }
    return t;
}

struct Units {
    int x;
    int y;
};

// For a 9 point font, 6 * 9 / 8 = 6.75 gives 7 and 13 * 9 / 8 = 14.625 gives 15.
Units UnitsOf(const Template& t) {
    if (!t.hasFont) return Units{kSystemBaseX, kSystemBaseY};
    return Units{MulDivRounded(6, t.points, 8), MulDivRounded(13, t.points, 8)};
}

// Position and size are rounded separately, so controls of equal width get equal pixels wherever
// they stand. With a base of 6, x = 1 and cx = 1 become 2 and 2, so right is 4; converting the
// edge 2 directly would give 3.
RECT ToPixels(const Units& u, short x, short y, short cx, short cy) {
    const int left = MulDivRounded(x, u.x, 4);
    const int top = MulDivRounded(y, u.y, 8);
    return RECT{left, top, left + MulDivRounded(cx, u.x, 4), top + MulDivRounded(cy, u.y, 8)};
}

// Callers hold Lock() for this call and for as long as they use the pointer.
Window* DialogWindow(HWND dialog) {
    Window* w = FindOrFail(dialog);
    return w && w->isDialog ? w : nullptr;
}

// The first control that takes the focus: visible, enabled, a tab stop.
HWND FirstTabStop(HWND dialog) {
    // Looks at direct children only. The test for a tab stop is the same as in GetNextDlgTabItem;
    // the two should change together.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const DWORD style = DWORD(GetWindowLongW(child, GWL_STYLE));
        if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) return child;
    }
    return nullptr;
}

// Returns null on failure. A returned handle may belong to a dialog that WM_INITDIALOG has already
// ended or destroyed, so callers check Ended before showing it. *visible is set only once the
// template has parsed.
HWND CreateFromTemplate(HINSTANCE instance, const BYTE* bytes, size_t size, HWND parent, DLGPROC proc, LPARAM param,
                        bool* visible) {
    const std::optional<Template> parsed = Parse(bytes, size);
    if (!parsed) {
        FailWithError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const Template& t = *parsed;
    const Units units = UnitsOf(t);
    *visible = (t.style & WS_VISIBLE) != 0;
    DWORD style = t.style & ~WS_VISIBLE;
    DWORD exStyle = t.exStyle;
    // Has to come before NonClientInsets, which works out the frame from the final styles.
    if (style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
    const bool child = (style & WS_CHILD) != 0;
    // The parent may itself be a child window; placement goes by its top-level window, while
    // CreateWindowExW still gets the parent as passed.
    HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
    RECT client = ToPixels(units, t.x, t.y, t.cx, t.cy);
    const RECT insets = NonClientInsets(style, exStyle);
    int width = (client.right - client.left) + insets.left + insets.right;
    int height = (client.bottom - client.top) + insets.top + insets.bottom;
    POINT at{client.left, client.top};
    // A WS_CHILD dialog keeps its template position, which is relative to its parent's client
    // area.
    if (!child) {
        RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        if (owner) GetWindowRect(owner, &area);
        if (style & DS_CENTER) {
            // On an area from 0 to 1920, a width of 400 gives left = 760. A dialog wider than its
            // owner sticks out on both sides: area 100 to 400 and width 400 give 50.
            at = POINT{area.left + ((area.right - area.left) - width) / 2,
                       area.top + ((area.bottom - area.top) - height) / 2};
        } else if (owner && !(style & DS_ABSALIGN)) {
            POINT origin{0, 0};
            ClientToScreen(owner, &origin);
            at = POINT{origin.x + client.left, origin.y + client.top};
        }
    }
    const LPCWSTR className = t.windowClass.atom ? MAKEINTATOM(t.windowClass.atom)
                              : t.windowClass.name.empty()
                                  ? WC_DIALOG
                                  : reinterpret_cast<LPCWSTR>(t.windowClass.name.c_str());
    HWND dialog = CreateWindowExW(exStyle, className, reinterpret_cast<LPCWSTR>(t.title.c_str()), style, at.x, at.y,
                                  width, height, parent, nullptr, instance, nullptr);
    if (!dialog) return nullptr;
    {
        // The flag and units must be in place before WM_INITDIALOG, because the procedure may
        // already call EndDialog or MapDialogRect, which accept only a window marked as a dialog.
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = Find(dialog);
        w->isDialog = true;
        w->baseX = units.x;
        w->baseY = units.y;
    }
    // Stored after the window exists, so the messages of its own creation don't reach proc, but
    // before WM_INITDIALOG, which must.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    for (const Item& item : t.items) {
        const RECT r = ToPixels(units, item.x, item.y, item.cx, item.cy);
        const LPCWSTR itemClass = item.windowClass.atom ? MAKEINTATOM(item.windowClass.atom)
                                                        : reinterpret_cast<LPCWSTR>(item.windowClass.name.c_str());
        // WS_CHILD is forced whatever the template says, and for a child window the menu argument
        // carries the control id. WS_EX_NOPARENTNOTIFY spares the dialog a WM_PARENTNOTIFY for
        // each control.
        HWND control = CreateWindowExW(item.exStyle | WS_EX_NOPARENTNOTIFY, itemClass,
                                       reinterpret_cast<LPCWSTR>(item.title.c_str()), item.style | WS_CHILD, r.left,
                                       r.top, r.right - r.left, r.bottom - r.top, dialog,
                                       reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(item.id)), instance,
                                       const_cast<BYTE*>(item.creationData));
        if (!control) {
            if (t.style & DS_NOFAILCREATE) continue;
            // Saved because DestroyWindow may change the last error, and the caller should see why
            // the control failed.
            const DWORD error = GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return nullptr;
        }
        if (item.titleOrdinal) {
            // An item with an ordinal has an empty title; the number is taken as an icon resource.
            // If no icon loads, the control stays as it is.
            if (HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(item.titleOrdinal)))
                SendMessageW(control, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        }
    }
    // Chosen before the message is sent, since WM_INITDIALOG passes this control in wParam.
    HWND focus = FirstTabStop(dialog);
    const LRESULT setFocus =
        SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
    bool ended;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // Looked up afresh: the procedure may have destroyed the dialog, so the earlier pointer
        // can't be reused.
        Window* w = Find(dialog);
        ended = !w || w->dialogEnded;
    }
    // The procedure may also have destroyed the chosen control, hence the second IsWindow test.
    if (!ended && setFocus && focus && IsWindow(focus)) SetFocus(focus);
    return dialog;
}

// A window that no longer exists counts as ended, so a loop stops even when the dialog was
// destroyed without EndDialog. Takes Lock() itself; don't call it with the lock held.
bool Ended(HWND dialog) {
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = Find(dialog);
    return !w || w->dialogEnded;
}

INT_PTR RunModal(HWND dialog, HWND parent) {
    if (!Ended(dialog)) {
        HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
        // The owner is enabled again only if this call disabled it. One that was already disabled,
        // say by an outer modal dialog, stays so.
        const bool disableOwner = owner && IsWindowEnabled(owner);
        if (disableOwner) EnableWindow(owner, FALSE);
        ShowWindow(dialog, SW_SHOWNORMAL);
        RunModalLoop(dialog);
        // Done before DestroyWindow, because Windows can't activate a disabled owner and would
        // pass activation to some other window.
        if (disableOwner) EnableWindow(owner, TRUE);
    }
    // Read before the window and its record are destroyed; stays 0 if the window has already gone.
    INT_PTR result = 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (Window* w = Find(dialog)) result = w->dialogResult;
    }
    DestroyWindow(dialog);
    return result;
}

const BYTE* TemplateResource(HINSTANCE instance, LPCWSTR name, DWORD* size) {
    const BYTE* bytes;
    if (!FindResourceBytes(instance, RT_DIALOG, name, &bytes, size)) return nullptr;
    return bytes;
}

// The default button: the one set by DM_SETDEFID, else the first default
// push button.
LRESULT DefaultId(HWND dialog) {
    // No default id is stored: SetDefaultId restyles the buttons and this search finds the result.
    // The id is in the low word and DC_HASDEFID in the high word; 0 means there is no default.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (SendMessageW(child, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON)
            return MAKELRESULT(GetDlgCtrlID(child), DC_HASDEFID);
    return 0;
}

// Makes every other push button ordinary, so that the old default gives way. Controls that don't
// report themselves as push buttons are left alone. An id that matches none leaves the dialog
// without a default.
void SetDefaultId(HWND dialog, int id) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const LRESULT code = SendMessageW(child, WM_GETDLGCODE, 0, 0);
        if (!(code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) continue;
        SendMessageW(child, BM_SETSTYLE, GetDlgCtrlID(child) == id ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    }
}

// Sent even if no control has the id, with a null handle in lParam; Escape thus works in a dialog
// without a Cancel button.
void Command(HWND dialog, int id) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

}  // namespace

namespace zx::win32::ui {

// Rounds halves away from zero and needs a positive denominator. The 64-bit product can't
// overflow: 6 * 9 / 8 is (54 + 4) / 8 = 7, and -6 gives -7 by the same sum on the negated product.
int MulDivRounded(int value, int numerator, int denominator) {
    const int64_t product = int64_t(value) * numerator;
    const int64_t half = denominator / 2;
    return int(product >= 0 ? (product + half) / denominator : -((-product + half) / denominator));
}

// The return value is always 0; the dialog's result is in its Window record, from which RunModal
// takes it.
INT_PTR RunModalLoop(HWND dialog) {
    while (!Ended(dialog)) {
        MSG message;
        // The null window filter also takes messages for the thread's other windows, which keep
        // working while the dialog is up.
        RetrieveMessage(&message, nullptr, 0, 0, PM_REMOVE, true);
        if (message.message == WM_QUIT) {
            // The loop must leave right after reposting, or it would fetch the same WM_QUIT again.
            PostQuitMessage(int(message.wParam));
            break;
        }
        // TRUE means the message has been dispatched or used up, so dispatching it here too would
        // deliver it twice.
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return 0;
}

}  // namespace zx::win32::ui

// ---------------------------------------------------------------------------

EXTERN_C HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (!lpTemplate) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool visible;
    // A template in memory comes without a length. SIZE_MAX in effect turns off the Reader's
    // bound, so the caller must pass a complete template.
    HWND dialog = CreateFromTemplate(hInstance, reinterpret_cast<const BYTE*>(lpTemplate), SIZE_MAX, hWndParent,
                                     lpDialogFunc, dwInitParam, &visible);
    // visible has a value only when dialog isn't null, so the order of these tests matters.
    if (dialog && visible && !Ended(dialog)) ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

EXTERN_C HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    DWORD size;
    const BYTE* bytes = TemplateResource(hInstance, lpTemplateName, &size);
    if (!bytes) return nullptr;
    bool visible;
    HWND dialog = CreateFromTemplate(hInstance, bytes, size, hWndParent, lpDialogFunc, dwInitParam, &visible);
    if (dialog && visible && !Ended(dialog)) ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

EXTERN_C INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (!hDialogTemplate) {
        FailWithError(ERROR_INVALID_PARAMETER);
        // Failure is -1 because 0 is a result that EndDialog may give.
        return -1;
    }
    bool visible;
    HWND dialog = CreateFromTemplate(hInstance, reinterpret_cast<const BYTE*>(hDialogTemplate), SIZE_MAX, hWndParent,
                                     lpDialogFunc, dwInitParam, &visible);
    return dialog ? RunModal(dialog, hWndParent) : -1;
}

EXTERN_C INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    DWORD size;
    const BYTE* bytes = TemplateResource(hInstance, lpTemplateName, &size);
    if (!bytes) return -1;
    bool visible;
    HWND dialog = CreateFromTemplate(hInstance, bytes, size, hWndParent, lpDialogFunc, dwInitParam, &visible);
    // visible isn't used: RunModal shows the dialog whatever its template says.
    return dialog ? RunModal(dialog, hWndParent) : -1;
}

// Doesn't destroy the window. For a modal dialog RunModal does that; a modeless one is only hidden
// and remains its creator's to destroy. A second call replaces the result.
EXTERN_C BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = DialogWindow(hDlg);
        if (!w) return FALSE;
        // Flag and result change under one lock, so whoever sees the dialog ended also sees its
        // result.
        w->dialogEnded = true;
        w->dialogResult = nResult;
        // Wakes the modal loop, which looks at the flag before its next
        // message.
        if (w->queue) PostLocked(w->queue, nullptr, WM_NULL, 0, 0);
    }
    // Outside the guarded block, since hiding a window sends messages whose handlers may need
    // Lock().
    ShowWindow(hDlg, SW_HIDE);
    return TRUE;
}

EXTERN_C LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    DLGPROC proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    if (proc) {
        // Cleared so that a procedure which returns TRUE without setting a result answers 0, not
        // the value left by an earlier message.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
        const INT_PTR handled = proc(hDlg, Msg, wParam, lParam);
        switch (Msg) {
        // These answer with the procedure's own value.
        case WM_INITDIALOG:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_QUERYDRAGICON:
            // WM_INITDIALOG returns even a 0, as that tells the creator to leave the focus alone.
            // For the others 0 means no brush or icon was given, and the default handling below
            // follows.
            if (handled || Msg == WM_INITDIALOG) return handled;
            break;
        default:
            // The procedure may have destroyed the dialog while handling the message, and then
            // there is no stored result to read.
            if (handled) return IsWindow(hDlg) ? GetWindowLongPtrW(hDlg, DWLP_MSGRESULT) : 0;
            break;
        }
    }
    switch (Msg) {
    case WM_CLOSE:
        // Closing only posts a Cancel command; the procedure decides whether to end the dialog.
        // Left to DefWindowProcW, WM_CLOSE would destroy the window without EndDialog.
        PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return 0;
    case DM_GETDEFID:
        return DefaultId(hDlg);
    case DM_SETDEFID:
        SetDefaultId(hDlg, int(wParam));
        return TRUE;
    case WM_NEXTDLGCTL: {
        // With lParam nonzero, wParam is the control's handle; otherwise it is a direction,
        // nonzero for the previous tab stop.
        HWND target = lParam ? reinterpret_cast<HWND>(wParam) : GetNextDlgTabItem(hDlg, GetFocus(), wParam != 0);
        if (target) SetFocus(target);
        return 0;
    }
    case WM_INITDIALOG:
        return FALSE;
    default:
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

// FALSE means the message was left untouched and the caller must dispatch it. TRUE means it is
// finished with, whether used as a dialog key or dispatched below.
EXTERN_C BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
    if (!lpMsg || !hDlg) return FALSE;
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd)) return FALSE;
    if (lpMsg->message == WM_KEYDOWN || lpMsg->message == WM_CHAR) {
        // The target control is given the message itself, so its answer can depend on the key.
        const LRESULT code =
            SendMessageW(lpMsg->hwnd, WM_GETDLGCODE, lpMsg->wParam, reinterpret_cast<LPARAM>(lpMsg));
        const bool wantsAll = (code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE)) != 0;
        if (lpMsg->message == WM_KEYDOWN && !wantsAll) {
            switch (lpMsg->wParam) {
            case VK_ESCAPE:
                Command(hDlg, IDCANCEL);
                return TRUE;
            case VK_RETURN: {
                // The focused push button, else the default button.
                int id = IDOK;
                // IDOK stays when the focus isn't on a push button and the dialog reports no
                // default.
                if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) id = GetDlgCtrlID(lpMsg->hwnd);
                else if (const LRESULT defId = SendMessageW(hDlg, DM_GETDEFID, 0, 0); HIWORD(defId) == DC_HASDEFID)
                    id = LOWORD(defId);
                HWND button = GetDlgItem(hDlg, id);
                // Enter on a disabled button is swallowed without a command. An id with no control
                // still sends one.
                if (!button || IsWindowEnabled(button)) Command(hDlg, id);
                return TRUE;
            }
            case VK_TAB:
                // Leaves only the switch, so the control gets the Tab through the dispatch at the
                // end.
                if (code & DLGC_WANTTAB) break;
                if (HWND next = GetNextDlgTabItem(hDlg, GetFocus(), FALSE)) SetFocus(next);
                return TRUE;
            default:
                break;
            }
        }
        // The virtual key codes of these three keys equal their character codes, so they can be
        // compared with a WM_CHAR value. They are dropped unless the control asked for characters
        // or all keys.
        if (lpMsg->message == WM_CHAR && !wantsAll && !(code & DLGC_WANTCHARS) &&
            (lpMsg->wParam == VK_ESCAPE || lpMsg->wParam == VK_RETURN || lpMsg->wParam == VK_TAB))
            return TRUE;
    }
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

EXTERN_C HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    std::vector<HWND> stops;
    for (HWND child = GetWindow(hDlg, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const DWORD style = DWORD(GetWindowLongW(child, GWL_STYLE));
        if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) stops.push_back(child);
    }
    if (stops.empty()) return nullptr;
    auto at = std::find(stops.begin(), stops.end(), hCtl);
    // A control that isn't a tab stop, or null, enters the ring at its first stop, or at its last
    // when going back.
    if (at == stops.end()) return bPrevious ? stops.back() : stops.front();
    const size_t i = size_t(at - stops.begin());
    // Wraps at both ends: with 3 stops, back from 0 is (0 + 3 - 1) % 3 = 2 and forward from 2 is
    // 0. Adding the size first keeps the unsigned index from wrapping below zero. A single stop
    // returns itself.
    return bPrevious ? stops[(i + stops.size() - 1) % stops.size()] : stops[(i + 1) % stops.size()];
}

EXTERN_C BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    if (!lpRect) return FailWithError(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = DialogWindow(hDlg);
    if (!w) return FALSE;
    // Converts edges, not sizes, so a width can differ by a pixel from the one ToPixels gives a
    // control.
    lpRect->left = MulDivRounded(lpRect->left, w->baseX, 4);
    lpRect->right = MulDivRounded(lpRect->right, w->baseX, 4);
    lpRect->top = MulDivRounded(lpRect->top, w->baseY, 8);
    lpRect->bottom = MulDivRounded(lpRect->bottom, w->baseY, 8);
    return TRUE;
}

// Width in the low word, height in the high word: 0x00100008. It doesn't depend on any dialog's
// own font.
EXTERN_C LONG WINAPI GetDialogBaseUnits(void) { return MAKELONG(kSystemBaseX, kSystemBaseY); }

EXTERN_C BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextW(item, lpString) : FALSE;
}

EXTERN_C UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (!item) {
        // Leaves an empty string, so the caller's buffer is readable even when the control doesn't
        // exist.
        if (lpString && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextW(item, lpString, cchMax));
}

EXTERN_C LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

EXTERN_C BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND item = GetDlgItem(hDlg, nIDButton);
    if (!item) return FALSE;
    SendMessageW(item, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

EXTERN_C UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    HWND item = GetDlgItem(hDlg, nIDButton);
    // A missing control answers 0, the same as an unchecked button.
    return item ? UINT(SendMessageW(item, BM_GETCHECK, 0, 0)) : 0;
}
