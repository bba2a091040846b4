// The co-installer's directory copy: what a directory call's answer lets it
// take, and the one trailing backslash it drops.
#include <gtest/gtest.h>

#include <string>

#include "../../coinst/path_block.h"
#include "zx/registry.h"

namespace zx::test {
namespace {

std::string Utf8(const WCHAR* text) { return zx::registry::ToUtf8(reinterpret_cast<const char16_t*>(text)); }

TEST(PathBlock, CopyDirectoryPathTakesWhatFitsAndDropsOneTrailingBackslash) {
    struct Case {
        std::u16string answer;  // the directory call's text
        UINT length;            // and what it answered
        std::string copied;
    } cases[] = {
        {u"C:\\Windows", 10, "C:\\Windows"},
        {u"C:\\Windows\\", 11, "C:\\Windows"},
        {u"C:\\Windows\\\\", 12, "C:\\Windows\\"},  // one backslash only
        {u"C:\\", 3, "C:"},
        {u"", 0, ""},  // the call failed
        {std::u16string(MAX_PATH - 1, u'x'), MAX_PATH - 1, std::string(MAX_PATH - 1, 'x')},
        {u"C:\\Windows", MAX_PATH + 1, ""},  // did not fit: the size it needs
    };
    for (const Case& c : cases) {
        WCHAR destination[MAX_PATH];
        destination[0] = L'?';
        CopyDirectoryPath(destination, reinterpret_cast<const WCHAR*>(c.answer.c_str()), c.length);
        EXPECT_EQ(Utf8(destination), c.copied) << "length " << c.length;
    }
}

TEST(PathBlock, JoinPathRefusesWhatDoesNotFit) {
    WCHAR path[17];
    ASSERT_TRUE(JoinPath(path, {L"C:\\Windows", L"a.dll"}));
    EXPECT_EQ(Utf8(path), "C:\\Windows\\a.dll");
    EXPECT_FALSE(JoinPath(path, {L"C:\\Windows", L"ab.dll"})) << "17 characters and the NUL";
    EXPECT_EQ(Utf8(path), "");
}

}  // namespace
}  // namespace zx::test
