// The machine's device installation: what Windows does with the driver
// package's user-mode part when the device is installed and removed.
//
// Installing the package puts its libraries where Windows keeps them (the
// co-installer and the 64-bit ASIO build in System32, the 32-bit build in
// SysWOW64), then runs the install functions that reach a device
// co-installer once it is registered, in their documented order:
// DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL.
// Removing the device runs DIF_REMOVE. For each function the co-installer is
// loaded by file name from the system directory, as SetupAPI loads it, its
// entry point found by name, and called in the pre-processing pass; when it
// answers ERROR_DI_POSTPROCESSING_REQUIRED it is called once more after the
// (here empty) default handling. Device installation runs as the system, in
// a 64-bit process of its own, and goes on whatever the co-installer answers
// (Windows would stop at an error; the record shows it).
#pragma once

#include <windows.h>

#include <setupapi.h>

#include <string>
#include <vector>

namespace zx::machine {

struct PackageLibrary {
    std::string fileName;  // "Kxas7394.dll"
    std::string hostPath;  // the shared object with its code
    std::string defPath;   // its module-definition file
    bool wow64;            // a 32-bit library (SysWOW64)
};

struct PackageProgram {
    std::string windowsPath;   // C:\Windows\system32\Kxdp7394.dat
    std::string hostPath;      // the shared object with its code
    std::string resourceFile;  // its resources, as windres compiled them
};

struct DriverPackage {
    std::vector<PackageLibrary> libraries;
    std::vector<PackageProgram> programs;
    std::string coInstaller;  // "KXCI7394.dll", one of the libraries
    std::string entryPoint;   // "ProcCoInst"
};

struct CoInstallerCall {
    DI_FUNCTION function;
    bool postProcessing;
    DWORD answer;
};

struct InstallationRecord {
    bool loaded = false;  // the co-installer library loaded
    bool found = false;   // and its entry point was found
    DWORD loadError = 0;  // GetLastError when either failed
    std::vector<CoInstallerCall> calls;
};

// Places the package's libraries in the system directories and installs its
// programs where they are found by name.
void CopyPackageFiles(const DriverPackage& package);

// The install functions of installing the device, and of removing it.
InstallationRecord InstallDevice(const DriverPackage& package);
InstallationRecord RemoveDevice(const DriverPackage& package);

// Runs the given install functions through the package's co-installer.
InstallationRecord RunCoInstaller(const DriverPackage& package, const std::vector<DI_FUNCTION>& functions);

}  // namespace zx::machine
