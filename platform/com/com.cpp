// The COM runtime of an in-process client: apartments counted per thread,
// class lookup through the registry of the caller's view
// (HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, whose default value names
// the library), the library loaded once per process and kept until
// CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK.
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "zx/win32.h"
#include "zx/hex_digit.h"

namespace {

struct Apartment {
    int initCount = 0;
    DWORD model = COINIT_APARTMENTTHREADED;
};
thread_local Apartment t_apartment;

struct Loaded {
    HMODULE module = nullptr;
};

std::mutex g_lock;
// Per process, by upper-case library path.
std::map<zx::win32::Process*, std::map<std::string, Loaded>> g_libraries;

std::string Upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

std::string ClassKeyName(REFCLSID clsid) {
    char text[64];
    std::snprintf(text, sizeof text, "CLSID\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\\InprocServer32",
                  clsid.Data1, clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3],
                  clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
    return text;
}

// The library path that InprocServer32 names, as the caller's view sees it.
HRESULT ServerPath(REFCLSID clsid, std::string* path) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ClassKeyName(clsid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    char text[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    DWORD type = 0;
    LSTATUS error = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || text[0] == 0) return REGDB_E_CLASSNOTREG;
    *path = text;
    return S_OK;
}

// A process that ends takes its loaded servers with it.
const bool g_forgetsProcesses = (zx::win32::AtProcessEnd([](zx::win32::Process* process) {
                                     std::lock_guard<std::mutex> guard(g_lock);
                                     g_libraries.erase(process);
                                 }),
                                 true);

// An export as the function type it has.
template <typename Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (t_apartment.initCount > 0) {
        if ((t_apartment.model & COINIT_APARTMENTTHREADED) != (dwCoInit & COINIT_APARTMENTTHREADED))
            return RPC_E_CHANGED_MODE;
        ++t_apartment.initCount;
        return S_FALSE;
    }
    t_apartment.model = dwCoInit;
    t_apartment.initCount = 1;
    return S_OK;
}

STDAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

STDAPI_(void) CoUninitialize(void) {
    if (t_apartment.initCount > 0) --t_apartment.initCount;
}

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.initCount == 0) return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::string path;
    HRESULT hr = ServerPath(rclsid, &path);
    if (FAILED(hr)) return hr;
    HMODULE module;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Loaded& loaded = g_libraries[zx::win32::CurrentProcess()][Upper(path)];
        if (!loaded.module) loaded.module = LoadLibraryA(path.c_str());
        if (!loaded.module) {
            g_libraries[zx::win32::CurrentProcess()].erase(Upper(path));
            return CO_E_DLLNOTFOUND;
        }
        module = loaded.module;
    }
    auto getClassObject = Export<LPFNGETCLASSOBJECT>(module, "DllGetClassObject");
    if (!getClassObject) return CO_E_ERRORINDLL;
    return getClassObject(rclsid, riid, ppv);
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr =
        CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

STDAPI_(void) CoFreeUnusedLibraries(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto process = g_libraries.find(zx::win32::CurrentProcess());
    if (process == g_libraries.end()) return;
    for (auto it = process->second.begin(); it != process->second.end();) {
        auto canUnload = Export<LPFNCANUNLOADNOW>(it->second.module, "DllCanUnloadNow");
        if (canUnload && canUnload() == S_OK) {
            FreeLibrary(it->second.module);
            it = process->second.erase(it);
        } else {
            ++it;
        }
    }
}

STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!lpsz || !pclsid) return E_INVALIDARG;
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static const char kShape[] = "{________-____-____-____-____________}";
    unsigned char bytes[16];
    int nibble = 0;
    for (size_t i = 0; i < sizeof kShape - 1; ++i) {
        const WCHAR c = lpsz[i];
        if (kShape[i] != '_') {
            if (c != WCHAR(kShape[i])) return CO_E_CLASSSTRING;
            continue;
        }
        const int digit = zx::HexDigit(c);
        if (digit < 0) return CO_E_CLASSSTRING;
        if (nibble % 2 == 0) bytes[nibble / 2] = static_cast<unsigned char>(digit << 4);
        else bytes[nibble / 2] = static_cast<unsigned char>(bytes[nibble / 2] | digit);
        ++nibble;
    }
    if (lpsz[sizeof kShape - 1] != 0) return CO_E_CLASSSTRING;
    pclsid->Data1 = ULONG(bytes[0]) << 24 | ULONG(bytes[1]) << 16 | ULONG(bytes[2]) << 8 | bytes[3];
    pclsid->Data2 = USHORT(bytes[4] << 8 | bytes[5]);
    pclsid->Data3 = USHORT(bytes[6] << 8 | bytes[7]);
    std::memcpy(pclsid->Data4, bytes + 8, 8);
    return S_OK;
}

STDAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    char text[40];
    const int length =
        std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid.Data1, rguid.Data2,
                      rguid.Data3, rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3], rguid.Data4[4],
                      rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    if (!lpsz || cchMax < length + 1) return 0;
    for (int i = 0; i <= length; ++i) lpsz[i] = WCHAR(text[i]);
    return length + 1;
}
