// A small ASIO host for the real Windows builds, run under Wine where no
// unit exists: it reads the ASIO driver list, creates each listed driver
// through CoCreateInstance by the class id listed there, and checks what a
// driver without a device answers: init() ASIOFalse with the no-device
// message, its name and version, and DllCanUnloadNow S_OK once the object
// is released. It prints one line per fact and exits with 0 when all hold.
// The list must hold one driver, or as many as the first argument says
// ("asio_probe 0" checks that no driver is listed).
// Written against Win32, COM and the ASIO interface only.
#include <iasio.h>
#include <objbase.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what, const char* detail) {
    printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, detail);
    if (!ok) ++g_failures;
}

bool ReadValue(HKEY key, const char* name, char* text, DWORD room) {
    DWORD size = room - 1;
    DWORD type = 0;
    memset(text, 0, room);
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
           type == REG_SZ;
}

void ProbeDriver(const char* entryName, HKEY entry) {
    char classText[64];
    if (!ReadValue(entry, "CLSID", classText, sizeof classText)) {
        Check(false, entryName, "no CLSID value");
        return;
    }
    WCHAR wide[64];
    MultiByteToWideChar(CP_ACP, 0, classText, -1, wide, 64);
    CLSID classId;
    if (CLSIDFromString(wide, &classId) != S_OK) {
        Check(false, entryName, "CLSID is no class id");
        return;
    }
    IASIO* driver = nullptr;
    HRESULT hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, reinterpret_cast<void**>(&driver));
    char detail[256];
    snprintf(detail, sizeof detail, "CoCreateInstance 0x%08lx", static_cast<unsigned long>(hr));
    Check(hr == S_OK && driver, entryName, detail);
    if (!driver) return;
    Check(driver->init(nullptr) == ASIOFalse, "init", "ASIOFalse without a device");
    char message[124] = {};
    driver->getErrorMessage(message);
    Check(strcmp(message, "Can not found a device. Please connect the device.") == 0, "getErrorMessage", message);
    char name[32] = {};
    driver->getDriverName(name);
    Check(strcmp(name, entryName) == 0, "getDriverName", name);
    snprintf(detail, sizeof detail, "%ld", static_cast<long>(driver->getDriverVersion()));
    Check(driver->getDriverVersion() == 1, "getDriverVersion", detail);
    ASIOLong inputs = -1, outputs = -1;
    Check(driver->getChannels(&inputs, &outputs) == ASE_NotPresent && inputs == 0 && outputs == 0, "getChannels",
          "ASE_NotPresent, 0 and 0");
    const ULONG left = driver->Release();
    snprintf(detail, sizeof detail, "%lu references left", static_cast<unsigned long>(left));
    Check(left == 0, "Release", detail);

    // The library COM loaded, as its InprocServer32 names it.
    char serverKey[128];
    snprintf(serverKey, sizeof serverKey, "CLSID\\%s\\InprocServer32", classText);
    HKEY server;
    char path[MAX_PATH];
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, serverKey, 0, KEY_READ, &server) != ERROR_SUCCESS ||
        !ReadValue(server, nullptr, path, sizeof path)) {
        Check(false, "InprocServer32", "not readable");
        return;
    }
    RegCloseKey(server);
    HMODULE library = LoadLibraryA(path);
    Check(library != nullptr, "LoadLibrary", path);
    if (!library) return;
    auto canUnloadNow = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(library, "DllCanUnloadNow")));
    Check(canUnloadNow && canUnloadNow() == S_OK, "DllCanUnloadNow", "S_OK after Release");
    FreeLibrary(library);
}

}  // namespace

int main(int argc, char** argv) {
    const int expected = argc > 1 ? atoi(argv[1]) : 1;
    printf("ASIO probe, %d-bit\n", int(sizeof(void*) * 8));
    if (FAILED(CoInitialize(nullptr))) {
        printf("FAIL CoInitialize\n");
        return 2;
    }
    HKEY list;
    int drivers = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &list) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            char name[256];
            DWORD length = sizeof name;
            if (RegEnumKeyExA(list, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY entry;
            if (RegOpenKeyExA(list, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
            ++drivers;
            ProbeDriver(name, entry);
            RegCloseKey(entry);
        }
        RegCloseKey(list);
    }
    char count[64];
    snprintf(count, sizeof count, "%d driver(s), %d expected", drivers, expected);
    Check(drivers == expected, "ASIO driver list", count);
    CoUninitialize();
    return g_failures == 0 ? 0 : 1;
}
