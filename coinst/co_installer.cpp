#include "co_installer.h"

#include "../asio/asio_identity.h"
#include "file_operations.h"

namespace {

// The InprocServer32 path read back is compared only when shorter than this.
const DWORD kServerPathBytes = 360;
// Room for any key path or file path the co-installer builds.
const size_t kPathChars = 2 * MAX_PATH;

const RegistryView kNativeView = {kClassesKeyW, kSoftwareKeyW};
const RegistryView kWow64View = {L"Wow6432Node\\CLSID", L"SOFTWARE\\Wow6432Node"};

const WCHAR kControlPanelFile[] = L"Kxcp7394.cpl";

}  // namespace

bool CCoInstaller::KeyExists(HKEY root, const WCHAR* path) {
    CWideKeyHandle key;
    return key.Open(root, path, KEY_READ) == ERROR_SUCCESS;
}

bool CCoInstaller::EnsureSubKey(HKEY root, const WCHAR* parent, const WCHAR* name) {
    WCHAR path[kPathChars];
    if (!JoinPath(path, {parent, name})) return false;
    if (KeyExists(root, path)) return true;
    CWideKeyHandle parentKey;
    if (parentKey.Open(root, parent, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    HKEY created = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(parentKey.Get(), name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &created,
                        &disposition) != ERROR_SUCCESS)
        return false;
    RegCloseKey(created);
    return true;
}

bool CCoInstaller::SetStringValue(HKEY root, const WCHAR* path, const WCHAR* name, const WCHAR* text) {
    CWideKeyHandle key;
    if (key.Open(root, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    const DWORD bytes = DWORD((TextLength(text) + 1) * sizeof(WCHAR));
    return RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
}

bool CCoInstaller::QueryStringValue(HKEY root, const WCHAR* path, const WCHAR* name, WCHAR* buffer, DWORD byteSize) {
    buffer[0] = 0;
    CWideKeyHandle key;
    if (key.Open(root, path, KEY_READ) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    if (RegQueryValueExW(key.Get(), name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size >= byteSize)
        return false;
    if (RegQueryValueExW(key.Get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
        buffer[0] = 0;
        return false;
    }
    // A value written without its NUL still ends inside the buffer.
    const DWORD chars = byteSize / sizeof(WCHAR);
    const DWORD read = size / sizeof(WCHAR);
    buffer[read < chars ? read : chars - 1] = 0;
    return true;
}

bool CCoInstaller::DeleteSubKeyTree(HKEY root, const WCHAR* parent, const WCHAR* name) {
    CWideKeyHandle parentKey;
    if (parentKey.Open(root, parent, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    return CWideKeyHandle::DeleteKeyTree(parentKey.Get(), name) == ERROR_SUCCESS;
}

int CCoInstaller::RegisterInView(const RegistryView& view, const WCHAR* serverPath, const WCHAR* classIdText,
                                 const WCHAR* asioKeyName, const WCHAR* description) {
    WCHAR classKey[kPathChars], serverKey[kPathChars], listKey[kPathChars], entryKey[kPathChars];
    JoinPath(classKey, {view.classesKey, classIdText});
    JoinPath(serverKey, {view.classesKey, classIdText, kInprocServerKeyW});
    JoinPath(listKey, {view.softwareKey, kAsioListKeyW});
    JoinPath(entryKey, {view.softwareKey, kAsioListKeyW, asioKeyName});

    // A class key that names this very file (in any letter case) is written
    // anew; one that names another file belongs to it and stays.
    bool writeClass = true;
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        WCHAR registered[kServerPathBytes / sizeof(WCHAR)];
        QueryStringValue(HKEY_CLASSES_ROOT, serverKey, nullptr, registered, kServerPathBytes);
        writeClass = SameAsciiText(registered, serverPath);
        if (writeClass) DeleteSubKeyTree(HKEY_CLASSES_ROOT, view.classesKey, classIdText);
    }
    if (writeClass) {
        EnsureSubKey(HKEY_CLASSES_ROOT, view.classesKey, classIdText);
        SetStringValue(HKEY_CLASSES_ROOT, classKey, nullptr, description);
        EnsureSubKey(HKEY_CLASSES_ROOT, classKey, kInprocServerKeyW);
        SetStringValue(HKEY_CLASSES_ROOT, serverKey, nullptr, serverPath);
        SetStringValue(HKEY_CLASSES_ROOT, serverKey, kThreadingModelValueW, kThreadingModelW);
    }
    // The driver list entry is always written from scratch.
    if (!KeyExists(HKEY_LOCAL_MACHINE, listKey)) {
        EnsureSubKey(HKEY_LOCAL_MACHINE, view.softwareKey, kAsioListKeyW);
    } else if (KeyExists(HKEY_LOCAL_MACHINE, entryKey)) {
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, listKey, asioKeyName);
    }
    EnsureSubKey(HKEY_LOCAL_MACHINE, listKey, asioKeyName);
    SetStringValue(HKEY_LOCAL_MACHINE, entryKey, kAsioClsidValueW, classIdText);
    SetStringValue(HKEY_LOCAL_MACHINE, entryKey, kAsioDescriptionValueW, description);
    return 1;
}

int CCoInstaller::UnregisterInView(const RegistryView& view, const WCHAR* classIdText, const WCHAR* asioKeyName) {
    WCHAR classKey[kPathChars], listKey[kPathChars], entryKey[kPathChars];
    JoinPath(classKey, {view.classesKey, classIdText});
    JoinPath(listKey, {view.softwareKey, kAsioListKeyW});
    JoinPath(entryKey, {view.softwareKey, kAsioListKeyW, asioKeyName});
    // Whatever file the class key names.
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) DeleteSubKeyTree(HKEY_CLASSES_ROOT, view.classesKey, classIdText);
    if (KeyExists(HKEY_LOCAL_MACHINE, listKey) && KeyExists(HKEY_LOCAL_MACHINE, entryKey))
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, listKey, asioKeyName);
    return 1;
}

int CCoInstaller::RegisterAsioServer(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName,
                                     const WCHAR* description) {
    WCHAR serverPath[kPathChars];
    JoinPath(serverPath, {paths.systemDirectory, fileName});
    return RegisterInView(kNativeView, serverPath, classIdText, asioKeyName, description);
}

// The 32-bit library is registered at the path a 32-bit process names it by:
// System32, which file redirection turns into SysWOW64 for that process.
int CCoInstaller::RegisterAsioServerWow64(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName,
                                          const WCHAR* description) {
    WCHAR serverPath[kPathChars];
    JoinPath(serverPath, {paths.windowsDirectory, L"system32", fileName});
    return RegisterInView(kWow64View, serverPath, classIdText, asioKeyName, description);
}

int CCoInstaller::UnregisterAsioServer(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName) {
    return UnregisterInView(kNativeView, classIdText, asioKeyName);
}

int CCoInstaller::UnregisterAsioServerWow64(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName) {
    return UnregisterInView(kWow64View, classIdText, asioKeyName);
}

// Without a system directory there is no path to delete: a bare
// "\Kxcp7394.cpl" would name the root of the current drive.
void CCoInstaller::DeleteControlPanelApplet() {
    WCHAR path[kPathChars];
    if (paths.systemDirectory[0] && JoinPath(path, {paths.systemDirectory, kControlPanelFile}))
        DeleteFileOrSchedule(path);
}

void CCoInstaller::RegisterAsioDrivers() {
    paths.Build();
    RegisterAsioServer(kAsioClassIdTextW, kAsioLibrary64W, kAsioDriverNameW, kAsioDescriptionW);
    RegisterAsioServerWow64(kAsioClassIdTextW, kAsioLibrary32W, kAsioDriverNameW, kAsioDescriptionW);
}

// The directories are read before the control-panel file is deleted: its
// path is made from the system directory.
void CCoInstaller::UnregisterAsioDrivers() {
    paths.Build();
    DeleteControlPanelApplet();
    UnregisterAsioServer(kAsioClassIdTextW, kAsioLibrary64W, kAsioDriverNameW);
    UnregisterAsioServerWow64(kAsioClassIdTextW, kAsioLibrary32W, kAsioDriverNameW);
}
