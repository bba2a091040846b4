// The user-mode registry calls over the machine's registry. Key handles live
// in the calling process's handle table. The predefined roots open in the
// process's view (the 32-bit view for a 32-bit process) unless the access
// names KEY_WOW64_32KEY or KEY_WOW64_64KEY; a key opened relative to another
// stays in that key's view. ANSI text is widened to UTF-16 for storage and
// narrowed again when read, as the A functions of Windows do for the
// string types (the package's text is ASCII).
//
// Access rights: a key that a test made refuse writes (DenyRegistryWrites)
// refuses every open or create that asks for a right to change it, the
// creation of a subkey under it and its deletion, with ERROR_ACCESS_DENIED,
// as a key whose security allows reading only does.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win32_private.h"
#include "zx/object.h"
#include "zx/registry.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

constexpr ACCESS_MASK kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::mutex g_denyLock;
std::set<std::u16string> g_denied;  // kernel paths, upper case

std::u16string Upper(std::u16string text) {
    for (auto& c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return text;
}

bool WritesDenied(const zx::registry::Key& key) {
    std::lock_guard<std::mutex> guard(g_denyLock);
    return g_denied.count(Upper(key.Path())) != 0;
}

std::u16string Widen(LPCSTR text) {
    std::u16string wide;
    if (text)
        for (const char* p = text; *p; ++p) wide += char16_t(static_cast<unsigned char>(*p));
    return wide;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

zx::registry::View ViewFor(REGSAM sam) {
    if (sam & KEY_WOW64_32KEY) return zx::registry::View::Wow32;
    if (sam & KEY_WOW64_64KEY) return zx::registry::View::Native64;
    zx::win32::Process* process = zx::win32::CurrentProcess();
    return process && process->IsWow64() ? zx::registry::View::Wow32 : zx::registry::View::Native64;
}

bool PredefinedRoot(HKEY key, zx::registry::Root* root) {
    if (key == HKEY_LOCAL_MACHINE) *root = zx::registry::Root::LocalMachine;
    else if (key == HKEY_CLASSES_ROOT) *root = zx::registry::Root::ClassesRoot;
    else return false;
    return true;
}

LSTATUS ErrorOf(NTSTATUS status) { return LSTATUS(RtlNtStatusToDosError(status)); }

// The key a handle (or a predefined root) names, for the rights asked.
LSTATUS KeyOf(HKEY handle, ACCESS_MASK access, zx::registry::Key* key) {
    zx::registry::Root root;
    if (PredefinedRoot(handle, &root)) return ErrorOf(zx::registry::OpenKey(root, u"", ViewFor(access), key));
    return ErrorOf(zx::registry::KeyFromHandle(HANDLE(handle), access & ~ACCESS_MASK(KEY_WOW64_RES), UserMode, key));
}

// Opens parent\subKey (the parent itself for an empty or null path).
NTSTATUS OpenRelative(HKEY parent, LPCSTR subKey, REGSAM sam, zx::registry::Key* key) {
    const std::u16string path = Widen(subKey);
    zx::registry::Root root;
    if (PredefinedRoot(parent, &root)) return zx::registry::OpenKey(root, path, ViewFor(sam), key);
    zx::registry::Key base;
    NTSTATUS status = zx::registry::KeyFromHandle(HANDLE(parent), 0, UserMode, &base);
    if (!NT_SUCCESS(status)) return status;
    return zx::registry::OpenKey(base, path, key);
}

LSTATUS HandOut(const zx::registry::Key& key, REGSAM sam, PHKEY result) {
    HANDLE handle;
    NTSTATUS status = zx::registry::InsertKeyHandle(key, sam & ~ACCESS_MASK(KEY_WOW64_RES), false, &handle);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    *result = HKEY(handle);
    return ERROR_SUCCESS;
}

}  // namespace

namespace zx::win32 {

void DenyRegistryWrites(const std::u16string& kernelPath, bool deny) {
    std::lock_guard<std::mutex> guard(g_denyLock);
    if (deny) g_denied.insert(Upper(kernelPath));
    else g_denied.erase(Upper(kernelPath));
}

}  // namespace zx::win32

EXTERN_C LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    zx::registry::Key key;
    NTSTATUS status = OpenRelative(hKey, lpSubKey, samDesired, &key);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if ((samDesired & kWriteRights) && WritesDenied(key)) return ERROR_ACCESS_DENIED;
    return HandOut(key, samDesired, phkResult);
}

EXTERN_C LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    zx::registry::Key key;
    NTSTATUS status = OpenRelative(hKey, lpSubKey, samDesired, &key);
    if (NT_SUCCESS(status)) {
        if ((samDesired & kWriteRights) && WritesDenied(key)) return ERROR_ACCESS_DENIED;
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return HandOut(key, samDesired, phkResult);
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return ErrorOf(status);
    // The new key's parent is where the refusal of a read-only key shows.
    std::string path(lpSubKey);
    const size_t cut = path.find_last_of('\\');
    zx::registry::Key parent;
    status = OpenRelative(hKey, cut == std::string::npos ? "" : path.substr(0, cut).c_str(), samDesired, &parent);
    if (NT_SUCCESS(status) && WritesDenied(parent)) return ERROR_ACCESS_DENIED;
    zx::registry::CreateOptions options;
    options.isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    zx::registry::Root root;
    ULONG disposition = 0;
    if (PredefinedRoot(hKey, &root)) {
        status = zx::registry::CreateKey(root, Widen(lpSubKey), ViewFor(samDesired), &key, &disposition, options);
    } else {
        zx::registry::Key base;
        status = zx::registry::KeyFromHandle(HANDLE(hKey), KEY_CREATE_SUB_KEY, UserMode, &base);
        if (NT_SUCCESS(status)) status = zx::registry::CreateKey(base, Widen(lpSubKey), &key, &disposition, options);
    }
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return HandOut(key, samDesired, phkResult);
}

EXTERN_C LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                       DWORD cbData) {
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    if (WritesDenied(key)) return ERROR_ACCESS_DENIED;
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::vector<uint8_t> data;
    if (IsStringType(dwType)) {
        for (DWORD i = 0; i < cbData; ++i) {
            data.push_back(lpData[i]);
            data.push_back(0);
        }
    } else {
        data.assign(lpData, lpData + cbData);
    }
    return ErrorOf(zx::registry::SetValue(key, Widen(lpValueName), dwType, data.data(), data.size()));
}

EXTERN_C LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                         LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    zx::registry::Value value;
    NTSTATUS status = zx::registry::QueryValue(key, Widen(lpValueName), &value);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    std::vector<uint8_t> bytes;
    if (IsStringType(value.type)) {
        for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
            const char16_t c = char16_t(value.data[i] | value.data[i + 1] << 8);
            bytes.push_back(c < 0x100 ? uint8_t(c) : uint8_t('?'));
        }
    } else {
        bytes = value.data;
    }
    if (lpType) *lpType = value.type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD room = *lpcbData;
    *lpcbData = DWORD(bytes.size());
    if (!lpData) return ERROR_SUCCESS;
    if (room < bytes.size()) return ERROR_MORE_DATA;
    std::copy(bytes.begin(), bytes.end(), lpData);
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                      LPSTR lpClass, LPDWORD lpcchClass, PVOID lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (error != ERROR_SUCCESS) return error;
    std::u16string name;
    NTSTATUS status = zx::registry::EnumerateSubKey(key, dwIndex, &name);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    for (size_t i = 0; i < name.size(); ++i) lpName[i] = name[i] < 0x100 ? char(name[i]) : '?';
    lpName[name.size()] = 0;
    *lpcchName = DWORD(name.size());
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    zx::registry::Key key;
    NTSTATUS status = OpenRelative(hKey, lpSubKey, 0, &key);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if (WritesDenied(key)) return ERROR_ACCESS_DENIED;
    return ErrorOf(zx::registry::DeleteKey(key));
}

EXTERN_C LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    if (WritesDenied(key)) return ERROR_ACCESS_DENIED;
    return ErrorOf(zx::registry::DeleteValue(key, Widen(lpValueName)));
}

EXTERN_C LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    zx::registry::Root root;
    if (PredefinedRoot(hKey, &root)) return ERROR_SUCCESS;
    NTSTATUS status = zx::ob::CloseHandle(HANDLE(hKey), UserMode);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
