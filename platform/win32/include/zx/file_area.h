// The machine's file area: the folders and files of drive C: that the
// user-mode file calls (fileapi.h) see, for the machine and the tests.
//
// The area holds names and attributes, not contents: a file has a size and
// an in-use mark. It starts with C:\, C:\Windows, C:\Windows\system32 and
// C:\Windows\SysWOW64; the package's libraries appear in the system
// directories when the machine installs them (InstallSystemLibrary). Paths
// here are absolute Win32 paths in UTF-8, compared without regard to case,
// with no redirection (the machine sees SysWOW64 as SysWOW64).
//
// Moves and deletions scheduled for the next restart (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT) are kept where Windows keeps them: the
// REG_MULTI_SZ value PendingFileRenameOperations of
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, as pairs of NT paths
// ("\??\C:\x"), the second empty for a deletion and starting with "!" when
// the move may replace an existing file. RestartMachine applies them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zx::win32 {

// Create a folder, or a file of `size` bytes, with the missing folders above
// it. False when the path is not an absolute drive path or something of the
// other kind already stands there.
bool CreateMachineDirectory(const std::string& path);
bool CreateMachineFile(const std::string& path, uint64_t size = 0);

bool MachineFileExists(const std::string& path);       // a file, not a folder
bool MachineDirectoryExists(const std::string& path);  // a folder

// A file in use is one a running program holds open without sharing its
// deletion: DeleteFileW fails on it with ERROR_SHARING_VIOLATION, and so does
// a move of it. False when there is no such file.
bool SetMachineFileInUse(const std::string& path, bool inUse = true);

// The files and folders to be deleted at the next restart, in the order
// they were scheduled, as Win32 paths.
std::vector<std::string> PendingDeletions();

// The machine restarts: every program has ended, so nothing is in use any
// more, and the session manager applies the moves and deletions pending
// restart in their order, then removes the list. A deletion whose file is
// gone, or a folder that is not empty, is passed over.
void RestartMachine();

// Back to the area a machine starts with, with no pending operations.
void ResetFileArea();

}  // namespace zx::win32
