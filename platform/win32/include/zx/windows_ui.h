// The platform's own side of the window system and of programs: installing
// and starting programs, the machine's user-interface language, resource
// modules, and the records of what the shell and the window system were
// asked to show.
//
// Programs. A program is installed under its Windows path with the shared
// object that holds its code (whose entry point is wWinMain) and the .res
// file of its resources (windres -O res). StartProgram makes a new Process,
// loads a fresh copy of the shared object for it (so its static objects are
// its own), and runs wWinMain(instance, NULL, arguments, SW_SHOWNORMAL) on a
// thread of that process made by CreateThread, so WaitUntilUserThreadsBlocked
// sees it. GetCommandLineW answers the whole command line, GetModuleFileNameW
// (NULL) the program's path, GetModuleHandleW(NULL) its instance. The exit
// code is what wWinMain returns. When the program's process ends, its
// windows go with it. Outside a started program GetModuleFileNameW and
// GetModuleHandleW fail with ERROR_MOD_NOT_FOUND and GetCommandLineW answers
// an empty line. WinExec without a launcher set starts installed
// programs this way (the default program launcher).
//
// Finding a program: a command line's first word (or the quoted text at its
// start) names it; a full path is taken as it stands, a bare file name is
// looked for in the system directory, then in the Windows directory. Names
// compare without regard to case.
//
// Geometry (the details are with the code of each family): a 1024 by 768
// screen at 96 DPI; a caption is 23 pixels high, a dialog frame 3 wide, a
// sizing frame 4, a border 1. Dialog units use the base units of the
// template's font: 6 by 13 pixels for any face at 8 points (those of
// "MS Shell Dlg" 8 at 96 DPI), in proportion for other sizes, 8 by 16 (the
// system font's) without one; x = MulDiv(x, 6, 4), y = MulDiv(y, 13, 8). A
// horizontal trackbar L pixels wide has its channel from 8 to L - 8 and
// puts position p of [min, max] at 13 + (p - min) * (L - 27) / (max - min);
// TBM_GETTICPOS's index k is the k-th tick set with TBM_SETTIC, in
// ascending order, the ends included when they were set.
//
// Another program's windows. EnumWindows walks the top-level windows of
// every process; SendMessageW reaches any window (the message is handled on
// the window's thread). GetWindowTextW of another process's window reads
// the text stored with it without sending, and, as documented, only for a
// window with a caption: a control of another program reads as empty, so a
// test reads control texts with SendMessageW(WM_GETTEXT), as UI automation
// does. SetWindowTextW sets another process's top-level window's text and
// refuses its controls (ERROR_ACCESS_DENIED).
//
// Message waits on the virtual clock. A thread waiting in GetMessageW,
// WaitMessage or a modal loop is in a kernel wait on its queue; when it has
// a window timer, the wait ends at the timer's due time on the machine
// clock. Such a wait never moves the clock itself (unlike Sleep and timed
// waits, zx/win32.h): in virtual mode the timer fires when someone advances
// the clock past it. Until then the thread counts as blocked for
// WaitUntilUserThreadsBlocked; once the clock passes the due time the thread
// wakes, and counts as blocked again only when it waits for its next message.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zx/win32.h"

namespace zx::win32 {

// The machine's user-interface language: GetUserDefaultUILanguage and the
// resource lookups follow it. English (United States), 0x0409, until set.
constexpr LANGID kDefaultUserInterfaceLanguage = 0x0409;
void SetUserInterfaceLanguage(LANGID language);
LANGID UserInterfaceLanguage();

// A module that holds only the resources of a .res file, as a data file
// loaded for its resources: null with ERROR_FILE_NOT_FOUND when the file
// cannot be read, ERROR_INVALID_DATA when it is not a well-formed resource
// file (an entry running past the end is refused, never read beyond). The
// module lives until the end of the test program.
HMODULE LoadResourceModule(const std::string& resourceFile);

// A program of the machine, started or ended.
class Program {
public:
    ~Program();  // waits for the end of the program
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits up to realMilliseconds of wall-clock time for wWinMain to return
    // and the program's process to end; true when it has.
    bool WaitForExit(unsigned realMilliseconds);
    bool HasExited() const;
    // STILL_ACTIVE (259) until the program has ended.
    DWORD ExitCode() const;
    const std::string& CommandLine() const;
    // Ends the program's process as TerminateProcess does and waits for its
    // threads to end; false when the program had already ended. The process
    // stays alive while this runs, whatever ends the program meanwhile.
    bool Terminate(DWORD exitCode);

    struct State;
    explicit Program(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// Installs a program under its Windows path ("C:\Tools\Settings.dat").
void InstallProgram(const std::string& windowsPath, const std::string& hostSharedObject,
                    const std::string& resourceFile);
// Installs a program whose code is the platform's own: main runs on the
// program's thread with the whole command line (UTF-8) and returns the exit
// code. The machine's stand-ins for programs outside the package use it.
void InstallBuiltinProgram(const std::string& windowsPath, std::function<DWORD(const std::string&)> main);
// Forgets every installed program (a running one runs on).
void UninstallPrograms();

// Starts the program the command line names (UTF-8); null with
// ERROR_FILE_NOT_FOUND when no installed program has that name, or with
// ERROR_BAD_EXE_FORMAT when its code cannot be loaded.
std::shared_ptr<Program> StartProgram(const std::string& commandLine, bool wow64 = false);

// The programs started by WinExec through the default launcher, in order;
// WaitForLaunchedPrograms waits for all of them to end (true when they
// did) and forgets them.
std::vector<std::shared_ptr<Program>> LaunchedPrograms();
bool WaitForLaunchedPrograms(unsigned realMilliseconds);

// ShellExecuteW: each call is recorded (texts as UTF-8) and answered by the
// handler, as the shell would (42, a success above 32, without one).
struct ShellExecuteRecord {
    bool hasOwner;
    bool hasVerb;
    std::string verb;
    std::string file;
    bool hasParameters;
    std::string parameters;
    bool hasDirectory;
    std::string directory;
    int show;
};
using ShellExecuteHandler = std::function<INT_PTR(const ShellExecuteRecord&)>;
void SetShellExecuteHandler(ShellExecuteHandler handler);
std::vector<ShellExecuteRecord> ShellExecutes();

// Windows that became visible, in order, with their class name and text
// (UTF-8) at that moment; kept after the windows are destroyed.
struct ShownWindow {
    HWND window;
    std::string className;
    std::string text;
};
std::vector<ShownWindow> ShownWindows();
void ClearShownWindows();

// Top-level windows of every process now, front to back (as EnumWindows
// walks them).
std::vector<HWND> TopLevelWindows();

}  // namespace zx::win32
