// Checks the settings program's dialogs in every language of its string
// table. For each language it creates both dialogs from the program's own
// templates, puts into every control the string the program puts there
// (dialog_texts.h) and into the caption the program title, saves a picture
// of each dialog, and fails when two controls overlap, a text does not fit
// its control in the dialog's font, or a text holds characters that font
// (with the fonts linked to it) cannot show. It also checks that each language's
// table holds every string, with the placeholders and the number format the
// program relies on.
//
//   dialog_check.exe <picture folder>
//
// Overlap rule: a group box and any other control are either apart or the
// control lies wholly inside the box (a member), clear of the box's title.
// Two other controls overlap when one's rectangle meets what the other
// paints: its whole rectangle, except for a static, which paints only its
// text (measured as the glyphs it draws), so statics stacked closely, like
// the level mark under its number, pass while their texts stay apart.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "dialog_texts.h"
#include "resource.h"
#include "window_picture.h"

namespace {

struct Language {
    LANGID id;
    const wchar_t* tag;  // picture names
    const char* name;
    const wchar_t* readme;
};

constexpr Language kLanguages[] = {
    {0x0409, L"en", "English (United States)", L"Readme\\Readme_EN.htm"},
    {0x0007, L"de", "German", L"Readme\\Readme_DE.htm"},
    {0x000A, L"es", "Spanish", L"Readme\\Readme_ES.htm"},
    {0x000C, L"fr", "French", L"Readme\\Readme_FR.htm"},
    {0x0010, L"it", "Italian", L"Readme\\Readme_IT.htm"},
    {0x0013, L"nl", "Dutch", L"Readme\\Readme_NL.htm"},
    {0x0016, L"pt", "Portuguese", L"Readme\\Readme_PT.htm"},
    {0x0411, L"ja", "Japanese", L"Readme\\Readme_JP.htm"},
};

constexpr UINT kStringIds[] = {
    IDS_STR_TITLE,
    IDS_MSG_DEVICE_IN_USE,
    IDS_MSG_POWER_CYCLE,
    IDS_VERSION_LINE,
    IDS_COPYRIGHT,
    IDS_README_PATH,
    IDS_MSG_NODEV,
    IDS_GRP_BUF_SIZE,
    IDS_ABB_MIN,
    IDS_ABB_MAX,
    IDS_GRP_DIGITAL_OUT,
    IDS_BN_AC3,
    IDS_GRP_AUDIO_PORT,
    IDS_BN_USE_2CH,
    IDS_GRP_ASIO,
    IDS_BN_ASIO_SMALLER,
    IDS_BN_ASIO_MON,
    IDS_STATIC_STEINBERG,
    IDS_GRP_MIDI_IN_TYPE,
    IDS_BN_MIDI_IN_TYPE,
    IDS_OK,
    IDS_CANCEL,
    IDS_APPLY,
    IDS_README,
    IDS_REAL_TIME_LABEL,
    IDS_STABILITY_LABEL,
    IDS_ASIO_BUF_SIZE,
    IDS_GRP_PERFORMANCE,
    AFX_IDS_APP_TITLE,
};

constexpr wchar_t kModel[] = L"Zentora XL";
constexpr wchar_t kVersion[] = L"1.0.2";
// The widest buffer size the dialog shows at 48,000 Hz: four units, level 9.
constexpr int kBufferSamples = 2400;

int g_problems = 0;

void Problem(const Language& language, const char* dialog, const std::string& what) {
    std::printf("FAIL %s, %s: %s\n", language.name, dialog, what.c_str());
    ++g_problems;
}

// One string of one language's table, read from the RT_STRING block that
// holds it; nothing when the block or the string is missing or empty.
std::optional<std::wstring> LoadLanguageString(HMODULE module, LANGID language, UINT id) {
    HRSRC block = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
    if (!block) return std::nullopt;
    const WCHAR* data = static_cast<const WCHAR*>(LockResource(LoadResource(module, block)));
    size_t size = SizeofResource(module, block) / sizeof(WCHAR);
    if (!data) return std::nullopt;
    size_t at = 0;
    for (UINT index = 0; index < id % 16; ++index) {
        if (at >= size) return std::nullopt;
        at += 1 + data[at];
    }
    if (at >= size || data[at] == 0 || at + 1 + data[at] > size) return std::nullopt;
    return std::wstring(data + at + 1, data[at]);
}

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The buffer-size line is formatted with one number; any other conversion
// in a translation would read an argument the program does not pass.
bool IsOneNumberFormat(const std::wstring& format) {
    size_t at = format.find(L'%');
    return at != std::wstring::npos && format.compare(at, 3, L"%4d") == 0 &&
           format.find(L'%', at + 1) == std::wstring::npos;
}

struct Strings {
    std::vector<std::pair<UINT, std::wstring>> all;
    std::wstring Get(UINT id) const {
        for (const auto& [key, text] : all)
            if (key == id) return text;
        return L"";
    }
};

Strings CheckStringTable(HMODULE module, const Language& language) {
    Strings strings;
    for (UINT id : kStringIds) {
        auto text = LoadLanguageString(module, language.id, id);
        if (!text) {
            Problem(language, "string table", "string " + std::to_string(id) + " is missing");
            continue;
        }
        strings.all.emplace_back(id, *text);
    }
    if (strings.Get(IDS_STR_TITLE).find(L"__MODEL__") == std::wstring::npos)
        Problem(language, "string table", "the title has no __MODEL__");
    std::wstring version = strings.Get(IDS_VERSION_LINE);
    if (version.find(L"__MODEL__") == std::wstring::npos || version.find(L"__VERSION__") == std::wstring::npos)
        Problem(language, "string table", "the version line lacks __MODEL__ or __VERSION__");
    if (!IsOneNumberFormat(strings.Get(IDS_ASIO_BUF_SIZE)))
        Problem(language, "string table", "the buffer-size line is not a format with one %4d");
    if (strings.Get(IDS_README_PATH) != language.readme)
        Problem(language, "string table", "the README path is \"" + Utf8(strings.Get(IDS_README_PATH)) + "\"");
    if (strings.Get(AFX_IDS_APP_TITLE) != L" ")
        Problem(language, "string table", "the application title is not a single blank");
    return strings;
}

INT_PTR CALLBACK PassiveDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

HWND CreateFromTemplate(HMODULE module, int id) {
    HRSRC resource =
        FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(id), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    if (!resource) return nullptr;
    auto* dialogTemplate = static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(module, resource)));
    return CreateDialogIndirectParamW(module, dialogTemplate, nullptr, PassiveDialogProc, 0);
}

enum class Kind { Static, PushButton, CheckBox, GroupBox, Trackbar, Other };

struct Control {
    int id;
    Kind kind;
    LONG style;
    RECT rect;   // dialog client coordinates
    RECT paint;  // what it paints, dialog client coordinates
    std::wstring text;
    HFONT font;
};

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Static: return "static";
    case Kind::PushButton: return "push button";
    case Kind::CheckBox: return "check box";
    case Kind::GroupBox: return "group box";
    case Kind::Trackbar: return "trackbar";
    default: return "control";
    }
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(GetWindowTextW(window, text.data(), static_cast<int>(text.size())));
    return text;
}

UINT StaticFormat(LONG style) {
    UINT format = DT_WORDBREAK | DT_EXPANDTABS;
    if ((style & SS_TYPEMASK) == SS_CENTER) format |= DT_CENTER;
    if ((style & SS_TYPEMASK) == SS_RIGHT) format |= DT_RIGHT;
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
    return format;
}

// The size the text takes in the font: one line, or lines broken to width.
SIZE MeasureText(HDC dc, HFONT font, const std::wstring& text, UINT format, int width) {
    HGDIOBJ old = SelectObject(dc, font);
    RECT box = {0, 0, width, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format | DT_CALCRECT);
    SelectObject(dc, old);
    return {box.right - box.left, box.bottom - box.top};
}

TEXTMETRICW Metrics(HDC dc, HFONT font) {
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    return metrics;
}

// The text drawn black on white in the font, as 32-bit pixels of a
// width x height bitmap.
std::vector<uint32_t> Draw(HDC dc, HFONT font, const std::wstring& text, UINT format, int width, int height) {
    std::vector<uint32_t> pixels;
    if (width <= 0 || height <= 0) return pixels;
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
    HGDIOBJ oldFont = SelectObject(memory, font);
    PatBlt(memory, 0, 0, width, height, WHITENESS);
    SetTextColor(memory, RGB(0, 0, 0));
    SetBkMode(memory, TRANSPARENT);
    RECT box = {0, 0, width, height};
    DrawTextW(memory, text.c_str(), static_cast<int>(text.size()), &box, format);
    GdiFlush();
    const uint32_t* drawn = static_cast<const uint32_t*>(bits);
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) pixels.push_back(drawn[i] & 0xFFFFFF);
    SelectObject(memory, oldFont);
    SelectObject(memory, oldBitmap);
    DeleteDC(memory);
    DeleteObject(bitmap);
    return pixels;
}

// The box of the pixels a static's text covers when drawn as the static
// draws it, relative to the control; empty for a text without glyphs.
RECT InkBox(HDC dc, HFONT font, const std::wstring& text, UINT format, int width, int height) {
    std::vector<uint32_t> pixels = Draw(dc, font, text, format, width, height);
    RECT ink = {0, 0, 0, 0};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (pixels[static_cast<size_t>(y) * width + x] == 0xFFFFFF) continue;
            if (IsRectEmpty(&ink)) ink = {x, y, x + 1, y + 1};
            ink = {std::min<LONG>(ink.left, x), std::min<LONG>(ink.top, y), std::max<LONG>(ink.right, x + 1),
                   std::max<LONG>(ink.bottom, y + 1)};
        }
    return ink;
}

// The characters of a text that the font (with the fonts linked to it)
// cannot show: each drawn alone looks like a character no font has.
std::wstring MissingGlyphs(HDC dc, HFONT font, const std::wstring& text) {
    TEXTMETRICW metrics = Metrics(dc, font);
    int side = 2 * metrics.tmHeight;
    auto alone = [&](wchar_t c) { return Draw(dc, font, std::wstring(1, c), DT_SINGLELINE | DT_NOPREFIX, side, side); };
    std::vector<uint32_t> missing = alone(L'\xE000');  // private use: in no font of ours
    std::wstring found;
    for (wchar_t c : text) {
        bool blank = c == L' ' || c == L'\x00A0' || c == L'\x3000' || c == L'\n';
        if (!blank && found.find(c) == std::wstring::npos && alone(c) == missing) found += c;
    }
    return found;
}

std::vector<Control> Controls(HWND dialog, HDC dc) {
    std::vector<Control> controls;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child)) continue;
        Control control = {};
        control.id = GetDlgCtrlID(child);
        control.style = GetWindowLongW(child, GWL_STYLE);
        GetWindowRect(child, &control.rect);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&control.rect), 2);
        control.paint = control.rect;
        control.text = WindowText(child);
        control.font = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
        wchar_t className[64] = {};
        GetClassNameW(child, className, 64);
        control.kind = Kind::Other;
        if (lstrcmpiW(className, L"Static") == 0) {
            control.kind = Kind::Static;
            RECT ink = InkBox(dc, control.font, control.text, StaticFormat(control.style),
                              control.rect.right - control.rect.left, control.rect.bottom - control.rect.top);
            OffsetRect(&ink, control.rect.left, control.rect.top);
            control.paint = ink;
        } else if (lstrcmpiW(className, TRACKBAR_CLASSW) == 0) {
            control.kind = Kind::Trackbar;
        } else if (lstrcmpiW(className, L"Button") == 0) {
            LONG type = control.style & BS_TYPEMASK;
            if (type == BS_GROUPBOX) control.kind = Kind::GroupBox;
            else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) control.kind = Kind::CheckBox;
            else if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) control.kind = Kind::PushButton;
        }
        controls.push_back(control);
    }
    return controls;
}

std::string Describe(const Control& control) {
    return "control " + std::to_string(control.id) + " (" + KindName(control.kind) + " \"" + Utf8(control.text) + "\")";
}

std::string Size(LONG width, LONG height) { return std::to_string(width) + " x " + std::to_string(height) + " px"; }

std::string Box(const RECT& box) {
    return "(" + std::to_string(box.left) + "," + std::to_string(box.top) + ")-(" + std::to_string(box.right) + "," +
           std::to_string(box.bottom) + ")";
}

bool Meets(const RECT& a, const RECT& b) {
    RECT common;
    return !IsRectEmpty(&a) && !IsRectEmpty(&b) && IntersectRect(&common, &a, &b);
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// The band of a group box that its title takes: the title's text between
// an average character's inset on either side, one line high.
RECT TitleBand(HDC dc, const Control& group) {
    TEXTMETRICW metrics = Metrics(dc, group.font);
    SIZE title = MeasureText(dc, group.font, group.text, DT_SINGLELINE, 0);
    return {group.rect.left, group.rect.top, group.rect.left + title.cx + 2 * metrics.tmAveCharWidth,
            group.rect.top + metrics.tmHeight};
}

void CheckFit(HDC dc, const Language& language, const char* dialog, const Control& control) {
    std::wstring missing = MissingGlyphs(dc, control.font, control.text);
    if (!missing.empty())
        Problem(language, dialog, Describe(control) + " has characters its font cannot show: " + Utf8(missing));
    LONG width = control.rect.right - control.rect.left, height = control.rect.bottom - control.rect.top;
    SIZE needed = {0, 0};
    switch (control.kind) {
    case Kind::Static: needed = MeasureText(dc, control.font, control.text, StaticFormat(control.style), width); break;
    case Kind::PushButton: {
        // The text stands inside the button's raised frame and its focus rectangle.
        SIZE text = MeasureText(dc, control.font, control.text, DT_SINGLELINE, 0);
        needed = {text.cx + 4 * GetSystemMetrics(SM_CXEDGE), text.cy + 2 * GetSystemMetrics(SM_CYEDGE)};
        break;
    }
    case Kind::CheckBox: {
        SIZE text = MeasureText(dc, control.font, control.text, DT_SINGLELINE, 0);
        int box = GetSystemMetrics(SM_CXMENUCHECK);
        needed = {box + 2 * GetSystemMetrics(SM_CXEDGE) + text.cx, std::max<LONG>(text.cy, box)};
        break;
    }
    case Kind::GroupBox: {
        RECT band = TitleBand(dc, control);
        needed = {band.right - band.left, 0};
        break;
    }
    default: return;
    }
    if (needed.cx > width || needed.cy > height)
        Problem(language, dialog,
                Describe(control) + " needs " + Size(needed.cx, needed.cy) + ", has " + Size(width, height));
}

void CheckLayout(HWND dialog, const Language& language, const char* dialogName) {
    HDC dc = GetDC(dialog);
    std::vector<Control> controls = Controls(dialog, dc);
    if (&language == &kLanguages[0]) {
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t face[LF_FACESIZE] = {};
        GetTextFaceW(dc, LF_FACESIZE, face);
        SelectObject(dc, old);
        RECT units = {0, 0, 4, 8};
        MapDialogRect(dialog, &units);
        std::printf("     %s: font %s, %ld x %ld px per 4 x 8 dialog units\n", dialogName, Utf8(face).c_str(),
                    units.right, units.bottom);
    }
    RECT client;
    GetClientRect(dialog, &client);
    for (const Control& control : controls) {
        CheckFit(dc, language, dialogName, control);
        if (!Inside(control.rect, client))
            Problem(language, dialogName,
                    Describe(control) + " " + Box(control.rect) + " leaves the dialog " + Box(client));
    }
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j) {
            const Control& a = controls[i];
            const Control& b = controls[j];
            if (a.kind == Kind::GroupBox || b.kind == Kind::GroupBox) {
                for (const auto& [group, other] : {std::pair(&a, &b), std::pair(&b, &a)}) {
                    if (group->kind != Kind::GroupBox) continue;
                    if (Inside(other->rect, group->rect)) {
                        if (Meets(other->rect, TitleBand(dc, *group)))
                            Problem(
                                language, dialogName,
                                Describe(*other) + " " + Box(other->rect) + " meets the title of " + Describe(*group));
                    } else if (Meets(other->rect, group->rect) && !Inside(group->rect, other->rect)) {
                        Problem(language, dialogName,
                                Describe(*other) + " " + Box(other->rect) + " crosses the frame of " +
                                    Describe(*group) + " " + Box(group->rect));
                    }
                }
            } else if (Meets(a.paint, b.rect) || Meets(b.paint, a.rect)) {
                Problem(language, dialogName,
                        Describe(a) + " " + Box(a.rect) + " and " + Describe(b) + " " + Box(b.rect) + " overlap");
            }
        }
    // The caption bar holds only the title (no system menu, no buttons).
    std::wstring caption = WindowText(dialog);
    NONCLIENTMETRICSW nonClient = {};
    nonClient.cbSize = sizeof(nonClient);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(nonClient), &nonClient, 0);
    HFONT captionFont = CreateFontIndirectW(&nonClient.lfCaptionFont);
    SIZE title = MeasureText(dc, captionFont, caption, DT_SINGLELINE, 0);
    std::wstring missing = MissingGlyphs(dc, captionFont, caption);
    DeleteObject(captionFont);
    if (!missing.empty())
        Problem(language, dialogName, "the caption has characters its font cannot show: " + Utf8(missing));
    LONG room = client.right - 2 * GetSystemMetrics(SM_CXEDGE);
    if (title.cx > room)
        Problem(language, dialogName,
                "the caption \"" + Utf8(caption) + "\" needs " + Size(title.cx, title.cy) + ", the caption bar has " +
                    std::to_string(room) + " px");
    ReleaseDC(dialog, dc);
}

void SetTexts(HWND dialog, const Strings& strings, const ControlText* texts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        HWND control = GetDlgItem(dialog, texts[i].controlId);
        std::wstring text = strings.Get(texts[i].stringId);
        if (control && !text.empty()) SetWindowTextW(control, text.c_str());
    }
    SetWindowTextW(dialog, ReplaceAll(strings.Get(IDS_STR_TITLE), L"__MODEL__", kModel).c_str());
}

// The settings dialog as it opens: slider at the default level with a tick
// per level, the version and copyright lines, the buffer-size line.
void FillSettingsDialog(HWND dialog, const Strings& strings) {
    SetTexts(dialog, strings, kSettingsDialogTexts, std::size(kSettingsDialogTexts));
    std::wstring version = ReplaceAll(strings.Get(IDS_VERSION_LINE), L"__MODEL__", kModel);
    SetDlgItemTextW(dialog, IDC_VERSION, ReplaceAll(version, L"__VERSION__", kVersion).c_str());
    SetDlgItemTextW(dialog, IDC_COPYRIGHT, strings.Get(IDS_COPYRIGHT).c_str());
    std::wstring format = strings.Get(IDS_ASIO_BUF_SIZE);
    if (IsOneNumberFormat(format)) {
        wchar_t line[256];
        _snwprintf(line, std::size(line), format.c_str(), kBufferSamples);
        line[std::size(line) - 1] = L'\0';
        SetDlgItemTextW(dialog, IDC_ASIO_BUF_SIZE, line);
    }
    HWND slider = GetDlgItem(dialog, IDC_BUF_SIZE_SLIDER);
    SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
    SendMessageW(slider, TBM_CLEARTICS, TRUE, 0);
    for (int level = 0; level <= 9; ++level) SendMessageW(slider, TBM_SETTIC, 0, level);
    SendMessageW(slider, TBM_SETPOS, TRUE, 5);
}

void Pump(DWORD milliseconds) {
    DWORD start = GetTickCount();
    do {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    } while (GetTickCount() - start < milliseconds);
}

void Render(HWND dialog, const Language& language, const char* dialogName, const std::wstring& path) {
    SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Pump(300);
    if (!WritePng(CaptureWindow(dialog), path)) Problem(language, dialogName, "no picture in " + Utf8(path));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dialog_check.exe <picture folder>\n");
        return 2;
    }
    std::wstring folder = argv[1];
    CreateDirectoryW(folder.c_str(), nullptr);
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_BAR_CLASSES};
    InitCommonControlsEx(&classes);
    HMODULE module = GetModuleHandleW(nullptr);

    struct DialogKind {
        int templateId;
        const char* name;
        const wchar_t* picture;
    };
    constexpr DialogKind kDialogs[] = {{IDD_DRVPROP_DIALOG, "settings dialog", L"settings"},
                                       {IDD_NODEV_DIALOG, "no-device dialog", L"no_device"}};
    for (const Language& language : kLanguages) {
        int before = g_problems;
        Strings strings = CheckStringTable(module, language);
        for (const DialogKind& kind : kDialogs) {
            HWND dialog = CreateFromTemplate(module, kind.templateId);
            if (!dialog) {
                Problem(language, kind.name, "the template does not make a dialog");
                continue;
            }
            if (kind.templateId == IDD_DRVPROP_DIALOG) FillSettingsDialog(dialog, strings);
            else SetTexts(dialog, strings, kNoDeviceDialogTexts, std::size(kNoDeviceDialogTexts));
            Render(dialog, language, kind.name, folder + L"\\" + kind.picture + L"_" + language.tag + L".png");
            CheckLayout(dialog, language, kind.name);
            DestroyWindow(dialog);
        }
        if (g_problems == before) std::printf("ok   %s: both dialogs fit\n", language.name);
    }
    if (g_problems) std::printf("%d problem(s)\n", g_problems);
    return g_problems ? 1 : 0;
}
