// The product texts of the install-time key, the README in the user's
// language, and the no-device dialog.
#include "settings_program.h"

namespace zx::test {
namespace {

using ProductTexts = SettingsProgram;

constexpr const char* kReadmeFolder = "C:\\Program Files\\Zentora\\XL";

TEST_F(ProductTexts, VersionAndCopyrightLinesFollowTheValueSizeRule) {
    struct Case {
        const char* what;
        int versionChars;    // -1: no value
        int copyrightChars;  // -1: no value
        bool versionShown;
        // A non-null pointer means that the stored value itself is expected; the text it points to
        // is never compared.
        const char* copyright;  // null: the string table's line
    };
    const Case cases[] = {
        {"both absent", -1, -1, false, nullptr},
        {"178 characters and the terminator: 358 bytes", 178, 178, true, ""},
        {"179 characters and the terminator: 360 bytes", 179, 20, false, ""},
        {"180 characters and the terminator: 362 bytes", 180, 5, false, ""},
        {"an empty copyright value stays empty", 5, 0, true, ""},
        {"a copyright value of 360 bytes falls back", 5, 179, true, nullptr},
    };
    PlugUnits(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zx::registry::DeleteTree(ProductKeyPath());
        // Both -1 and 0 give an empty string here, and the guard keeps -1 from turning into a huge
        // size_t. The difference comes back below, where 0 writes an empty value and -1 writes
        // none.
        const std::u16string version(c.versionChars > 0 ? size_t(c.versionChars) : 0, u'7');
        const std::u16string copyright(c.copyrightChars > 0 ? size_t(c.copyrightChars) : 0, u'c');
        if (c.versionChars >= 0) SetProductValue(u"version", version);
        if (c.copyrightChars >= 0) SetProductValue(u"copyright", copyright);
        zx::win32::Program* program = nullptr;
        HWND dialog = OpenSettings(program);
        ASSERT_NE(dialog, nullptr);
        std::string line = StringOf(IDS_VERSION_LINE);
        // The counts are the lengths of the placeholders, 9 and 11. If the table's line lacked
        // one, find would return npos and replace would throw std::out_of_range.
        line.replace(line.find("__MODEL__"), 9, "Zentora XL");
        line.replace(line.find("__VERSION__"), 11, zx::registry::ToUtf8(version));
        EXPECT_EQ(ItemText(dialog, IDC_VERSION), c.versionShown ? line : "");
        EXPECT_EQ(ItemText(dialog, IDC_COPYRIGHT),
                  c.copyright ? zx::registry::ToUtf8(copyright) : StringOf(IDS_COPYRIGHT));
        EndWith(*program, dialog, IDCANCEL);
    }
    // The version line reads as the table says in English.
    zx::registry::DeleteTree(ProductKeyPath());
    // The loop builds its expected line from the program's own string table, so a wrong table
    // entry would go unnoticed there; this check uses a literal instead.
    SetProductValue(u"version", u"1.0.2");
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ItemText(dialog, IDC_VERSION), "Zentora XL Driver 1.0.2");
    EndWith(*program, dialog, IDCANCEL);
}

// For each language the file is first missing, then a folder, then a real file, and finally
// removed while the dialog is open.
TEST_F(ProductTexts, ReadmeOpensInTheUsersLanguageWhenItExists) {
    struct Case {
        LANGID language;
        const char* file;
    };
    const Case cases[] = {{0x0409, "Readme\\Readme_EN.htm"}, {0x0007, "Readme\\Readme_DE.htm"}};
    PlugUnits(1);
    SetProductValue(u"", zx::registry::FromUtf8(kReadmeFolder));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        zx::win32::SetUserInterfaceLanguage(c.language);
        const std::string path = std::string(kReadmeFolder) + "\\" + c.file;
        zx::win32::ResetFileArea();

        // Missing, then a folder of that name: the button stays disabled.
        for (bool folder : {false, true}) {
            // A check that only asked whether the path exists would enable the button on this
            // second pass.
            if (folder) {
                ASSERT_TRUE(zx::win32::CreateMachineDirectory(path));
            }
            zx::win32::Program* program = nullptr;
            HWND dialog = OpenSettings(program);
            ASSERT_NE(dialog, nullptr);
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_README)));
            EndWith(*program, dialog, IDCANCEL);
        }
        zx::win32::ResetFileArea();
        ASSERT_TRUE(zx::win32::CreateMachineFile(path, 100));
        const size_t before = zx::win32::ShellExecutes().size();
        zx::win32::Program* program = nullptr;
        HWND dialog = OpenSettings(program);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_README)));
        Click(dialog, IDC_README);
        std::vector<zx::win32::ShellExecuteRecord> opened = zx::win32::ShellExecutes();
        ASSERT_EQ(opened.size(), before + 1);
        const zx::win32::ShellExecuteRecord& r = opened.back();
        EXPECT_FALSE(r.hasOwner);
        EXPECT_EQ(r.verb, "open");
        EXPECT_EQ(r.file, path);
        EXPECT_EQ(r.parameters, "");
        EXPECT_EQ(r.directory, "");
        EXPECT_EQ(r.show, SW_SHOWNORMAL);
        // The file went meanwhile: a click does nothing.
        zx::win32::ResetFileArea();
        // This is the same dialog and button as before, so an unchanged count shows that the file
        // is looked up again at the click and not only when the dialog opens.
        Click(dialog, IDC_README);
        EXPECT_EQ(zx::win32::ShellExecutes().size(), before + 1);
        EndWith(*program, dialog, IDCANCEL);
    }
}

TEST_F(ProductTexts, TheNoDeviceDialogOpensTheReadmeToo) {
    SetProductValue(u"", zx::registry::FromUtf8(kReadmeFolder));
    const std::string path = std::string(kReadmeFolder) + "\\Readme\\Readme_EN.htm";
    ASSERT_TRUE(zx::win32::CreateMachineFile(path));
    const size_t before = zx::win32::ShellExecutes().size();
    // Start is used and not OpenSettings, which expects the slider of the settings dialog. The
    // folder value and the file must be in place before it.
    zx::win32::Program& program = Start();
    HWND noDevice = VisibleDialog();
    ASSERT_NE(noDevice, nullptr);
    ASSERT_TRUE(IsWindowEnabled(GetDlgItem(noDevice, IDC_README)));
    Click(noDevice, IDC_README);
    std::vector<zx::win32::ShellExecuteRecord> opened = zx::win32::ShellExecutes();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back().file, path);
    EXPECT_FALSE(program.HasExited()) << "the dialog stays open";
    EndWith(program, noDevice, IDOK);
}

TEST_F(ProductTexts, AnEmptyReadmeFolderGivesNoPath) {
    PlugUnits(1);
    SetProductValue(u"", u"");
    // An empty folder joined with the rest would give \Readme\Readme_EN.htm, which Windows
    // resolves from the root of the current drive. This file lies where that path leads on drive
    // C, so a plain join would enable the button.
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Readme\\Readme_EN.htm"));
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_README)));
    EndWith(*program, dialog, IDCANCEL);
}

TEST_F(ProductTexts, WithoutUnitsTheNoDeviceDialogShowsAndTheSettingsDialogNever) {
    for (LANGID language : {LANGID(0x0409), LANGID(0x0411)}) {
        SCOPED_TRACE(language);
        zx::win32::SetUserInterfaceLanguage(language);
        // Emptied on each pass, so that the count of one below covers this run's windows alone.
        zx::win32::ClearShownWindows();
        zx::win32::Program& program = Start();
        HWND noDevice = VisibleDialog();
        ASSERT_NE(noDevice, nullptr);
        std::string title = StringOf(IDS_STR_TITLE);
        title.replace(title.find("__MODEL__"), 9, "Zentora XL");
        EXPECT_EQ(TextOf(noDevice), title);
        EXPECT_EQ(ItemText(noDevice, IDC_MSG_NODEV), StringOf(IDS_MSG_NODEV));
        EXPECT_EQ(ItemText(noDevice, IDC_README), StringOf(IDS_README));
        EXPECT_EQ(ItemText(noDevice, IDOK), StringOf(IDS_OK));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(noDevice, IDC_README)));
        EXPECT_EQ(GetWindowLongPtrW(noDevice, GWL_STYLE) & WS_SYSMENU, 0) << "no close box";
        EndWith(program, noDevice, IDOK);
        // Read after the program has ended, so that even a settings dialog shown briefly or late
        // would be in the list. The handle in noDevice serves only for comparison by now.
        std::vector<zx::win32::ShownWindow> shown = zx::win32::ShownWindows();
        ASSERT_EQ(shown.size(), 1u) << "only the no-device dialog was ever visible";
        EXPECT_EQ(shown[0].window, noDevice);
    }
}

TEST_F(ProductTexts, ASettingsReplyWithoutTheValidStatusCountsAsNoDevice) {
    PlugUnits(1);
    // The answer sets only the status word and still returns STATUS_SUCCESS, so the request itself
    // succeeds and the program has to look at the status to refuse the unit.
    zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_GET_SETTINGS,
                                   AnswerWord(offsetof(SettingsBuffer, status), 0));
    zx::win32::Program& program = Start();
    HWND noDevice = VisibleDialog();
    ASSERT_NE(noDevice, nullptr);
    EXPECT_NE(GetDlgItem(noDevice, IDC_MSG_NODEV), nullptr);
    // Escape ends it through the cancel handling.
    PostMessageW(noDevice, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(program.WaitForExit(kIdleWaitMs));
    zx::win32::ClearDeviceControlAnswers();
}

}  // namespace
}  // namespace zx::test
