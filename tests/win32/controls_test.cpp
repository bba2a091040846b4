// Buttons and the trackbar, driven by messages as UI automation drives
// them.
#include <vector>

#include "window_test_util.h"

namespace zx::test {
namespace {

using Controls = WindowSystemTest;

std::vector<std::pair<WPARAM, LPARAM>> g_commands;
std::vector<std::pair<WPARAM, LPARAM>> g_scrolls;

LRESULT CALLBACK ParentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) g_commands.emplace_back(wParam, lParam);
    if (message == WM_HSCROLL) g_scrolls.emplace_back(wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

class ControlsWithParent : public Controls {
protected:
    void SetUp() override {
        Controls::SetUp();
        g_commands.clear();
        g_scrolls.clear();
        parent = CreateWindowExW(0, TestClass(ParentProc, L"Parent"), L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
    }
    void TearDown() override {
        DestroyWindow(parent);
        Controls::TearDown();
    }
    HWND Make(const wchar_t* className, DWORD style, int id, int width = 100, int height = 20) {
        return CreateWindowExW(0, className, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, width, height, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    }
    HWND parent = nullptr;
};

TEST_F(ControlsWithParent, ClicksChangeAutomaticButtonsAndNotifyTheParent) {
    struct Case {
        const char* name;
        DWORD style;
        bool enabled;
        std::vector<LRESULT> checksAfterEachClick;
    };
    const Case cases[] = {
        {"push button", BS_PUSHBUTTON, true, {0, 0}},
        {"check box", BS_CHECKBOX, true, {0, 0}},
        {"automatic check box", BS_AUTOCHECKBOX, true, {BST_CHECKED, BST_UNCHECKED}},
        {"automatic three-state", BS_AUTO3STATE, true, {BST_CHECKED, BST_INDETERMINATE, BST_UNCHECKED}},
        {"disabled automatic check box", BS_AUTOCHECKBOX | WS_DISABLED, false, {0, 0}},
    };
    int id = 100;
    for (const Case& c : cases) {
        g_commands.clear();
        HWND button = Make(L"Button", c.style, ++id);
        for (size_t i = 0; i < c.checksAfterEachClick.size(); ++i) {
            SendMessageW(button, BM_CLICK, 0, 0);
            EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), c.checksAfterEachClick[i]) << c.name << " click " << i;
        }
        const size_t expected = c.enabled ? c.checksAfterEachClick.size() : 0;
        ASSERT_EQ(g_commands.size(), expected) << c.name;
        for (auto& [wParam, lParam] : g_commands) {
            EXPECT_EQ(wParam, MAKEWPARAM(id, BN_CLICKED)) << c.name;
            EXPECT_EQ(reinterpret_cast<HWND>(lParam), button) << c.name;
        }
    }
    // BM_SETCHECK sets a check box without a notification.
    HWND box = Make(L"Button", BS_AUTOCHECKBOX, 200);
    g_commands.clear();
    SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_TRUE(g_commands.empty());
}

TEST_F(ControlsWithParent, AutomaticRadioButtonsCheckOneOfTheirGroup) {
    HWND a = Make(L"Button", BS_AUTORADIOBUTTON | WS_GROUP, 1);
    HWND b = Make(L"Button", BS_AUTORADIOBUTTON, 2);
    HWND other = Make(L"Button", BS_AUTORADIOBUTTON | WS_GROUP, 3);
    SendMessageW(a, BM_CLICK, 0, 0);
    SendMessageW(other, BM_CLICK, 0, 0);
    SendMessageW(b, BM_CLICK, 0, 0);
    EXPECT_EQ(SendMessageW(a, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(SendMessageW(b, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(SendMessageW(other, BM_GETCHECK, 0, 0), BST_CHECKED) << "another group";
}

TEST_F(ControlsWithParent, TrackbarRangePositionAndTicks) {
    // 177 pixels wide, as 118 dialog units of MS Shell Dlg 8.
    HWND bar = Make(TRACKBAR_CLASSW, TBS_HORZ | TBS_BOTTOM, 1013, 177, 32);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(SendMessageW(bar, TBM_GETRANGEMAX, 0, 0), 100);
    SendMessageW(bar, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
    struct Move {
        LPARAM to;
        LRESULT at;
    };
    for (const Move& m : {Move{5, 5}, Move{12, 9}, Move{-3, 0}}) {
        SendMessageW(bar, TBM_SETPOS, TRUE, m.to);
        EXPECT_EQ(SendMessageW(bar, TBM_GETPOS, 0, 0), m.at) << m.to;
    }
    SendMessageW(bar, TBM_SETPOS, TRUE, 9);
    SendMessageW(bar, TBM_SETRANGEMAX, TRUE, 6);
    EXPECT_EQ(SendMessageW(bar, TBM_GETPOS, 0, 0), 6) << "a smaller range takes the position along";
    SendMessageW(bar, TBM_SETRANGEMAX, TRUE, 9);
    EXPECT_TRUE(g_scrolls.empty()) << "set by messages, the parent is not told";

    // Without ticks set, the control has its own two.
    SendMessageW(bar, TBM_CLEARTICS, TRUE, 0);
    EXPECT_EQ(SendMessageW(bar, TBM_GETNUMTICS, 0, 0), 2);
    EXPECT_EQ(SendMessageW(bar, TBM_GETTICPOS, 0, 0), -1);
    for (LPARAM p = 0; p <= 9; ++p) EXPECT_TRUE(SendMessageW(bar, TBM_SETTIC, 0, p)) << p;
    EXPECT_FALSE(SendMessageW(bar, TBM_SETTIC, 0, 10));
    EXPECT_FALSE(SendMessageW(bar, TBM_SETTIC, 0, -1));
    EXPECT_TRUE(SendMessageW(bar, TBM_SETTIC, 0, 4)) << "a tick set again stays one";
    EXPECT_EQ(SendMessageW(bar, TBM_GETNUMTICS, 0, 0), 12);
    // The channel from 8 to 169, the thumb 11 wide: position p at
    // 13 + p * 150 / 9.
    const LRESULT x[] = {13, 29, 46, 63, 79, 96, 113, 129, 146, 163};
    for (WPARAM k = 0; k < 10; ++k) {
        EXPECT_EQ(SendMessageW(bar, TBM_GETTIC, k, 0), LRESULT(k));
        EXPECT_EQ(SendMessageW(bar, TBM_GETTICPOS, k, 0), x[k]) << k;
    }
    EXPECT_EQ(SendMessageW(bar, TBM_GETTICPOS, 10, 0), -1);
    RECT channel;
    SendMessageW(bar, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
    EXPECT_EQ(channel.left, 8);
    EXPECT_EQ(channel.right, 169);

    // Automatic ticks fill the inside of a new range.
    HWND automatic = Make(TRACKBAR_CLASSW, TBS_AUTOTICKS, 1014, 177, 32);
    SendMessageW(automatic, TBM_SETRANGE, TRUE, MAKELPARAM(0, 4));
    EXPECT_EQ(SendMessageW(automatic, TBM_GETNUMTICS, 0, 0), 5);
    EXPECT_EQ(SendMessageW(automatic, TBM_GETTIC, 0, 0), 1);
}

TEST_F(ControlsWithParent, TrackbarKeysMoveAndNotify) {
    HWND bar = Make(TRACKBAR_CLASSW, TBS_HORZ, 1013, 177, 32);
    SendMessageW(bar, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
    struct Key {
        WPARAM key;
        LRESULT position;
        WORD code;
    };
    const Key keys[] = {{VK_RIGHT, 1, TB_LINEDOWN}, {VK_END, 9, TB_BOTTOM},   {VK_RIGHT, 9, TB_LINEDOWN},
                        {VK_PRIOR, 8, TB_PAGEUP},   {VK_HOME, 0, TB_TOP},     {VK_LEFT, 0, TB_LINEUP}};
    for (const Key& k : keys) {
        g_scrolls.clear();
        SendMessageW(bar, WM_KEYDOWN, k.key, 0);
        EXPECT_EQ(SendMessageW(bar, TBM_GETPOS, 0, 0), k.position) << k.key;
        ASSERT_EQ(g_scrolls.size(), 1u) << k.key;
        EXPECT_EQ(LOWORD(g_scrolls[0].first), k.code) << k.key;
        EXPECT_EQ(reinterpret_cast<HWND>(g_scrolls[0].second), bar);
    }
    g_scrolls.clear();
    SendMessageW(bar, WM_KEYUP, VK_RIGHT, 0);
    ASSERT_EQ(g_scrolls.size(), 1u);
    EXPECT_EQ(LOWORD(g_scrolls[0].first), TB_ENDTRACK);
}

}  // namespace
}  // namespace zx::test
