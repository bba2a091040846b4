// The program's shell: which command lines run it, one instance per program
// path, and the start from the ASIO driver's control panel.
#include <algorithm>

#include "settings_program.h"
#include "zx/program_launcher.h"

namespace zx::test {
namespace {

using Shell = SettingsProgram;

// Sent as the wParam of WM_COMMAND. Its high word is zero, as it is for a choice from a menu.
constexpr WPARAM ID_HELP_COMMAND = 0xE146;

TEST_F(Shell, OnlyDrvConfigWithOneMoreArgumentRunsTheDialog) {
    struct Case {
        const char* arguments;
        bool runs;
    };
    // The dialog needs exactly two arguments, the first being "DrvConfig" in this very case; the
    // second may be any text. Flags and empty arguments are not counted, so "/x DrvConfig 0" still
    // has two.
    const Case cases[] = {
        {"DrvConfig 0", true},      {"DrvConfig 7", true},
        {"DrvConfig abc", true},    {"/x DrvConfig 0", true},
        {"DrvConfig \"\" 0", true}, {"drvconfig 0", false},
        {"DrvConfig", false},       {"DrvConfig 0 1", false},
        {"DrvConfigX 0", false},    {"", false},
    };
    PlugUnits(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Forgets the dialogs of earlier cases, so that an empty list below means this start
        // showed no window.
        zx::win32::ClearShownWindows();
        zx::win32::Program& program = Start(c.arguments);
        if (!c.runs) {
            // The exit is awaited before the list is read, as a program still running could yet
            // show a window.
            EXPECT_TRUE(program.WaitForExit(kIdleWaitMs));
            EXPECT_TRUE(zx::win32::ShownWindows().empty()) << "no window";
            continue;
        }
        HWND dialog = VisibleDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(TextOf(dialog), kProgramTitle);
        EXPECT_FALSE(program.HasExited());
        EndWith(program, dialog, IDCANCEL);
        EXPECT_EQ(program.ExitCode(), 0u);
    }
}

TEST_F(Shell, ASecondStartRaisesTheFirstAndEnds) {
    struct Case {
        const char* firstPath;
        const char* secondPath;
        bool shared;
    };
    // Paths are compared without case and without their backslashes: "C:\A\B.dat" and "C:\AB.dat"
    // count as one program, "C:\A\C.dat" as another.
    const Case cases[] = {
        {kProgramPath, kProgramPath, true},
        {"C:\\Tools\\Settings.dat", "c:\\tools\\SETTINGS.DAT", true},
        {"C:\\A\\B.dat", "C:\\AB.dat", true},
        {"C:\\A\\B.dat", "C:\\A\\C.dat", false},
    };
    PlugUnits(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.firstPath) + " then " + c.secondPath);
        // Both paths get the same program and resources, so only the path can tell the two
        // instances apart.
        zx::win32::InstallProgram(c.firstPath, ZX_SETTINGS_PROGRAM, ZX_SETTINGS_RESOURCES);
        zx::win32::InstallProgram(c.secondPath, ZX_SETTINGS_PROGRAM, ZX_SETTINGS_RESOURCES);
        zx::win32::Program& first = Start("DrvConfig 0", c.firstPath);
        HWND dialog = VisibleDialog();
        ASSERT_NE(dialog, nullptr);
        // Something else comes to the front meanwhile.
        SetForegroundWindow(GetDesktopWindow());
        zx::win32::Program& second = Start("DrvConfig 0", c.secondPath);
        if (c.shared) {
            // The second instance must end by itself, leaving just the first one's dialog.
            EXPECT_TRUE(second.WaitForExit(kIdleWaitMs));
            EXPECT_EQ(VisibleWindows().size(), 1u);
            EXPECT_EQ(GetForegroundWindow(), dialog) << "the first instance raised";
        } else {
            EXPECT_FALSE(second.HasExited());
            EXPECT_EQ(VisibleWindows().size(), 2u);
            // The window that is not the first dialog belongs to the second instance, which is
            // closed here before the first.
            for (HWND window : VisibleWindows())
                if (window != dialog) EndWith(second, window, IDCANCEL);
        }
        // Ends the first instance too, since the next case expects to count only its own windows.
        EndWith(first, dialog, IDCANCEL);
    }
}

// The 64-bit ASIO driver starts the program itself, the 32-bit one through
// the launcher outside the package.
class ControlPanel : public SettingsProgram, public testing::WithParamInterface<bool> {
protected:
    // wow64 is set before the base set-up, so that the build is already chosen when it runs. The
    // launcher is added afterwards, for the 32-bit build alone.
    void SetUp() override {
        wow64 = GetParam();
        SettingsProgram::SetUp();
        if (wow64) zx::machine::InstallLauncherStandIn();
    }
};

TEST_P(ControlPanel, TheAsioDriversControlPanelStartsTheProgram) {
    PlugUnits(1);
    zx::win32::SetProgramLauncher(nullptr);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    // The call returns while the dialog is still open; the dialog is looked up only after Idle.
    EXPECT_EQ(h.Driver()->controlPanel(), ASE_OK);
    Idle();
    // The launcher's own start and the program's, in either order.
    std::vector<std::string> started;
    for (const auto& program : zx::win32::LaunchedPrograms()) started.push_back(program->CommandLine());
    // Sorting removes the dependence on start order, so the expected lists must be in sorted order
    // as well: "Kxah" comes before "Kxdp".
    std::sort(started.begin(), started.end());
    // The launcher's own line holds the program's line after its name, so the 32-bit build shows
    // two starts for one panel.
    const std::vector<std::string> expected =
        wow64 ? std::vector<std::string>{"Kxah7394.dat Kxdp7394.dat DrvConfig 0", "Kxdp7394.dat DrvConfig 0"}
              : std::vector<std::string>{"Kxdp7394.dat DrvConfig 0"};
    EXPECT_EQ(started, expected);
    HWND dialog = VisibleDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(TextOf(dialog), kProgramTitle);
    EXPECT_NE(GetDlgItem(dialog, IDC_BUF_SIZE_SLIDER), nullptr);
    // Posted and not sent, so the test goes on at once and waits for the programs to end in the
    // next line.
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(zx::win32::WaitForLaunchedPrograms(kIdleWaitMs));
    Idle();
    EXPECT_FALSE(IsWindow(dialog));
}

INSTANTIATE_TEST_SUITE_P(Builds, ControlPanel, testing::Bool(), BuildName);

// The help command reaches the application's handler, which opens the help
// file beside the program when there is one.
TEST_F(Shell, TheHelpCommandOpensTheHelpFileWhenThereIsOne) {
    PlugUnits(1);
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    // Later checks count from here, so records made earlier do not matter.
    const size_t before = zx::win32::ShellExecutes().size();
    // SendMessageW returns after the handler has run, so the record can be read straight away.
    SendMessageW(dialog, WM_COMMAND, ID_HELP_COMMAND, 0);
    EXPECT_EQ(zx::win32::ShellExecutes().size(), before) << "no help file";
    // The file appears while the program is running, so the second command succeeds only if the
    // handler looks for it each time and not just at the start.
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Windows\\Kxdp7394.chm"));
    SendMessageW(dialog, WM_COMMAND, ID_HELP_COMMAND, 0);
    std::vector<zx::win32::ShellExecuteRecord> opened = zx::win32::ShellExecutes();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back().verb, "open");
    EXPECT_EQ(opened.back().file, "C:\\Windows\\Kxdp7394.chm");
    EXPECT_FALSE(program->HasExited());
    EndWith(*program, dialog, IDCANCEL);
}

}  // namespace
}  // namespace zx::test
