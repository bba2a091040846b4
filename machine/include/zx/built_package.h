// The driver package as this build made it, for the programs that load the
// package's libraries (their targets call zx_loads_libraries, which names
// the built files).
#pragma once

#include "zx/device_installation.h"

namespace zx::machine {

inline DriverPackage BuiltDriverPackage() {
    DriverPackage package;
    package.libraries = {{"KXCI7394.dll", ZX_COINST_LIBRARY, ZX_COINST_DEF, false},
                         {"Kxas7394.dll", ZX_ASIO64_LIBRARY, ZX_ASIO64_DEF, false},
                         {"Kxaw7394.dll", ZX_ASIO32_LIBRARY, ZX_ASIO32_DEF, true}};
    // The settings program, which the ASIO driver's control panel starts
    // by file name.
    package.programs = {{"C:\\Windows\\system32\\Kxdp7394.dat", ZX_SETTINGS_PROGRAM, ZX_SETTINGS_RESOURCES}};
    package.coInstaller = "KXCI7394.dll";
    package.entryPoint = "ProcCoInst";
    return package;
}

}  // namespace zx::machine
