// Libraries of the package, loaded the way Windows loads an in-process
// server: by file name from the system directory. The machine installs each
// library under its Windows file name with the shared object that holds its
// code and the module-definition file that gives its exports' ordinals, as
// a 64-bit library (System32) or a 32-bit one (SysWOW64). A 32-bit process
// that names the system directory reaches the 32-bit libraries, as file
// redirection does; a process that loads a library of the other width gets
// ERROR_BAD_EXE_FORMAT. Each LoadLibrary counts a reference on the module;
// the last FreeLibrary unloads it.
#include <dlfcn.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "win32_private.h"
#include "zx/file_area.h"
#include "zx/verifier.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorBadExeFormat = 193;

struct Installed {
    std::string hostPath;
    std::map<WORD, std::string> ordinals;
};

struct Module {
    void* handle = nullptr;
    std::string key;
    const Installed* library = nullptr;
    // LoadLibrary references by process (null: outside any process).
    std::map<zx::win32::Process*, int> references;
};

std::mutex g_lock;
// Keyed by width and upper-case file name: "64:KXAS7394.DLL".
std::map<std::string, Installed> g_installed;
std::map<std::string, std::unique_ptr<Module>> g_loaded;

std::string Upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// "name @n" lines of the EXPORTS section.
std::map<WORD, std::string> ReadOrdinals(const std::string& defPath) {
    std::map<WORD, std::string> ordinals;
    std::ifstream in(defPath);
    std::string line;
    bool exports = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == ';') continue;
        if (Upper(first) == "EXPORTS") {
            exports = true;
            continue;
        }
        if (!exports) continue;
        std::string at;
        if (words >> at && at.size() > 1 && at[0] == '@') ordinals[WORD(std::stoi(at.substr(1)))] = first;
    }
    return ordinals;
}

enum class Found { Yes, OtherWidth, No };

// The library a path names, for a process of the given width: a bare file
// name, or one in the system directory (System32, which a 32-bit process
// sees redirected, or SysWOW64).
Found Resolve(const std::string& path, bool wow64, std::string* key) {
    const std::string upper = Upper(path);
    std::string name = upper;
    bool want32 = wow64;
    const size_t cut = upper.find_last_of('\\');
    if (cut != std::string::npos) {
        const std::string folder = upper.substr(0, cut);
        if (folder == Upper(zx::win32::kWow64SystemDirectory)) want32 = true;
        else if (folder != Upper(zx::win32::kSystemDirectory)) return Found::No;
        name = upper.substr(cut + 1);
    }
    *key = (want32 ? "32:" : "64:") + name;
    if (g_installed.count(*key)) return want32 == wow64 ? Found::Yes : Found::OtherWidth;
    return g_installed.count((want32 ? "64:" : "32:") + name) ? Found::OtherWidth : Found::No;
}

void Unload(Module* module) {
    dlclose(module->handle);
    g_loaded.erase(module->key);
}

// A process that ends lets go of what it loaded.
void ForgetProcess(zx::win32::Process* process) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto it = g_loaded.begin(); it != g_loaded.end();) {
        Module* module = (it++)->second.get();
        module->references.erase(process);
        if (module->references.empty()) Unload(module);
    }
}

const bool g_forgetsProcesses = (zx::win32::AtProcessEnd(ForgetProcess), true);

Module* ModuleOf(HMODULE handle) {
    for (auto& [key, module] : g_loaded)
        if (reinterpret_cast<HMODULE>(module.get()) == handle) return module.get();
    return nullptr;
}

}  // namespace

namespace zx::win32 {

void InstallSystemLibrary(const std::string& fileName, const std::string& hostPath, const std::string& defPath,
                          bool wow64) {
    std::lock_guard<std::mutex> guard(g_lock);
    Installed& library = g_installed[(wow64 ? "32:" : "64:") + Upper(fileName)];
    library.hostPath = hostPath;
    library.ordinals = ReadOrdinals(defPath);
    // The library's file, where a directory listing or an installer finds it.
    CreateMachineFile(std::string(wow64 ? kWow64SystemDirectory : kSystemDirectory) + "\\" + fileName);
}

size_t LoadedLibraryCount() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_loaded.size();
}

}  // namespace zx::win32

EXTERN_C HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    if (!lpLibFileName) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    zx::win32::Process* process = zx::win32::CurrentProcess();
    const bool wow64 = process && process->IsWow64();
    std::lock_guard<std::mutex> guard(g_lock);
    std::string key;
    const Found found = Resolve(lpLibFileName, wow64, &key);
    if (found != Found::Yes) {
        FailWithError(found == Found::OtherWidth ? kErrorBadExeFormat : kErrorModNotFound);
        return nullptr;
    }
    auto& slot = g_loaded[key];
    if (!slot) {
        const Installed& library = g_installed.at(key);
        void* handle = dlopen(library.hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            zx::verifier::Report("LIBRARY_LOAD_FAILED", "%s: %s", lpLibFileName, dlerror());
            g_loaded.erase(key);
            FailWithError(kErrorModNotFound);
            return nullptr;
        }
        slot = std::make_unique<Module>();
        slot->handle = handle;
        slot->key = key;
        slot->library = &library;
    }
    ++slot->references[zx::win32::CurrentProcess()];
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(slot.get());
}

EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    std::lock_guard<std::mutex> guard(g_lock);
    Module* module = ModuleOf(hModule);
    if (!module) {
        FailWithError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string name;
    if (IS_INTRESOURCE(lpProcName)) {
        auto it = module->library->ordinals.find(WORD(reinterpret_cast<ULONG_PTR>(lpProcName)));
        if (it == module->library->ordinals.end()) {
            FailWithError(kErrorProcNotFound);
            return nullptr;
        }
        name = it->second;
    } else {
        name = lpProcName;
        // Only what the module-definition file exports can be found.
        bool exported = false;
        for (const auto& [ordinal, exportName] : module->library->ordinals) exported |= exportName == name;
        if (!exported) {
            FailWithError(kErrorProcNotFound);
            return nullptr;
        }
    }
    void* address = dlsym(module->handle, name.c_str());
    if (!address) {
        FailWithError(kErrorProcNotFound);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

EXTERN_C BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::mutex> guard(g_lock);
    Module* module = ModuleOf(hLibModule);
    if (!module) return FailWithError(ERROR_INVALID_HANDLE);
    auto mine = module->references.find(zx::win32::CurrentProcess());
    if (mine == module->references.end()) return FailWithError(ERROR_INVALID_HANDLE);
    if (--mine->second == 0) module->references.erase(mine);
    if (module->references.empty()) Unload(module);
    return TRUE;
}

EXTERN_C BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) { return TRUE; }
