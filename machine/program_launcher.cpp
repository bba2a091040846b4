#include "zx/program_launcher.h"

#include <windows.h>

#include "zx/windows_ui.h"

namespace zx::machine {

void InstallLauncherStandIn() {
    zx::win32::InstallBuiltinProgram(kLauncherStandInPath, [](const std::string& commandLine) -> DWORD {
        // The launcher's own name, then the command line it starts.
        size_t at = commandLine.find(' ');
        at = at == std::string::npos ? commandLine.size() : commandLine.find_first_not_of(' ', at);
        const std::string rest = at == std::string::npos ? std::string() : commandLine.substr(at);
        if (rest.empty()) return 1;
        return WinExec(rest.c_str(), SW_SHOW) > 31 ? 0 : 1;
    });
}

}  // namespace zx::machine
