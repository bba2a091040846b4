/*
 * Registers and unregisters the driver by writing or deleting its COM class key and its entry in
 * the ASIO list. The exported functions build the system paths first, because registration
 * composes the library path from them. The helpers report success as a bool, and the steps run on
 * after a failure, with the overall result remembering it.
 */
#include "registrar.h"

#include <objbase.h>
#include <olectl.h>
#include <stdio.h>
#include <string.h>

#include "asio_identity.h"
#include "width/width.h"

namespace {

const DWORD kServerPathLimit = 360;

bool KeyExists(HKEY root, const char* path) {
    CKeyHandle key;
    return key.Open(root, path, KEY_READ) == ERROR_SUCCESS;
}

// Creates just the last level: the parent must exist, so callers work from the top of a path down.
// An existing key is left with its contents and counts as success.
bool EnsureSubKey(HKEY root, const char* parent, const char* name) {
    char path[2 * MAX_PATH];
    snprintf(path, sizeof path, "%s\\%s", parent, name);
    if (KeyExists(root, path)) return true;
    CKeyHandle parentKey;
    if (parentKey.Open(root, parent, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    HKEY created = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(parentKey.Get(), name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &created,
                        &disposition) != ERROR_SUCCESS)
        return false;
    RegCloseKey(created);
    return true;
}

bool SetString(HKEY root, const char* path, const char* name, const char* text) {
    CKeyHandle key;
    if (key.Open(root, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    // The size of a REG_SZ value includes the terminating zero, hence the added 1.
    return RegSetValueExA(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(strlen(text) + 1)) ==
           ERROR_SUCCESS;
}

// The default value of the class key's InprocServer32; empty when it cannot
// be read.
void ReadServerPath(const char* classKeyPath, char* text, DWORD room) {
    text[0] = 0;
    char path[2 * MAX_PATH];
    snprintf(path, sizeof path, "%s\\%s", classKeyPath, kInprocServerKey);
    CKeyHandle key;
    if (key.Open(HKEY_CLASSES_ROOT, path, KEY_READ) != ERROR_SUCCESS) return;
    DWORD size = 0;
    // Asks for the size first. A value of room bytes or more is not read, and the text stays
    // empty.
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size >= room) return;
    DWORD type = 0;
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS) {
        text[0] = 0;
        return;
    }
    // Registry strings can be stored without a final zero, so one is added behind the bytes read;
    // the size check above has kept a place for it.
    text[size < room ? size : room - 1] = 0;
}

// Ignores case for A to Z, as Windows paths do, so "C:\Windows" equals "c:\WINDOWS"; other
// characters must match exactly.
bool SameAsciiText(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? char(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? char(*b + 32) : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}

// Deletes root\parent\name's tree; true when it is gone afterwards.
bool DeleteSubKeyTree(HKEY root, const char* parent, const char* name) {
    CKeyHandle parentKey;
    if (parentKey.Open(root, parent, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    return CKeyHandle::DeleteKeyTree(parentKey.Get(), name) == ERROR_SUCCESS;
}

// Windows returns a directory with a final backslash when it is a drive's root. Turning "C:\" into
// "C:" keeps the paths joined later from getting two.
void TrimTrailingBackslash(char* path) {
    const size_t length = strlen(path);
    if (length > 0 && path[length - 1] == '\\') path[length - 1] = 0;
}

}  // namespace

void CAsioRegistrar::BuildPaths() {
    GetWindowsDirectoryA(windowsDirectory, MAX_PATH);
    GetSystemDirectoryA(systemDirectory, MAX_PATH);
    TrimTrailingBackslash(windowsDirectory);
    TrimTrailingBackslash(systemDirectory);
}

// Needs BuildPaths to have run. The class key is handled first, then the list entry that refers to
// it by class id.
bool CAsioRegistrar::RegisterAsioServer(const char* classIdText, const char* fileName, const char* asioKeyName,
                                        const char* description) {
    char path[MAX_PATH * 2];
    snprintf(path, sizeof path, "%s\\%s", systemDirectory, fileName);
    char classKey[MAX_PATH];
    snprintf(classKey, sizeof classKey, "%s\\%s", kClassesKey, classIdText);
    char serverKey[MAX_PATH];
    snprintf(serverKey, sizeof serverKey, "%s\\%s\\%s", kClassesKey, classIdText, kInprocServerKey);
    char listKey[MAX_PATH];
    snprintf(listKey, sizeof listKey, "%s\\%s", kSoftwareKey, kAsioListKey);
    char entryKey[MAX_PATH];
    snprintf(entryKey, sizeof entryKey, "%s\\%s\\%s", kSoftwareKey, kAsioListKey, asioKeyName);

    bool all = true;
    bool writeClass = true;
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        char registered[kServerPathLimit];
        // A path that cannot be read comes back empty and so differs from ours: the key is then
        // treated like that of another file.
        ReadServerPath(classKey, registered, kServerPathLimit);
        // A class key of another file stays as it is.
        writeClass = SameAsciiText(registered, path);
        // Removing the old tree first keeps stale values and subkeys out of the new registration.
        // The call stands before && all, here and below, so that it runs even after an earlier
        // failure.
        if (writeClass) all = DeleteSubKeyTree(HKEY_CLASSES_ROOT, kClassesKey, classIdText) && all;
    }
    if (writeClass) {
        // SetString opens keys but does not create them, so each key is ensured before its values
        // are written.
        all = EnsureSubKey(HKEY_CLASSES_ROOT, kClassesKey, classIdText) && all;
        all = SetString(HKEY_CLASSES_ROOT, classKey, nullptr, description) && all;
        all = EnsureSubKey(HKEY_CLASSES_ROOT, classKey, kInprocServerKey) && all;
        all = SetString(HKEY_CLASSES_ROOT, serverKey, nullptr, path) && all;
        all = SetString(HKEY_CLASSES_ROOT, serverKey, kThreadingModelValue, kThreadingModel) && all;
    }
    // Without the list key there can be no old entry to delete. If both exist, the entry's tree is
    // deleted and made anew below.
    if (!KeyExists(HKEY_LOCAL_MACHINE, listKey)) {
        all = EnsureSubKey(HKEY_LOCAL_MACHINE, kSoftwareKey, kAsioListKey) && all;
    } else if (KeyExists(HKEY_LOCAL_MACHINE, entryKey)) {
        all = DeleteSubKeyTree(HKEY_LOCAL_MACHINE, listKey, asioKeyName) && all;
    }
    all = EnsureSubKey(HKEY_LOCAL_MACHINE, listKey, asioKeyName) && all;
    all = SetString(HKEY_LOCAL_MACHINE, entryKey, kAsioClsidValue, classIdText) && all;
    all = SetString(HKEY_LOCAL_MACHINE, entryKey, kAsioDescriptionValue, description) && all;
    return all;
}

// Deletes only what exists, so keys that are already absent count as success and a repeated call
// still returns true.
bool CAsioRegistrar::UnregisterAsioServer(const char* classIdText, const char* fileName, const char* asioKeyName) {
    char classKey[MAX_PATH];
    snprintf(classKey, sizeof classKey, "%s\\%s", kClassesKey, classIdText);
    char listKey[MAX_PATH];
    snprintf(listKey, sizeof listKey, "%s\\%s", kSoftwareKey, kAsioListKey);
    char entryKey[MAX_PATH];
    snprintf(entryKey, sizeof entryKey, "%s\\%s\\%s", kSoftwareKey, kAsioListKey, asioKeyName);
    bool all = true;
    if (KeyExists(HKEY_CLASSES_ROOT, classKey))
        all = DeleteSubKeyTree(HKEY_CLASSES_ROOT, kClassesKey, classIdText) && all;
    // Just the driver's own entry goes; the list key stays, as other ASIO drivers register under
    // it too.
    if (KeyExists(HKEY_LOCAL_MACHINE, listKey) && KeyExists(HKEY_LOCAL_MACHINE, entryKey))
        all = DeleteSubKeyTree(HKEY_LOCAL_MACHINE, listKey, asioKeyName) && all;
    return all;
}

// A registration step that failed is reported, where the layout it leaves
// would not let a host find the driver.
STDAPI DllRegisterServer(void) {
    CAsioRegistrar registrar;
    registrar.BuildPaths();
    return registrar.RegisterAsioServer(kAsioClassIdText, AsioLibraryFileName(), kAsioDriverName, kAsioDescription)
               ? S_OK
               : SELFREG_E_CLASS;
}

STDAPI DllUnregisterServer(void) {
    CAsioRegistrar registrar;
    registrar.BuildPaths();
    return registrar.UnregisterAsioServer(kAsioClassIdText, AsioLibraryFileName(), kAsioDriverName) ? S_OK
                                                                                                    : SELFREG_E_CLASS;
}
