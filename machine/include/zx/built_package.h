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
    package.coInstaller = "KXCI7394.dll";
    package.entryPoint = "ProcCoInst";
    return package;
}

}  // namespace zx::machine
