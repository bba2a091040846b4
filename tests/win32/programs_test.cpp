// Programs started by name in processes of their own: exit codes,
// per-process statics, the command line and the module's path, the search
// order, WinExec and the launcher stand-in, windows across processes, the
// end of a program's windows, and the shell's records.
#include <shellapi.h>

#include "window_test_util.h"
#include "zx/program_launcher.h"

namespace zx::test {
namespace {

class Programs : public WindowSystemTest {
protected:
    void SetUp() override {
        WindowSystemTest::SetUp();
        for (const char* path : {"C:\\Tools\\Fixture.dat", "C:\\Windows\\system32\\Sys.dat", "C:\\Windows\\Win.dat"})
            zx::win32::InstallProgram(path, ZX_FIXTURE_PROGRAM, ZX_FIXTURE_RES);
    }
    void TearDown() override {
        EXPECT_TRUE(zx::win32::WaitForLaunchedPrograms(30000));
        zx::win32::UninstallPrograms();
        WindowSystemTest::TearDown();
    }

    static DWORD RunToEnd(const std::string& commandLine) {
        auto program = zx::win32::StartProgram(commandLine);
        if (!program) return DWORD(-1);
        EXPECT_TRUE(program->WaitForExit(30000)) << commandLine;
        return program->ExitCode();
    }

    // The top-level window whose caption is title.
    static HWND WindowTitled(const std::u16string& title) {
        for (HWND window : zx::win32::TopLevelWindows()) {
            WCHAR text[64];
            const int length = GetWindowTextW(window, text, 64);
            if (std::u16string(reinterpret_cast<char16_t*>(text), size_t(length)) == title) return window;
        }
        return nullptr;
    }
};

TEST_F(Programs, EndWithTheirExitCodeAndStaticsOfTheirOwn) {
    EXPECT_EQ(RunToEnd("C:\\Tools\\Fixture.dat exit 7"), 7u);
    // Each start constructs the image's static objects afresh.
    auto first = zx::win32::StartProgram("C:\\Tools\\Fixture.dat window Held");
    ASSERT_TRUE(first);
    EXPECT_EQ(RunToEnd("C:\\Tools\\Fixture.dat static"), 1u);
    EXPECT_EQ(RunToEnd("C:\\Tools\\Fixture.dat static"), 1u);
    EXPECT_FALSE(first->HasExited());
    EXPECT_EQ(first->ExitCode(), DWORD(STILL_ACTIVE));
    ASSERT_TRUE(EventuallyTrue([] { return WindowTitled(u"Held") != nullptr; }));
    PostMessageW(WindowTitled(u"Held"), WM_CLOSE, 0, 0);
    ASSERT_TRUE(first->WaitForExit(30000));
    EXPECT_EQ(first->ExitCode(), 5u);
}

TEST_F(Programs, FoundByPathOrInTheSystemThenTheWindowsDirectory) {
    struct Case {
        std::string commandLine;
        std::string modulePath;  // empty: not found
    };
    const Case cases[] = {
        {"\"C:\\Tools\\Fixture.dat\" report a  b", "C:\\Tools\\Fixture.dat"},
        {"c:\\tools\\FIXTURE.DAT report", "C:\\Tools\\Fixture.dat"},
        {"Sys.dat report", "C:\\Windows\\system32\\Sys.dat"},
        {"win.dat report", "C:\\Windows\\Win.dat"},
        {"Fixture.dat report", ""},
        {"C:\\Tools\\Missing.dat report", ""},
    };
    for (const Case& c : cases) {
        zx::win32::ClearShellRecords();
        SetLastError(ERROR_SUCCESS);
        auto program = zx::win32::StartProgram(c.commandLine);
        if (c.modulePath.empty()) {
            EXPECT_FALSE(program) << c.commandLine;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << c.commandLine;
            continue;
        }
        ASSERT_TRUE(program) << c.commandLine;
        ASSERT_TRUE(program->WaitForExit(30000));
        const auto boxes = zx::win32::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.commandLine;
        EXPECT_EQ(boxes[0].text, c.commandLine) << "GetCommandLineW: the whole line";
        EXPECT_EQ(boxes[0].caption, c.modulePath) << "GetModuleFileNameW(NULL)";
    }
}

TEST_F(Programs, WinExecStartsInstalledProgramsAlsoThroughTheLauncherStandIn) {
    zx::machine::InstallLauncherStandIn();
    EXPECT_GT(WinExec("Sys.dat exit 4", SW_SHOW), 31u);
    EXPECT_GT(WinExec("Kxah7394.dat Sys.dat exit 6", SW_SHOW), 31u);
    EXPECT_EQ(WinExec("Missing.dat exit 1", SW_SHOW), UINT(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(EventuallyTrue([] { return zx::win32::LaunchedPrograms().size() == 3; }));
    const auto programs = zx::win32::LaunchedPrograms();
    for (auto& program : programs) ASSERT_TRUE(program->WaitForExit(30000)) << program->CommandLine();
    EXPECT_EQ(programs[0]->ExitCode(), 4u);
    EXPECT_EQ(programs[1]->CommandLine(), "Kxah7394.dat Sys.dat exit 6");
    EXPECT_EQ(programs[1]->ExitCode(), 0u);
    EXPECT_EQ(programs[2]->CommandLine(), "Sys.dat exit 6");
    EXPECT_EQ(programs[2]->ExitCode(), 6u);
}

TEST_F(Programs, WindowsAreSeenAcrossProcessesAndGoWithTheirProgram) {
    auto alpha = zx::win32::StartProgram("C:\\Tools\\Fixture.dat window Alpha");
    auto beta = zx::win32::StartProgram("C:\\Tools\\Fixture.dat mutex ZxBeta");
    ASSERT_TRUE(alpha && beta);
    // The second start of the mutex program only once the first has made its
    // mutex (a start returns when the program runs, not when it got there).
    ASSERT_TRUE(EventuallyTrue([] { return WindowTitled(u"ZxBeta") != nullptr; }));
    auto gamma = zx::win32::StartProgram("C:\\Tools\\Fixture.dat mutex ZxBeta");
    ASSERT_TRUE(gamma);
    ASSERT_TRUE(EventuallyTrue([] { return zx::win32::TopLevelWindows().size() == 3; }));
    ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
    HWND alphaWindow = WindowTitled(u"Alpha");
    ASSERT_NE(alphaWindow, nullptr);

    // Another process's control: no caption, so its text reads empty; asked
    // with WM_GETTEXT it answers.
    HWND child = GetWindow(alphaWindow, GW_CHILD);
    WCHAR text[32];
    EXPECT_EQ(GetWindowTextW(child, text, 32), 0);
    EXPECT_EQ(SendMessageW(child, WM_GETTEXT, 32, reinterpret_cast<LPARAM>(text)), 10);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"child text");

    ASSERT_TRUE(ShowWindow(alphaWindow, SW_SHOWNORMAL));
    ASSERT_TRUE(SetForegroundWindow(alphaWindow));
    EXPECT_EQ(GetForegroundWindow(), alphaWindow);

    // The mutex of the first start is there for the second and for us.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"ZxBeta");
    EXPECT_NE(mutex, nullptr);
    CloseHandle(mutex);

    // A terminated program's windows go with its process.
    ASSERT_TRUE(gamma->Terminate(9));
    ASSERT_TRUE(gamma->WaitForExit(30000));
    EXPECT_EQ(gamma->ExitCode(), 9u);
    EXPECT_EQ(zx::win32::TopLevelWindows().size(), 2u);

    PostMessageW(WindowTitled(u"ZxBeta"), WM_CLOSE, 0, 0);
    PostMessageW(alphaWindow, WM_CLOSE, 0, 0);
    ASSERT_TRUE(beta->WaitForExit(30000));
    ASSERT_TRUE(alpha->WaitForExit(30000));
    EXPECT_EQ(beta->ExitCode(), DWORD(ERROR_SUCCESS)) << "the first creation";
    EXPECT_FALSE(IsWindow(alphaWindow));
    EXPECT_TRUE(zx::win32::TopLevelWindows().empty());
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"ZxBeta"), nullptr) << "its handles closed with the processes";
}

TEST_F(Programs, ShellRequestsAndMessageBoxesAreRecordedAndAnswered) {
    zx::win32::SetShellExecuteHandler([](const zx::win32::ShellExecuteRecord& r) -> INT_PTR {
        return r.file == "C:\\Missing.htm" ? SE_ERR_FNF : 42;
    });
    zx::win32::SetMessageBoxHandler([](const zx::win32::MessageBoxRecord&) { return IDCANCEL; });
    EXPECT_GT(reinterpret_cast<INT_PTR>(
                  ShellExecuteW(nullptr, L"open", L"C:\\Readme\\R\u00e9ad.htm", L"", L"", SW_SHOWNORMAL)),
              32);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, L"C:\\Missing.htm", nullptr, nullptr, 0)),
              SE_ERR_FNF);
    EXPECT_EQ(MessageBoxW(nullptr, L"Gr\u00fc\u00dfe", L" ", MB_OK | MB_ICONEXCLAMATION), IDCANCEL);
    const auto requests = zx::win32::ShellExecutes();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasOwner);
    EXPECT_EQ(requests[0].verb, "open");
    EXPECT_EQ(requests[0].file,
              "C:\\Readme\\R\xc3\xa9"
              "ad.htm");
    EXPECT_TRUE(requests[0].hasParameters);
    EXPECT_EQ(requests[0].parameters, "");
    EXPECT_TRUE(requests[0].hasDirectory);
    EXPECT_EQ(requests[0].show, SW_SHOWNORMAL);
    EXPECT_FALSE(requests[1].hasVerb);
    EXPECT_FALSE(requests[1].hasParameters);
    const auto boxes = zx::win32::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Gr\xc3\xbc\xc3\x9f"
              "e");
    EXPECT_EQ(boxes[0].caption, " ");
    EXPECT_EQ(boxes[0].type, UINT(MB_OK | MB_ICONEXCLAMATION));
}

}  // namespace
}  // namespace zx::test
