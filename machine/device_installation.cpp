/*
 * Puts a driver package's files in place and runs its co-installer through a list of
 * device-installation functions, recording each answer. InstallDevice copies the files before the
 * co-installer is loaded, while RemoveDevice just makes the removal call. Loading, calling and
 * unloading all happen inside a process created for that run under the System account.
 */
#include "zx/device_installation.h"

#include "zx/win32.h"
#include "zx/windows_ui.h"

namespace zx::machine {

namespace {

using CoInstallerEntry = DWORD(WINAPI*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// The media device class of the package's units.
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// What the device information set handle stands for: the one device.
struct DeviceInformationSet {
    SP_DEVINFO_DATA device;
};

}  // namespace

void CopyPackageFiles(const DriverPackage& package) {
    for (const PackageLibrary& library : package.libraries)
        zx::win32::InstallSystemLibrary(library.fileName, library.hostPath, library.defPath, library.wow64);
    for (const PackageProgram& program : package.programs)
        zx::win32::InstallProgram(program.windowsPath, program.hostPath, program.resourceFile);
}

InstallationRecord RunCoInstaller(const DriverPackage& package, const std::vector<DI_FUNCTION>& functions) {
    InstallationRecord record;
    zx::win32::Process process(false, zx::se::Account::System);
    auto scope = process.Enter();
    HMODULE module = LoadLibraryA(package.coInstaller.c_str());
    record.loaded = module != nullptr;
    auto entry = module ? reinterpret_cast<CoInstallerEntry>(
                              reinterpret_cast<void*>(GetProcAddress(module, package.entryPoint.c_str())))
                        : nullptr;
    record.found = entry != nullptr;
    if (!entry) {
        // The error is read before FreeLibrary can overwrite it. It covers a failed load as well
        // as a missing entry point; the loaded flag tells them apart.
        record.loadError = GetLastError();
        if (module) FreeLibrary(module);
        return record;
    }
    // The address of this local serves as the set handle, so it has to outlive the calls below.
    DeviceInformationSet set{};
    set.device.cbSize = sizeof(SP_DEVINFO_DATA);
    set.device.ClassGuid = kMediaClass;
    set.device.DevInst = 1;
    for (DI_FUNCTION function : functions) {
        COINSTALLER_CONTEXT_DATA context{};
        // The same context goes into both calls for a function, so what the co-installer stored in
        // it is there again at post-processing. A function that asks for this leaves two records,
        // the second marked true. An error answer does not stop the list.
        const DWORD answer = entry(function, &set, &set.device, &context);
        record.calls.push_back({function, false, answer});
        if (answer != ERROR_DI_POSTPROCESSING_REQUIRED) continue;
        // The default handling has nothing to do on this machine and succeeds.
        context.PostProcessing = TRUE;
        context.InstallResult = NO_ERROR;
        record.calls.push_back({function, true, entry(function, &set, &set.device, &context)});
    }
    FreeLibrary(module);
    return record;
}

InstallationRecord InstallDevice(const DriverPackage& package) {
    CopyPackageFiles(package);
    return RunCoInstaller(package, {DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL});
}

InstallationRecord RemoveDevice(const DriverPackage& package) { return RunCoInstaller(package, {DIF_REMOVE}); }

}  // namespace zx::machine
