#include "package_install.h"

#include <cstdio>

#include "zx/asio_host.h"
#include "zx/built_package.h"
#include "zx/file_area.h"
#include "zx/win32.h"

namespace {

const char kControlPanelFile[] = "C:\\Windows\\system32\\Kxcp7394.cpl";

const char* FunctionName(DI_FUNCTION function) {
    switch (function) {
    case DIF_INSTALLINTERFACES: return "DIF_INSTALLINTERFACES";
    case DIF_INSTALLDEVICE: return "DIF_INSTALLDEVICE";
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL: return "DIF_NEWDEVICEWIZARD_FINISHINSTALL";
    case DIF_REMOVE: return "DIF_REMOVE";
    default: return "another install function";
    }
}

// Prints what device installation did; the number of failures.
int Report(const char* step, const zx::machine::InstallationRecord& record) {
    if (!record.loaded || !record.found) {
        printf("%s: KXCI7394.dll %s (error %lu)\n", step, record.loaded ? "has no ProcCoInst" : "did not load",
               static_cast<unsigned long>(record.loadError));
        return 1;
    }
    int failures = 0;
    for (const auto& call : record.calls) {
        printf("%s: ProcCoInst(%s%s) answered 0x%08lX\n", step, FunctionName(call.function),
               call.postProcessing ? ", post-processing" : "", static_cast<unsigned long>(call.answer));
        if (call.answer != NO_ERROR) failures++;
    }
    return failures;
}

// The ASIO driver list that a host of each width reads, against how many
// entries it should hold.
int CheckDriverLists(const char* step, size_t expected) {
    int failures = 0;
    for (bool wow64 : {false, true}) {
        zx::win32::Process process(wow64);
        auto scope = process.Enter();
        const auto list = zx::machine::ReadAsioDriverList();
        printf("%s: the ASIO driver list of the %d-bit view holds %zu driver(s)", step, wow64 ? 32 : 64, list.size());
        for (const auto& entry : list) printf(" \"%s\" %s", entry.name.c_str(), entry.classText.c_str());
        printf("\n");
        if (list.size() != expected) failures++;
    }
    return failures;
}

}  // namespace

int InstallPackage() {
    printf("install: the package's libraries into System32 and SysWOW64, then the device installation\n");
    int failures = Report("install", zx::machine::InstallDevice(zx::machine::BuiltDriverPackage()));
    return failures + CheckDriverLists("install", 1);
}

int UninstallPackage() {
    // As an earlier version of the package left it.
    zx::win32::CreateMachineFile(kControlPanelFile, 65536);
    printf("uninstall: %s of an earlier installation present\n", kControlPanelFile);
    int failures = Report("uninstall", zx::machine::RemoveDevice(zx::machine::BuiltDriverPackage()));
    const bool gone = !zx::win32::MachineFileExists(kControlPanelFile);
    const bool scheduled = !zx::win32::PendingDeletions().empty();
    printf("uninstall: %s %s\n", kControlPanelFile,
           gone        ? "deleted"
           : scheduled ? "scheduled for deletion at the next restart"
                       : "left in place");
    if (!gone && !scheduled) failures++;
    return failures + CheckDriverLists("uninstall", 0);
}
