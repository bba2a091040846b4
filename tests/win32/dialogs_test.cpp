// Dialogs from the fixture's templates: controls in dialog units, the end
// during WM_INITDIALOG, nested modal dialogs and the dialog manager's keys,
// and a template naming a class the process has not registered.
#include <vector>

#include "window_test_util.h"

namespace zx::test {
namespace {

using Dialogs = WindowSystemTest;

// Builds dialogs from resource templates 100 and 101 and checks their geometry, their results and
// the state of their windows. The modeless checks run on the test's own thread and destroy each
// dialog themselves. The nested modal check runs its dialogs on a second thread, where the dialog
// procedures publish their window handles and the inner result through globals while the test
// thread polls those and posts input. These globals are reset before that thread starts, so that
// no wait is met by an older value.
constexpr int kNestedButton = 1007;

// FALSE leaves each message to the dialog manager. Nothing here calls EndDialog, so this suits
// modeless dialogs the test destroys itself, or a modal call that is expected to fail.
INT_PTR CALLBACK Quiet(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// GetWindowRect answers in screen coordinates. The null source window makes MapWindowPoints
// convert from the screen, and the count 2 makes it take the RECT as two corner points.
RECT InDialog(HWND dialog, HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

TEST_F(Dialogs, TemplatesMakeTheirControlsInDialogUnits) {
    HWND dialog = CreateDialogParamW(Resources(), MAKEINTRESOURCEW(100), nullptr, Quiet, 0);
    ASSERT_NE(dialog, nullptr);
    // MS Shell Dlg 8: 6 by 13 pixels per 4 by 8 dialog units, rounded.
    RECT r;
    GetClientRect(dialog, &r);
    // Widths convert as units * 6 / 4 and heights as units * 13 / 8: 160 units give 240, and 100
    // units give 162.5, rounded to 163.
    EXPECT_EQ(r.right, 240);
    EXPECT_EQ(r.bottom, 163);
    GetWindowRect(dialog, &r);
    EXPECT_EQ(r.left, 15);
    EXPECT_EQ(r.top, 33);
    EXPECT_FALSE(IsWindowVisible(dialog)) << "the template is not WS_VISIBLE";
    struct Control {
        int id;
        const char16_t* className;
        const char16_t* text;
        RECT rect;
    };
    // Edges are pixels in the dialog's client area. For OK, 80 units down give 130 and a height of
    // 14 units gives 22.75, rounded to 23, so its bottom is 153.
    const Control controls[] = {
        {IDOK, u"Button", u"OK", {15, 130, 90, 153}},         {IDCANCEL, u"Button", u"Cancel", {105, 130, 180, 153}},
        {1001, u"Button", u"Check", {15, 16, 135, 32}},       {1004, u"Static", u"Right", {165, 39, 225, 52}},
        {1006, u"msctls_trackbar32", u"", {15, 65, 192, 99}},
    };
    for (const Control& c : controls) {
        HWND control = GetDlgItem(dialog, c.id);
        ASSERT_NE(control, nullptr) << c.id;
        WCHAR text[32];
        GetClassNameW(control, text, 32);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), c.className) << c.id;
        GetWindowTextW(control, text, 32);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), c.text) << c.id;
        const RECT got = InDialog(dialog, control);
        EXPECT_EQ(got.left, c.rect.left) << c.id;
        EXPECT_EQ(got.top, c.rect.top) << c.id;
        EXPECT_EQ(got.right, c.rect.right) << c.id;
        EXPECT_EQ(got.bottom, c.rect.bottom) << c.id;
    }
    EXPECT_EQ(GetWindowLongW(GetDlgItem(dialog, 1001), GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
    // The low word is the default button's ID and the high word the flag that one exists. The
    // Enter key in the nested test depends on this default.
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELRESULT(IDOK, DC_HASDEFID));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetDlgItem(dialog, 1040), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
    RECT units{0, 0, 4, 8};
    ASSERT_TRUE(MapDialogRect(dialog, &units));
    EXPECT_EQ(units.right, 6);
    EXPECT_EQ(units.bottom, 13);
    EXPECT_TRUE(DestroyWindow(dialog));

    // The classic format, shown because its template says WS_VISIBLE.
    HWND classic = CreateDialogParamW(Resources(), MAKEINTRESOURCEW(101), nullptr, Quiet, 0);
    ASSERT_NE(classic, nullptr);
    EXPECT_TRUE(IsWindowVisible(classic));
    GetClientRect(classic, &r);
    EXPECT_EQ(r.right, 150);
    EXPECT_EQ(r.bottom, 65);
    // One entry, although two dialogs were made: the hidden one from template 100 must not be
    // listed.
    ASSERT_EQ(zx::win32::ShownWindows().size(), 1u);
    EXPECT_EQ(zx::win32::ShownWindows()[0].text, "Classic");
    EXPECT_TRUE(DestroyWindow(classic));
}

std::vector<UINT> g_seen;

INT_PTR CALLBACK EndsAtOnce(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    g_seen.push_back(message);
    // With WM_INITDIALOG, lParam is the last argument of the creating call, so the modal call made
    // with 7 must return 7.
    if (message == WM_INITDIALOG) EndDialog(dialog, lParam);
    return message == WM_INITDIALOG;
}

TEST_F(Dialogs, EndingDuringInitDialogNeverShowsTheDialog) {
    g_seen.clear();
    EXPECT_EQ(DialogBoxParamW(Resources(), MAKEINTRESOURCEW(100), nullptr, EndsAtOnce, 7), 7);
    // The visible template, modeless: ended before it would be shown.
    HWND classic = CreateDialogParamW(Resources(), MAKEINTRESOURCEW(101), nullptr, EndsAtOnce, 8);
    // EndDialog does not destroy a modeless dialog, so the handle is still valid here and the test
    // has to destroy the window.
    ASSERT_NE(classic, nullptr);
    EXPECT_FALSE(IsWindowVisible(classic));
    DestroyWindow(classic);
    EXPECT_TRUE(zx::win32::ShownWindows().empty());
    for (UINT message : g_seen) EXPECT_NE(message, UINT(WM_SHOWWINDOW));
}

// Written on the dialogs' thread and read by the polling test thread, hence atomic.
std::atomic<HWND> g_outer{nullptr};
std::atomic<HWND> g_inner{nullptr};
std::atomic<INT_PTR> g_nestedResult{0};

INT_PTR CALLBACK Inner(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) g_inner = dialog;
    // Adding 10 turns IDCANCEL, 2, into 12, which differs from the outer dialog's own results and
    // from the 0 that means no result yet.
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
        EndDialog(dialog, LOWORD(wParam) + 10);
    return message == WM_INITDIALOG;
}

// DialogBoxParamW blocks in the button's WM_COMMAND and runs its own message loop, so
// g_nestedResult is stored only once the inner dialog has ended. Passing this dialog as the parent
// makes it the owner that gets disabled.
INT_PTR CALLBACK Outer(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) g_outer = dialog;
    if (message == WM_COMMAND && LOWORD(wParam) == kNestedButton)
        g_nestedResult = DialogBoxParamW(Resources(), MAKEINTRESOURCEW(100), dialog, Inner, 0);
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
        EndDialog(dialog, LOWORD(wParam));
    return message == WM_INITDIALOG;
}

TEST_F(Dialogs, NestedModalDisablesItsOwnerAndKeysEndBoth) {
    g_outer = g_inner = nullptr;
    g_nestedResult = 0;
    HANDLE thread = Run([] { return DWORD(DialogBoxParamW(Resources(), MAKEINTRESOURCEW(100), nullptr, Outer, 0)); });
    ASSERT_TRUE(EventuallyTrue([] { return g_outer && IsWindowVisible(g_outer); }));
    EXPECT_EQ(GetForegroundWindow(), g_outer.load());

    // The click runs the nested dialog inside the outer one's handler.
    PostMessageW(GetDlgItem(g_outer, kNestedButton), BM_CLICK, 0, 0);
    // The click had to be posted: a sent one would not return until the nested dialog ended, and
    // the Escape that ends it comes later in this same thread.
    ASSERT_TRUE(EventuallyTrue([] { return g_inner && IsWindowVisible(g_inner); }));
    EXPECT_EQ(GetWindow(g_inner, GW_OWNER), g_outer.load());
    EXPECT_FALSE(IsWindowEnabled(g_outer));

    // Escape is the cancel command of the dialog that has it.
    PostMessageW(g_inner, WM_KEYDOWN, VK_ESCAPE, 0);
    // The inner window goes before its DialogBoxParamW returns the result.
    ASSERT_TRUE(EventuallyTrue([] { return !IsWindow(g_inner) && g_nestedResult.load() != 0; }));
    EXPECT_EQ(g_nestedResult.load(), IDCANCEL + 10);
    EXPECT_TRUE(IsWindowEnabled(g_outer));

    // Enter on a control that is not a push button gives the default button.
    PostMessageW(GetDlgItem(g_outer, 1001), WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(Join(thread), DWORD(IDOK));
    EXPECT_FALSE(IsWindow(g_outer));
    // Both windows are destroyed by now. The record still names them, in the order they were
    // shown, so the old handles serve just as values to compare.
    const auto shown = zx::win32::ShownWindows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].window, g_outer.load());
    EXPECT_EQ(shown[1].window, g_inner.load());
}

TEST_F(Dialogs, ATrackbarNeedsTheCommonControlsOfItsProcess) {
    // Window classes are registered per process, so a new one starts without the trackbar class
    // that template 100 needs. The scope is declared second and therefore ends before the process
    // it came from.
    zx::win32::Process fresh;
    auto inFresh = fresh.Enter();
    EXPECT_EQ(DialogBoxParamW(Resources(), MAKEINTRESOURCEW(100), nullptr, Quiet, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_TRUE(zx::win32::TopLevelWindows().empty()) << "the half-made dialog is gone";
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&controls));
    HWND dialog = CreateDialogParamW(Resources(), MAKEINTRESOURCEW(100), nullptr, Quiet, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(DestroyWindow(dialog));
}

}  // namespace
}  // namespace zx::test
