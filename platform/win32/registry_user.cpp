// The user-mode registry calls over the machine's registry. Key handles live
// in the calling process's handle table. The predefined roots open in the
// process's view (the 32-bit view for a 32-bit process) unless the access
// names KEY_WOW64_32KEY or KEY_WOW64_64KEY; a key opened relative to another
// stays in that key's view. ANSI text is widened to UTF-16 for storage and
// narrowed again when read, as the A functions of Windows do for the
// string types (the package's text is ASCII). The W forms take and give
// UTF-16 as stored.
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

std::u16string Wide(LPCWSTR text) { return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : u""; }

// The ANSI form of wide text: Latin-1, '?' for what it cannot hold.
char Narrow(char16_t c) { return c < 0x100 ? char(c) : '?'; }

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

// Opens parent\subKey (the parent itself for an empty path).
NTSTATUS OpenRelative(HKEY parent, const std::u16string& path, REGSAM sam, zx::registry::Key* key) {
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

namespace {

// Each call is written once over wide names; the A forms widen their text
// on the way in and narrow string data and key names on the way out.

LSTATUS OpenKeyEx(HKEY hKey, const std::u16string& subKey, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    zx::registry::Key key;
    NTSTATUS status = OpenRelative(hKey, subKey, samDesired, &key);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if ((samDesired & kWriteRights) && WritesDenied(key)) return ERROR_ACCESS_DENIED;
    return HandOut(key, samDesired, phkResult);
}

LSTATUS CreateKeyEx(HKEY hKey, const std::u16string& subKey, DWORD dwOptions, REGSAM samDesired, PHKEY phkResult,
                    LPDWORD lpdwDisposition) {
    *phkResult = nullptr;
    zx::registry::Key key;
    NTSTATUS status = OpenRelative(hKey, subKey, samDesired, &key);
    if (NT_SUCCESS(status)) {
        if ((samDesired & kWriteRights) && WritesDenied(key)) return ERROR_ACCESS_DENIED;
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return HandOut(key, samDesired, phkResult);
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return ErrorOf(status);
    // The new key's parent is where the refusal of a read-only key shows.
    const size_t cut = subKey.find_last_of(u'\\');
    zx::registry::Key parent;
    status = OpenRelative(hKey, cut == std::u16string::npos ? u"" : subKey.substr(0, cut), samDesired, &parent);
    if (NT_SUCCESS(status) && WritesDenied(parent)) return ERROR_ACCESS_DENIED;
    zx::registry::CreateOptions options;
    options.isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    zx::registry::Root root;
    ULONG disposition = 0;
    if (PredefinedRoot(hKey, &root)) {
        status = zx::registry::CreateKey(root, subKey, ViewFor(samDesired), &key, &disposition, options);
    } else {
        zx::registry::Key base;
        status = zx::registry::KeyFromHandle(HANDLE(hKey), KEY_CREATE_SUB_KEY, UserMode, &base);
        if (NT_SUCCESS(status)) status = zx::registry::CreateKey(base, subKey, &key, &disposition, options);
    }
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return HandOut(key, samDesired, phkResult);
}

LSTATUS SetValueEx(HKEY hKey, const std::u16string& name, DWORD type, const void* data, size_t size) {
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    if (WritesDenied(key)) return ERROR_ACCESS_DENIED;
    if (!data && size) return ERROR_NOACCESS;
    return ErrorOf(zx::registry::SetValue(key, name, type, data, size));
}

// The value's type and bytes, as stored (UTF-16 for the string types).
LSTATUS QueryValue(HKEY hKey, const std::u16string& name, zx::registry::Value* value) {
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    return ErrorOf(zx::registry::QueryValue(key, name, value));
}

// The documented answer of a query: the type, the size the data needs, and
// the data when the buffer holds it (ERROR_MORE_DATA when it does not).
LSTATUS AnswerQuery(DWORD type, const std::vector<uint8_t>& bytes, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD room = *lpcbData;
    *lpcbData = DWORD(bytes.size());
    if (!lpData) return ERROR_SUCCESS;
    if (room < bytes.size()) return ERROR_MORE_DATA;
    std::copy(bytes.begin(), bytes.end(), lpData);
    return ERROR_SUCCESS;
}

LSTATUS EnumKey(HKEY hKey, DWORD dwIndex, std::u16string* name) {
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (error != ERROR_SUCCESS) return error;
    return ErrorOf(zx::registry::EnumerateSubKey(key, dwIndex, name));
}

// Copies an enumerated name with its NUL when the buffer of *length
// characters holds it; *length becomes the name's length.
template <typename Char, typename Convert>
LSTATUS AnswerName(const std::u16string& name, Char* buffer, LPDWORD length, LPDWORD lpcchClass, Convert convert) {
    if (*length < name.size() + 1) return ERROR_MORE_DATA;
    for (size_t i = 0; i < name.size(); ++i) buffer[i] = convert(name[i]);
    buffer[name.size()] = 0;
    *length = DWORD(name.size());
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
}

LSTATUS DeleteKey(HKEY hKey, const std::u16string& subKey) {
    zx::registry::Key key;
    NTSTATUS status = OpenRelative(hKey, subKey, 0, &key);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    if (WritesDenied(key)) return ERROR_ACCESS_DENIED;
    return ErrorOf(zx::registry::DeleteKey(key));
}

LSTATUS DeleteValue(HKEY hKey, const std::u16string& name) {
    zx::registry::Key key;
    LSTATUS error = KeyOf(hKey, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    if (WritesDenied(key)) return ERROR_ACCESS_DENIED;
    return ErrorOf(zx::registry::DeleteValue(key, name));
}

}  // namespace

EXTERN_C LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    return OpenKeyEx(hKey, Widen(lpSubKey), samDesired, phkResult);
}

EXTERN_C LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                      PHKEY phkResult) {
    return OpenKeyEx(hKey, Wide(lpSubKey), samDesired, phkResult);
}

EXTERN_C LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    return CreateKeyEx(hKey, Widen(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
}

EXTERN_C LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    return CreateKeyEx(hKey, Wide(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
}

EXTERN_C LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                       DWORD cbData) {
    if (!lpData || !IsStringType(dwType)) return SetValueEx(hKey, Widen(lpValueName), dwType, lpData, cbData);
    std::vector<uint8_t> data;
    for (DWORD i = 0; i < cbData; ++i) {
        data.push_back(lpData[i]);
        data.push_back(0);
    }
    return SetValueEx(hKey, Widen(lpValueName), dwType, data.data(), data.size());
}

EXTERN_C LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                       DWORD cbData) {
    return SetValueEx(hKey, Wide(lpValueName), dwType, lpData, cbData);
}

EXTERN_C LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                         LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    zx::registry::Value value;
    LSTATUS error = QueryValue(hKey, Widen(lpValueName), &value);
    if (error != ERROR_SUCCESS) return error;
    std::vector<uint8_t> bytes;
    if (IsStringType(value.type)) {
        for (size_t i = 0; i + 1 < value.data.size(); i += 2)
            bytes.push_back(uint8_t(Narrow(char16_t(value.data[i] | value.data[i + 1] << 8))));
    } else {
        bytes = value.data;
    }
    return AnswerQuery(value.type, bytes, lpType, lpData, lpcbData);
}

EXTERN_C LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                         LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    zx::registry::Value value;
    LSTATUS error = QueryValue(hKey, Wide(lpValueName), &value);
    if (error != ERROR_SUCCESS) return error;
    return AnswerQuery(value.type, value.data, lpType, lpData, lpcbData);
}

EXTERN_C LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                      LPSTR lpClass, LPDWORD lpcchClass, PVOID lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    LSTATUS error = EnumKey(hKey, dwIndex, &name);
    if (error != ERROR_SUCCESS) return error;
    return AnswerName(name, lpName, lpcchName, lpcchClass, Narrow);
}

EXTERN_C LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                      LPWSTR lpClass, LPDWORD lpcchClass, PVOID lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    LSTATUS error = EnumKey(hKey, dwIndex, &name);
    if (error != ERROR_SUCCESS) return error;
    return AnswerName(name, lpName, lpcchName, lpcchClass, [](char16_t c) { return WCHAR(c); });
}

EXTERN_C LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, Widen(lpSubKey));
}

EXTERN_C LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, Wide(lpSubKey));
}

EXTERN_C LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return DeleteValue(hKey, Widen(lpValueName)); }

EXTERN_C LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValue(hKey, Wide(lpValueName)); }

EXTERN_C LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    zx::registry::Root root;
    if (PredefinedRoot(hKey, &root)) return ERROR_SUCCESS;
    NTSTATUS status = zx::ob::CloseHandle(HANDLE(hKey), UserMode);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
