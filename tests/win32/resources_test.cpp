// Resources of a .res file: the language choice, the string calls, finding
// by language, icons, and files that are not well formed.
#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "window_test_util.h"

namespace zx::test {
namespace {

using ResourceFiles = WindowSystemTest;

std::u16string String(UINT id) {
    WCHAR buffer[64];
    const int length = LoadStringW(Resources(), id, buffer, 64);
    return std::u16string(reinterpret_cast<char16_t*>(buffer), size_t(length));
}

TEST_F(ResourceFiles, StringsComeInTheLanguageTheChoiceFinds) {
    struct Case {
        LANGID language;
        UINT id;
        const char16_t* text;
    };
    const Case cases[] = {
        {0x0409, 1, u"One"},  // the language itself
        {0x0411, 1, u"\u4e00"},
        {0x0407, 1, u"Eins"},         // German (Germany): German, neutral sublanguage
        {0x0807, 1, u"Eins"},         // German (Switzerland) too
        {0x0809, 1, u"Neutral one"},  // English (United Kingdom): the neutral language first
        {0x040C, 1, u"Neutral one"},
        {0x0407, 17, u"Seventeen"},  // a block only in English (United States)
        {0x0409, 33, u"Neutral"},
        {0x0409, 49, u"Quarante-neuf"},  // a block in one language only: that one
        {0x0407, 2, u""},                // the German block has no string 2: no other language is asked
        {0x0409, 500, u""},
    };
    for (const Case& c : cases) {
        zx::win32::SetUserInterfaceLanguage(c.language);
        EXPECT_EQ(GetUserDefaultUILanguage(), c.language);
        EXPECT_EQ(String(c.id), c.text) << std::hex << c.language << " " << std::dec << c.id;
    }
}

TEST_F(ResourceFiles, LoadStringBoundsAndTheReadOnlyForm) {
    WCHAR small[3];
    EXPECT_EQ(LoadStringW(Resources(), 1, small, 3), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(small)), u"On");
    const WCHAR* inPlace = nullptr;
    EXPECT_EQ(LoadStringW(Resources(), 17, reinterpret_cast<LPWSTR>(&inPlace), 0), 9);
    ASSERT_NE(inPlace, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(inPlace), 9), u"Seventeen");
}

TEST_F(ResourceFiles, FindingByTypeNameAndLanguage) {
    struct Case {
        LPCWSTR type;
        LPCWSTR name;
        WORD language;
        DWORD error;  // ERROR_SUCCESS: found
    };
    const Case cases[] = {
        {RT_STRING, MAKEINTRESOURCEW(1), 0x0007, ERROR_SUCCESS},
        {RT_STRING, MAKEINTRESOURCEW(1), 0x0407, ERROR_RESOURCE_LANG_NOT_FOUND},
        {RT_STRING, MAKEINTRESOURCEW(1), 0, ERROR_SUCCESS},
        {RT_DIALOG, MAKEINTRESOURCEW(999), 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {RT_BITMAP, MAKEINTRESOURCEW(1), 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {RT_DIALOG, L"#100", 0, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        HRSRC found = FindResourceExW(Resources(), c.type, c.name, c.language);
        EXPECT_EQ(found != nullptr, c.error == ERROR_SUCCESS) << c.language;
        if (!found) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    HRSRC manifest = FindResourceW(Resources(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    std::ifstream file(ZX_FIXTURE_MANIFEST, std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_EQ(SizeofResource(Resources(), manifest), expected.size());
    const auto* data = static_cast<const char*>(LockResource(LoadResource(Resources(), manifest)));
    EXPECT_EQ(std::string(data, expected.size()), expected);
}

TEST_F(ResourceFiles, IconsAreSharedAndMissingOnesFail) {
    HICON icon = LoadIconW(Resources(), MAKEINTRESOURCEW(128));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(LoadIconW(Resources(), MAKEINTRESOURCEW(128)), icon);
    EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_EQ(LoadIconW(Resources(), MAKEINTRESOURCEW(129)), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    HWND window = CreateWindowExW(0, TestClass(DefWindowProcW, L"Plain"), L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)), 0);
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
    DestroyWindow(window);
}

TEST_F(ResourceFiles, FilesThatAreNotWellFormedAreRefused) {
    std::ifstream in(ZX_FIXTURE_RES, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 100u);
    const std::string path = testing::TempDir() + "zx_truncated_" + std::to_string(getpid()) + ".res";
    // Cut inside the first entry's header, inside the first entry's data,
    // and inside the last entry.
    for (size_t length : {size_t(40), size_t(100), bytes.size() - 3}) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(length));
        }
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(zx::win32::LoadResourceModule(path), nullptr) << length;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA)) << length;
    }
    std::remove(path.c_str());
    EXPECT_EQ(zx::win32::LoadResourceModule(path), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace zx::test
