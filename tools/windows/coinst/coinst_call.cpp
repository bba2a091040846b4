// Calls the co-installer as device installation does, for the Wine check of
// its real build: loads KXCI7394.dll by file name (from the system
// directory), finds ProcCoInst and calls it with the install function the
// command line names ("install": DIF_INSTALLDEVICE, "remove": DIF_REMOVE, or
// a number) in the pre-processing pass. Prints the answer; exits 0 when it
// is NO_ERROR. Written against Win32 and SetupAPI's types only.
#include <windows.h>

#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef DWORD(WINAPI* CoInstallerEntry)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

int main(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: coinst_call install|remove|<install function>\n");
        return 2;
    }
    DI_FUNCTION function = DIF_INSTALLDEVICE;
    if (strcmp(argv[1], "remove") == 0) function = DIF_REMOVE;
    else if (strcmp(argv[1], "install") != 0) function = DI_FUNCTION(strtoul(argv[1], nullptr, 0));
    HMODULE library = LoadLibraryW(L"KXCI7394.dll");
    if (!library) {
        printf("FAIL LoadLibrary KXCI7394.dll: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    auto entry = reinterpret_cast<CoInstallerEntry>(reinterpret_cast<void*>(GetProcAddress(library, "ProcCoInst")));
    if (!entry) {
        printf("FAIL GetProcAddress ProcCoInst: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    COINSTALLER_CONTEXT_DATA context = {};
    const DWORD answer = entry(function, &device, &device, &context);
    printf("ProcCoInst(0x%02x) answered 0x%08lx\n", function, static_cast<unsigned long>(answer));
    FreeLibrary(library);
    return answer == NO_ERROR ? 0 : 1;
}
