// The machine's stand-in for the program launcher outside the package that
// the 32-bit ASIO driver starts the settings program through: an installed
// program, "Kxah7394.dat" in the Windows directory, that starts the rest of
// its command line with WinExec and ends with 0 when that start succeeded,
// 1 otherwise. Every Machine installs it.
#pragma once

#include <string>

namespace zx::machine {

constexpr const char* kLauncherStandInPath = "C:\\Windows\\Kxah7394.dat";

void InstallLauncherStandIn();

}  // namespace zx::machine
