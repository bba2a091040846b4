// The machine's stand-in for the program launcher outside the package that
// the 32-bit ASIO driver starts the settings program through: an installed
// program, "Kxah7394.dat" in the Windows directory, that starts the rest of
// its command line with WinExec and ends with 0 when that start succeeded,
// 1 otherwise. A machine without it (the default) has no such program, so
// the 32-bit driver's start fails as on a PC where the launcher is missing;
// a test that follows the 32-bit route installs it.
#pragma once

#include <string>

namespace zx::machine {

constexpr const char* kLauncherStandInPath = "C:\\Windows\\Kxah7394.dat";

void InstallLauncherStandIn();

}  // namespace zx::machine
